// The training page in a real browser, run inside a loopback-only network
// namespace by browser_page.sh:
//   taliqor train --view --wait-start --realtime --session DIR  ->  chromium
// A protocol whose reward changes every few decisions (its threshold adapts
// over a window of four) and three long blocks.  Checks that the plan waits
// for Start; that the display and the tone's gain (read from the page's audio
// graph) follow the reward; that Next block moves to the next block, Pause
// shows paused with reward 0 and holds the block's time, and Start goes on;
// and that the session's feedback.tsv records the pause and every control
// after the frame it followed, with no reward while paused.
//
// usage: node training_page.mjs TALIQOR REPO OUTDIR
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { chromium } from "playwright-core";

const [exe, repo, outDir] = process.argv.slice(2);
const recording = path.join(repo, "data", "S001R02.edf");
const subject = ["--age", "18", "--eyes", "closed", "--norms", path.join(repo, "norms", "eegmat")];
const port = 18090;
const url = `http://127.0.0.1:${port}/`;
const EVERY = 80;  // a decision every half second: the tone settles between two
const PROTOCOL = `name = "page test"
[targets]
rows = ["zap/*/alpha", "zrp/*/alpha"]
[reward]
rule = "share"
threshold = 1.5
share = 0.5
[adapt]
adjust = "threshold"
reward_fraction = 0.5
window_s = 2
step_per_s = 1
min = 0.1
max = 10
[[block]]
name = "first"
kind = "training"
seconds = 30
[[block]]
name = "second"
kind = "training"
seconds = 30
[[block]]
name = "third"
kind = "training"
seconds = 30
`;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
let failures = 0;
function check(ok, what) {
  console.log(`${ok ? "ok  " : "FAIL"} ${what}`);
  if (!ok) failures++;
}

let child = null;
function start(args) {
  child = spawn(exe, args, { stdio: ["ignore", "pipe", "pipe"] });
  let log = "";
  child.stdout.on("data", (d) => { log += d; });
  child.stderr.on("data", (d) => { log += d; });
  child.done = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal, log })));
  return child;
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.floor(s.length / 2)] : NaN;
};

