// The training part of the view (taliqor train --view): the feedback the
// person sees and hears, the block and its time, and the Start, Pause and
// Next block buttons.
//
// /info's "training": blocks [{name, kind, seconds}], targets [{label,
// measure, index, band}], inhibits [names], paused (the plan waits for Start).
// Feedback event fields: sample, block (into blocks; -1 past the plan),
// within, targets, share, threshold, required, met, reward, paused, inhibit
// (into inhibits; -1 none), blockLeft (seconds), blockRewardShare (null
// before the block's first frame).
//
// The tone: an oscillator through a GainNode whose gain follows the reward
// (0 without), reached smoothly; exposed as window.taliqorFeedback = {gain,
// context, level}.  A browser lets sound start only after a user gesture,
// so the tone starts with the Start button.
"use strict";

const TONE_HZ = 220;
const TONE_GAIN = 0.2;       // the gain while rewarded
const TONE_SMOOTHING = 0.08; // seconds: the time constant of the gain's approach
const CONTROL_HEADER = "X-Taliqor-Control";

const training = { info: null, feedback: null, audio: null, level: 0, started: false };
window.taliqorFeedback = { gain: null, context: null, level: 0 };

function setupTraining(info) {
  if (!info.training) return;
  training.info = info.training;
  $("training").hidden = false;
  document.title = "taliqor training";
  document.querySelector("h1").textContent = "taliqor training";
  document.body.dataset.paused = String(info.training.paused);
  setText("fb-state", info.training.paused ? "waiting for Start" : "running");
  setText("fb-targets", `targets (marked on the maps): ${info.training.targets.map((t) => t.label).join(", ")}`);
  for (const [id, action] of [["control-start", "start"], ["control-pause", "pause"], ["control-next", "next"]])
    $(id).addEventListener("click", () => control(action));
  if (!info.controls) for (const id of ["control-pause", "control-next"]) $(id).disabled = true;
}

// The channels of measure whose value in band is a target: marked on that measure's head map.
function trainingMarks(measure, band) {
  if (!training.info) return null;
  return new Set(training.info.targets.filter((t) => t.measure === measure && t.band === band).map((t) => t.index));
}

// The tone, made on the first Start (a user gesture).
function startTone() {
  if (training.audio) return training.audio.context.resume();
  const Context = window.AudioContext || window.webkitAudioContext;
  if (!Context) return Promise.resolve();
  const context = new Context();
  const osc = context.createOscillator(), gain = context.createGain();
  osc.type = "sine";
  osc.frequency.value = TONE_HZ;
  gain.gain.value = 0;
  osc.connect(gain).connect(context.destination);
  osc.start();
  training.audio = { context, gain };
  Object.assign(window.taliqorFeedback, { gain, context });
  followLevel();
  return context.resume();
}

function followLevel() {
  const a = training.audio;
  if (!a) return;
  const target = training.level * TONE_GAIN, t = a.context.currentTime;
  a.gain.gain.cancelScheduledValues(t);
  a.gain.gain.setTargetAtTime(target, t, TONE_SMOOTHING);
}

async function control(action) {
  if (action === "start") await startTone().catch(() => {});
  try {
    const r = await fetch(`control/${action}`, { method: "POST", headers: { [CONTROL_HEADER]: "1" } });
    setText("control-said", r.ok ? "" : `${action}: ${(await r.text()).trim()}`);
  } catch (e) {
    setText("control-said", `${action}: the command did not answer (${e.message})`);
  }
}

function seconds(s) {
  if (s === null || !Number.isFinite(s)) return "-";
  const whole = Math.max(0, Math.ceil(s));
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, "0")}`;
}

// One decided frame: the display, the tone and the numbers.
function onFeedback(f) {
  if (!training.info) return;
  training.feedback = f;
  const block = f.block >= 0 ? training.info.blocks[f.block] : null;
  // Calm feedback: bright and full while rewarded, dim and small with the share of targets within otherwise.
  training.level = f.reward ? 1 : 0;
  const shown = f.paused ? 0 : f.reward ? 1 : 0.35 * (f.share ?? 0);
  window.taliqorFeedback.level = training.level;
  const fill = $("orb-fill");
  fill.style.opacity = String(0.1 + 0.9 * shown);
  fill.style.transform = `scale(${0.6 + 0.4 * shown})`;
  Object.assign($("orb").dataset, { level: String(shown), reward: String(f.reward) });
  followLevel();

  document.body.dataset.paused = String(f.paused);
  setText("fb-block", block ? `${block.name} (${block.kind})` : "plan done");
  $("fb-block").dataset.block = String(f.block);
  setText("fb-left", seconds(f.blockLeft));
  setText("fb-block-share", f.blockRewardShare === null ? "-" : `${(100 * f.blockRewardShare).toFixed(0)} %`);
  setText("fb-state", f.paused ? (training.started ? "paused" : "waiting for Start") : "running");
  training.started = training.started || !f.paused;
  setText("fb-reward", f.reward ? "1" : "0");
  $("fb-reward").dataset.reward = f.reward ? "1" : "0";
  setText("fb-share", f.share === null ? "-" : `${f.within} of ${f.targets} (${(100 * f.share).toFixed(0)} %)`);
  setText("fb-threshold", f.threshold === null ? "-" : f.threshold.toFixed(2));
  setText("fb-inhibit", f.inhibit >= 0 ? training.info.inhibits[f.inhibit] : "-");
}
