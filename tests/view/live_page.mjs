// The live view in a real browser, run inside a loopback-only network
// namespace by browser_page.sh:
//   taliqor replay REC --to-lsl NAME  ->  taliqor live --view --out  ->  chromium
// Checks that the page receives frames, that its head map follows the data,
// that the numbers it shows are the means of `taliqor score`'s Z-scores over
// the samples each frame covers, that it says how many recordings built the
// subject's norms and reads "within" as the command does, that the band
// buttons work, that a page open at the end shows the run's end notice, and
// that a page closed mid-run leaves --out byte-identical to a run without a page.
//
// usage: node live_page.mjs TALIQOR REPO OUTDIR
// With TALIQOR_VIEW_MEASURE=1 it also prints the frame rate drawn, the
// browser's CPU use and the live command's CPU time with and without a page.
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { chromium } from "playwright-core";

const [exe, repo, outDir] = process.argv.slice(2);
const measure = process.env.TALIQOR_VIEW_MEASURE === "1";
const recording = path.join(repo, "data", "S001R02.edf");
const subject = ["--age", "18", "--eyes", "closed", "--norms", path.join(repo, "norms", "eegmat")];
const seconds = measure ? 40 : 14;  // of the recording, played at its own rate
const port = 18080;
const url = `http://127.0.0.1:${port}/`;
const BANDS = 10;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
let failures = 0;
function check(ok, what) {
  console.log(`${ok ? "ok  " : "FAIL"} ${what}`);
  if (!ok) failures++;
}

// A child process whose exit can be awaited; killed at the end if still running.
const children = [];
// timed: through sh, whose `times` prints the child's CPU time at the end.
function run(args, name, timed = false) {
  const child = timed
    ? spawn("/bin/sh", ["-c", '"$0" "$@"; s=$?; times >&2; exit $s', exe, ...args], { stdio: ["ignore", "pipe", "pipe"] })
    : spawn(exe, args, { stdio: ["ignore", "pipe", "pipe"] });
  let log = "";
  child.stdout.on("data", (d) => { log += d; });
  child.stderr.on("data", (d) => { log += d; });
  child.done = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal, log })));
  child.label = name;
  children.push(child);
  return child;
}
// The replay plays the whole recording; it is stopped once live has what it needs.
async function stop(child) {
  child.kill("SIGTERM");
  await Promise.race([child.done, sleep(10000)]);
}
async function finished(child, ms) {
  const r = await Promise.race([child.done, sleep(ms).then(() => null)]);
  if (!r) throw new Error(`${child.label} did not finish within ${ms / 1000} s`);
  if (r.code !== 0) throw new Error(`${child.label} failed (${r.code ?? r.signal}):\n${r.log}`);
  return r;
}

// The float32 data of an NPY file and its shape.
function readNpy(file) {
  const buf = fs.readFileSync(file);
  const headerLen = buf.readUInt16LE(8);
  const header = buf.toString("latin1", 10, 10 + headerLen);
  const shape = header.match(/'shape':\s*\(([^)]*)\)/)[1].split(",").filter((s) => s.trim()).map(Number);
  const start = 10 + headerLen;
  return { shape, data: new Float32Array(buf.buffer.slice(buf.byteOffset + start, buf.byteOffset + buf.length)) };
}

// User + system CPU seconds of the child, from the last line of sh's `times`.
function childCpu(log) {
  const m = log.trim().split("\n").pop().match(/(\d+)m([\d.]+)s (\d+)m([\d.]+)s/);
  return m ? 60 * m[1] + Number(m[2]) + 60 * m[3] + Number(m[4]) : NaN;
}