async function main() {
  fs.rmSync(outDir, { recursive: true, force: true });
  fs.mkdirSync(outDir, { recursive: true });
  const protocol = path.join(outDir, "page-test.toml"), session = path.join(outDir, "session");
  fs.writeFileSync(protocol, PROTOCOL);
  const train = start(["train", "--protocol", protocol, recording, ...subject, "--every", String(EVERY), "--realtime",
                       "--session", session, "--view", `127.0.0.1:${port}`, "--wait-start"]);

  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
  });
  const page = await browser.newPage({ viewport: { width: 1400, height: 1100 } });
  for (let i = 0; ; i++) {
    try { await page.goto(url, { timeout: 2000 }); break; } catch (e) {
      if (i > 240) throw new Error(`the page at ${url} never answered: ${e.message}`);
      await sleep(250);
    }
  }
  const text = (id) => page.textContent(`#${id}`);
  const waitText = (id, want, ms = 20000) =>
    page.waitForFunction(([i, w]) => document.getElementById(i).textContent.includes(w), [id, want], { timeout: ms })
      .then(() => true, () => false);

  // The page is loaded before its /info answer has come, and the panel is shown only then: waited for, not
  // read at once (read at once, it failed whenever /info came after the load event).
  check(await page.waitForSelector("#training", { state: "visible", timeout: 20000 }).then(() => true, () => false),
        "the training panel is shown");
  check(await waitText("fb-state", "waiting for Start"), `before Start the page says the plan waits (${await text("fb-state")})`);
  check(await waitText("fb-block", "first"), `the first block is shown (${await text("fb-block")})`);
  const leftWaiting = await text("fb-left");
  await sleep(1500);
  check(await text("fb-left") === leftWaiting, `waiting, the block's time stands still (${leftWaiting})`);

  // Start: a user gesture, so the tone may sound.
  await page.click("#control-start");
  check(await waitText("fb-state", "running"), `after Start the plan runs (${await text("fb-state")})`);
  const audio = await page.evaluate(() => ({ gain: !!window.taliqorFeedback.gain,
                                             state: window.taliqorFeedback.context && window.taliqorFeedback.context.state }));
  check(audio.gain && audio.state === "running", `the tone's audio graph runs (gain node ${audio.gain}, context ${audio.state})`);

  // The display and the tone follow the reward: polled for 12 s of decisions.
  const polls = [];
  const until = Date.now() + 12000;
  while (Date.now() < until) {
    polls.push(await page.evaluate(() => ({
      reward: document.getElementById("fb-reward").dataset.reward,
      level: Number(document.getElementById("orb").dataset.level),
      opacity: Number(document.getElementById("orb-fill").style.opacity),
      gain: window.taliqorFeedback.gain ? window.taliqorFeedback.gain.gain.value : NaN,
    })));
    await sleep(50);
  }
  const on = polls.filter((p) => p.reward === "1"), off = polls.filter((p) => p.reward === "0");
  check(on.length >= 10 && off.length >= 10, `reward came and went (${on.length} polls rewarded, ${off.length} not)`);
  const gOn = median(on.map((p) => p.gain)), gOff = median(off.map((p) => p.gain));
  check(gOn > 0.1 && gOff < 0.05, `the tone's gain follows the reward (median ${gOn.toFixed(3)} rewarded, ` +
        `${gOff.toFixed(3)} not)`);
  const oOn = Math.min(...on.map((p) => p.opacity)), oOff = Math.max(...off.map((p) => p.opacity));
  check(oOn > oOff, `the display is brighter whenever rewarded (dimmest rewarded ${oOn.toFixed(2)}, brightest ` +
        `unrewarded ${oOff.toFixed(2)})`);
  await page.screenshot({ path: path.join(outDir, "training-view.png"), fullPage: true });

  // Next block.
  await page.click("#control-next");
  check(await waitText("fb-block", "second"), `Next block moves to the second block (${await text("fb-block")})`);

  // Pause: paused, no reward, silent, the block's time held.
  await page.click("#control-pause");
  check(await waitText("fb-state", "paused"), `Pause: the page says paused (${await text("fb-state")})`);
  await sleep(1000);
  const leftPaused = await text("fb-left");
  const pausedPolls = [];
  for (let i = 0; i < 30; i++) {
    pausedPolls.push(await page.evaluate(() => ({
      reward: document.getElementById("fb-reward").dataset.reward,
      gain: window.taliqorFeedback.gain.gain.value,
      state: document.getElementById("fb-state").textContent,
    })));
    await sleep(50);
  }
  check(pausedPolls.every((p) => p.reward === "0" && p.state === "paused"),
        "paused, the page shows reward 0 throughout");
  check(Math.max(...pausedPolls.map((p) => p.gain)) < 0.01,
        `paused, the tone is silent (gain at most ${Math.max(...pausedPolls.map((p) => p.gain)).toFixed(4)})`);
  check(await text("fb-left") === leftPaused, `paused, the block's time stands still (${leftPaused})`);
  await page.screenshot({ path: path.join(outDir, "training-paused.png"), fullPage: true });

  await page.click("#control-start");
  check(await waitText("fb-state", "running"), "Start after Pause: running again");
  check(await page.waitForFunction((l) => document.getElementById("fb-left").textContent !== l, leftPaused,
                                   { timeout: 10000 }).then(() => true, () => false),
        "running again, the block's time goes on");

  // Next to the last block, and Next there ends the run.
  await page.click("#control-next");
  check(await waitText("fb-block", "third"), `Next block moves to the third block (${await text("fb-block")})`);
  await page.click("#control-next");
  const ended = await Promise.race([train.done, sleep(30000).then(() => null)]);
  check(ended !== null && ended.code === 0, `Next block in the last block ends the run (${ended ? ended.code : "still running"})`);
  if (ended) check(ended.log.includes("the plan is done"), "the run says the plan is done");
  await browser.close();

  // The record: the controls after the frames they followed, and the pause.
  const rows = fs.readFileSync(path.join(session, "feedback.tsv"), "utf8").trim().split("\n").map((l) => l.split("\t"));
  const head = rows.shift();
  const col = (name) => head.indexOf(name);
  check(col("paused") >= 0 && col("control") >= 0, `feedback.tsv has the paused and control columns (${head.join(" ")})`);
  const controls = rows.filter((r) => r[col("control")] !== "-").map((r) => r[col("control")]);
  check(controls.join(" ") === "start next pause start next next",
        `feedback.tsv records the controls in order (${controls.join(" ")})`);
  check(rows[0][col("paused")] === "1", "the first frames, before Start, are paused");
  check(rows.every((r) => r[col("paused")] === "0" || r[col("reward")] === "0"), "no paused frame is rewarded");
  const blocks = [...new Set(rows.map((r) => r[col("block")]))];
  check(blocks.join(" ") === "first second third", `the frames run through the blocks in order (${blocks.join(" ")})`);
  // A control acts from the next sample: the frame after a pause is paused, the one after a start is not.
  let exact = true;
  for (let i = 0; i + 1 < rows.length; i++) {
    const c = rows[i][col("control")], next = rows[i + 1][col("paused")];
    if (c === "pause" && next !== "1") exact = false;
    if (c === "start" && next !== "0") exact = false;
    if (c === "next" && rows[i + 1][col("block")] === rows[i][col("block")]) exact = false;
  }
  check(exact, "each control acts from the frame after the one it is recorded on");
  const summary = JSON.parse(fs.readFileSync(path.join(session, "summary.json"), "utf8"));
  check(summary.blocks.every((b) => b.complete === false),
        `summary.json: no block ran its full time (${summary.blocks.map((b) => b.complete).join(", ")})`);
}

try {
  await main();
} catch (e) {
  console.log(`FAIL ${e.stack || e}`);
  failures++;
} finally {
  if (child && child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
}
console.log(failures ? `${failures} check(s) failed` : "all checks passed");
process.exit(failures ? 1 : 0);