// CPU seconds of the descendants of rootPid whose name starts with prefix, from /proc.
function cpuSeconds(rootPid, prefix) {
  const tick = 100;  // USER_HZ on Linux
  const parent = new Map();
  const cpu = new Map();
  for (const d of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${d}/stat`, "utf8");
      const f = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      parent.set(Number(d), Number(f[1]));
      if (stat.slice(stat.indexOf("(") + 1).startsWith(prefix)) cpu.set(Number(d), (Number(f[11]) + Number(f[12])) / tick);
    } catch { /* gone meanwhile */ }
  }
  let total = 0;
  for (const [pid, t] of cpu) {
    for (let p = pid; p > 1; p = parent.get(p)) {
      if (p === rootPid) { total += t; break; }
      if (!parent.has(p)) break;
    }
  }
  return total;
}

// One live run over the replayed recording; the caller drives the page meanwhile.
function liveRun(name, out, withView) {
  const replay = run(["replay", recording, "--to-lsl", name], `replay ${name}`);
  const live = run(["live", "--from-lsl", `name='${name}'`, ...subject, "--seconds", String(seconds),
                    "--resolve-timeout", "60", "--every", "1", "--out", out, ...(withView ? ["--view", `127.0.0.1:${port}`] : [])], `live ${name}`, measure);
  return { replay, live };
}

async function main() {
  fs.mkdirSync(outDir, { recursive: true });
  const scorePath = path.join(outDir, "score.npy");
  const withPage = path.join(outDir, "live-with-page.npy"), noPage = path.join(outDir, "live-no-page.npy");

  // The reference: every sample of the recording scored.
  await finished(run(["score", recording, ...subject, "--every", "1", "--out", scorePath], "score"), 120000);
  const score = readNpy(scorePath);
  const [, rows] = score.shape;
  const nch = 19, rowZap = 0, rowZrp = nch;
  const zScore = (sample, row, band) => score.data[(sample * rows + row) * BANDS + band];
  const meanOf = (first, count, row, band) => {
    let s = 0, n = 0;
    for (let i = first; i < first + count; i++) {
      const z = zScore(i, row, band);
      if (Number.isFinite(z)) { s += z; n++; }
    }
    return n ? s / n : null;
  };

  // Run 1: live with the page open for part of it, then closed.
  const first = liveRun("tq-view-page", withPage, true);
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
  });
  const page = await browser.newPage({ viewport: { width: 1400, height: 1000 } });
  for (let i = 0; ; i++) {  // the server starts once live has found the stream
    try { await page.goto(url, { timeout: 2000 }); break; } catch (e) {
      if (i > 240) throw new Error(`the page at ${url} never answered: ${e.message}`);
      await sleep(250);
    }
  }
  // A second page opened now stays till the run ends (with TALIQOR_VIEW_MEASURE the first one does): opened
  // later, a slow machine could reach the end of the run first.
  const last = measure ? page : await browser.newPage({ viewport: { width: 1400, height: 1000 } });
  if (last !== page) await last.goto(url, { timeout: 10000 });
  await page.waitForFunction(() => Number(document.getElementById("frame").dataset.seq) >= 3, null,
                             { timeout: 20000 });

  // What the page shows, read in one go so that it belongs to one frame.
  const shown = () => page.evaluate(() => {
    const f = document.getElementById("frame").dataset;
    const values = {};
    for (const tr of document.querySelectorAll("#values tbody tr"))
      for (const td of tr.querySelectorAll("td[data-measure]"))
        values[`${tr.dataset.site}/${td.dataset.measure}`] = { z: td.dataset.z, text: td.textContent };
    const c = document.getElementById("map-zap");
    const px = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
    return { seq: Number(f.seq), first: Number(f.first), count: Number(f.count), band: Number(f.band),
             values, pixels: Array.from(px), within: document.getElementById("within").dataset.share };
  });
  const agree = (s, label) => {
    let worst = 0, where = "";
    const sites = ["Fp1", "Fp2", "F7", "F3", "Fz", "F4", "F8", "T3", "C3", "Cz", "C4", "T4", "T5", "P3", "Pz", "P4",
                   "T6", "O1", "O2"];
    sites.forEach((site, c) => {
      for (const [m, row] of [["zap", rowZap + c], ["zrp", rowZrp + c]]) {
        const want = meanOf(s.first, s.count, row, s.band);
        const got = s.values[`${site}/${m}`].z === "" ? null : Number(s.values[`${site}/${m}`].z);
        const d = want === null || got === null ? (want === got ? 0 : Infinity) : Math.abs(got - want) / Math.max(1, Math.abs(want));
        if (d > worst) { worst = d; where = `${site} ${m}: page ${got}, score ${want}`; }
      }
    });
    check(worst <= 1e-6, `${label}: page values of frame ${s.seq} (samples ${s.first}-${s.first + s.count - 1}, ` +
          `band ${s.band}) equal score's means over those samples for all 19 sites, absolute and relative ` +
          `(worst relative difference ${worst.toExponential(1)}${where ? ", " + where : ""})`);
    const o1 = s.values["O1/zap"];
    check(o1.text === Number(o1.z).toFixed(2), `O1 absolute power shown as ${o1.text}`);
  };

  // What the run scores against, read as the command reads it: the bound of "within the norm" from /info, and
  // how many recordings built the norms of age 18, eyes closed (13 in norms/eegmat's provenance.json).
  const said = await page.evaluate(() => ({ group: document.getElementById("group-recordings").textContent,
                                            within: document.querySelector("#within .within-z").textContent,
                                            banner: document.getElementById("banner-group").hidden }));
  check(said.group.includes("built from 13 recordings (provenance.json)") && said.banner,
        `the page says how many recordings built the subject's norms, without a warning (${JSON.stringify(said.group)})`);
  check(said.within === "\u00b11.96", `the page's share is within the command's bound (${said.within})`);

  const a = await shown();
  check(a.count === 16 && a.first === a.seq * a.count, `frames cover consecutive 100 ms runs of samples ` +
        `(frame ${a.seq}: first ${a.first}, count ${a.count})`);
  agree(a, "alpha");
  await page.waitForFunction((seq) => Number(document.getElementById("frame").dataset.seq) >= seq + 5, a.seq);
  const b = await shown();
  const changed = a.pixels.reduce((n, v, i) => n + (i % 4 !== 3 && Math.abs(v - b.pixels[i]) > 8 ? 1 : 0), 0);
  check(changed > 1000, `head map colours change with the data (${changed} colour values changed ` +
        `from frame ${a.seq} to ${b.seq})`);
  const colours = new Set();
  for (let i = 0; i < b.pixels.length; i += 4) if (b.pixels[i + 3] === 255) colours.add(b.pixels.slice(i, i + 3).join());
  check(colours.size > 50, `the head map is a graded map, not one flat colour (${colours.size} colours)`);

  // The page draws the chosen band at its next animation frame, not in the click: the values are read once a
  // draw has shown band 3 (read at once, they could still be band 2's).
  await page.click("#bands button[data-band='3']");
  const chosen = await page.evaluate(() => document.body.dataset.band);
  await page.waitForFunction(() => document.getElementById("frame").dataset.band === "3", null, { timeout: 20000 });
  const c = await shown();
  check(chosen === "3" && c.band === 3 &&
        await page.getAttribute("#bands button[data-band='3']", "aria-pressed") === "true",
        "the beta button chooses band 3");
  agree(c, "beta");
  const within = Number(c.within);
  check(c.within !== "" && within >= 0 && within <= 1, `share within +-1.96 shown (${(100 * within).toFixed(0)} %)`);

  // The signal check of the first seconds came before the first frame: every channel listed with its
  // verdict, the same as the command's last line of the check says, and exactly the unusable ones marked
  // on the map; a channel said to be flat afterwards is marked there.
  const checked = await page.evaluate(() => ({
    verdicts: [...document.querySelectorAll("#check li")].map((li) => [li.dataset.site, li.dataset.verdict]),
    said: document.getElementById("check").dataset.said ?? null,
    marked: document.getElementById("map-zap").dataset.unusable }));
  const unusable = checked.verdicts.filter(([, v]) => v !== "fine");
  check(checked.verdicts.length === 19 && checked.said !== null &&
        unusable.every(([site, v]) => checked.said.includes(`${site} (${v})`)) &&
        (unusable.length > 0) === !checked.said.includes("All 19 channels look usable"),
        `the signal check lists every channel as the command's verdict says (${checked.verdicts.join(" ")}; ` +
        `"${checked.said}")`);
  check(checked.marked === unusable.map(([site]) => site).join(" "),
        `the unusable channels are marked on the map ("${checked.marked}")`);
  await page.evaluate(() => onSignalCheck([{ site: "Fp1", verdict: "fine" }, { site: "T3", verdict: "flat" },
                                           { site: "O2", verdict: "noisy, hum 50 Hz" }]));
  await page.waitForFunction(() => document.getElementById("map-zap").dataset.unusable === "T3 O2", null,
                             { timeout: 10000 }).catch(() => {});
  const marked = await page.evaluate(() => document.getElementById("map-zap").dataset.unusable);
  check(marked === "T3 O2", `the channels a check finds unusable are marked on the map ("${marked}")`);

  fs.mkdirSync(outDir, { recursive: true });
  await page.screenshot({ path: path.join(outDir, "live-view.png"), fullPage: true });

  let figures = {};
  if (measure) {
    const t0 = Date.now(), c0 = cpuSeconds(process.pid, "chrom");
    await sleep(10000);
    const c1 = cpuSeconds(process.pid, "chrom");
    figures.browserCpu = (c1 - c0) / ((Date.now() - t0) / 1000);
    figures.drawn = await page.evaluate(() => Number(document.body.dataset.drawnPerSecond));
    figures.liveCpuPage = childCpu((await finished(first.live, (seconds + 30) * 1000)).log);
  }
  if (last !== page) await page.close();  // the page goes away mid-run; the session goes on
  await finished(first.live, (seconds + 30) * 1000);
  const end = await last.waitForSelector("#notices li[data-kind='end']", { timeout: 30000 })
    .then((li) => li.textContent(), () => null);
  check(end !== null && end.includes(`at ${seconds.toFixed(1)} s`),
        `a page open at the end shows the run's end (${end === null ? "no notice" : JSON.stringify(end)})`);
  await last.screenshot({ path: path.join(outDir, "live-view-end.png") });
  await browser.close();
  await stop(first.replay);

  // Run 2: the same without a page.
  const second = liveRun("tq-view-nopage", noPage, false);
  figures.liveCpuAlone = childCpu((await finished(second.live, (seconds + 30) * 1000)).log);
  await stop(second.replay);

  const x = fs.readFileSync(withPage), y = fs.readFileSync(noPage);
  check(x.equals(y), `--out with a page opened and closed mid-run is byte-identical to --out without a page ` +
        `(${x.length} and ${y.length} bytes)`);
  const live = readNpy(withPage);
  const n = live.shape[0];
  const same = Buffer.from(live.data.buffer).equals(Buffer.from(score.data.buffer, 0, n * rows * BANDS * 4));
  check(n === seconds * 160 && same, `live's ${n} rows are score's first ${n} rows, so the page's sample numbers ` +
        "are the recording's");
  if (measure) {
    const samples = seconds * 160, extra = (figures.liveCpuPage - figures.liveCpuAlone) / samples;
    console.log(`measured: ${figures.drawn} frames/s drawn; browser CPU ${(100 * figures.browserCpu).toFixed(1)} % ` +
                `of one core; live CPU over ${samples} samples: ${figures.liveCpuPage.toFixed(2)} s with the page ` +
                `open, ${figures.liveCpuAlone.toFixed(2)} s without (${(1e6 * extra).toFixed(1)} us per sample more)`);
  }
  for (const f of [scorePath, withPage, noPage]) fs.rmSync(f, { force: true });
}

try {
  await main();
} catch (e) {
  console.log(`FAIL ${e.stack || e}`);
  failures++;
} finally {
  for (const c of children) if (c.exitCode === null && c.signalCode === null) c.kill("SIGTERM");
}
console.log(failures ? `${failures} check(s) failed` : "all checks passed");
process.exit(failures ? 1 : 0);
