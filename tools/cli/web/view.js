// The live view: frames of 100 ms mean Z-scores arrive as Server-Sent Events
// and are drawn at most once per animation frame.
//
// Frame fields: seq (counts frames), first and count (the session's samples
// first .. first+count-1, counted from 0 at the first sample scored, whose Z
// the frame averages), t (the last sample's time stamp), lag (seconds),
// zap/zrp (channel-major, 10 bands per channel), zco (pair-major, pairs i<j
// in channel order).  null marks a value with no finite sample in the frame.
//
// flags, when the run has an artifact detector: per channel the bits of its
// samples in the frame ORed (ARTIFACT_NAMES in bit order; 0 none).
//
// Notice fields: kind ("gap", "gone", "back", "end"), text (a sentence) and
// samples (the session's samples scored when it was sent).  A page opened
// later gets the last few first.
"use strict";

// |Z| at most this is within the norm: the command's figure, from /info, as its summary and status line read it.
let WITHIN = NaN;
const TRACE_SECONDS = 30;
const TRACE_COLOURS = ["#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2", "#7f7f7f",
                       "#bcbd22", "#17becf"];
const DEFAULT_TRACES = ["Fz", "Cz", "Pz", "O1"];
const SOURCE_SILENT_MS = 2000;
const NOTICES_SHOWN = 5;
const NOTICE_TITLES = { gap: "gap", gone: "source gone", back: "source back", end: "run ended",
  "signal-check": "signal check" };
const ARTIFACT_NAMES = ["amplitude", "flat", "step", "muscle", "eye", "hum"];

function artifactsOf(bits) { return ARTIFACT_NAMES.filter((_, k) => bits & (1 << k)); }

const $ = (id) => document.getElementById(id);
const state = {
  info: null, band: 2, frames: [], latest: null, present: true, lastFrameAt: 0, connected: false, ended: false,
  traceSites: new Set(), noticeKeys: new Set(), pending: false, received: [], drawn: [], maps: {}, plot: null,
};

const norms = (measure) => state.info.norms[measure];
const value = (frame, measure, row) => frame[measure][row * 10 + state.band];

function setText(id, text) { if ($(id).textContent !== text) $(id).textContent = text; }

function setup(info) {
  state.info = info;
  WITHIN = info.within;
  setColourLimit(info.colourLimit);
  for (const el of document.querySelectorAll(".within-z")) el.textContent = `\u00b1${WITHIN}`;
  setText("stream", `${info.stream}${info.sourceId ? " (" + info.sourceId + ")" : ""}, ${info.rate} samples/s`);
  setText("subject", `age ${info.age}, eyes ${info.eyes}, hardware ${info.hardware}`);
  setText("provenance", info.provenance || "-");
  showGroupRecordings(info.groupRecordings);
  const nav = $("bands");
  info.bands.forEach((label, k) => {
    const b = document.createElement("button");
    b.textContent = label;
    b.dataset.band = k;
    b.addEventListener("click", () => chooseBand(k));
    nav.appendChild(b);
  });
  const positions = info.sites.map((s) => SITE_NAMES.indexOf(s));
  state.maps.zap = new HeadMap($("map-zap"), positions);
  state.maps.zrp = new HeadMap($("map-zrp"), positions);
  drawColourBar($("colourbar"));
  const wanted = DEFAULT_TRACES.filter((s) => info.sites.includes(s));
  (wanted.length ? wanted : info.sites.slice(0, 4)).forEach((s) => state.traceSites.add(info.sites.indexOf(s)));
  const body = $("values").tBodies[0];
  info.sites.forEach((s, i) => {
    const tr = body.insertRow();
    tr.dataset.site = s;
    tr.insertCell().textContent = s;
    for (const m of ["zap", "zrp"]) {
      const td = tr.insertCell();
      td.dataset.measure = m;
      if (!norms(m)[i]) td.className = "nonorm";
    }
    const box = document.createElement("input");
    box.type = "checkbox";
    box.checked = state.traceSites.has(i);
    box.setAttribute("aria-label", `trace ${s}`);
    box.addEventListener("change", () => {
      if (box.checked) state.traceSites.add(i); else state.traceSites.delete(i);
      makePlot();
      schedule();
    });
    tr.insertCell().appendChild(box);
  });
  showNormsBanner();
  setupTraining(info);
  chooseBand(state.band);
}

function chooseBand(k) {
  state.band = k;
  document.body.dataset.band = k;
  for (const b of $("bands").children) b.setAttribute("aria-pressed", String(Number(b.dataset.band) === k));
  makePlot();
  schedule();
}

function showNormsBanner() {
  const info = state.info;
  const missing = ["zap", "zrp", "zco"].reduce((n, m) => n + norms(m).filter((x) => !x).length, 0);
  const total = ["zap", "zrp", "zco"].reduce((n, m) => n + norms(m).length, 0);
  const el = $("banner-norms");
  el.hidden = missing === 0;
  el.textContent = missing === total
    ? `The database has no norms for this subject (age ${info.age}, eyes ${info.eyes}): every Z-score is 0.0, ` +
      "which means \"no norms\", not \"normal\"."
    : `The database has no norms for ${missing} of ${total} displayed rows (crossed out): their Z-scores of 0.0 ` +
      `mean "no norms", not "normal", and are left out of the share within \u00b1${WITHIN}.`;
}

// How many recordings the norms of the subject's group were built from; a banner when they are few, or
// when the database's provenance.json is there but cannot be read.
function showGroupRecordings(g) {
  setText("group-recordings", g.text);
  $("group-recordings").dataset.count = g.count === null ? "" : String(g.count);
  const el = $("banner-group");
  el.hidden = !g.few && !g.fault;
  el.textContent = g.text;
}

function showSourceBanner() {
  const el = $("banner-source");
  const silent = state.latest && performance.now() - state.lastFrameAt > SOURCE_SILENT_MS;
  let text = "";
  if (state.ended) text = "The run has ended; the numbers are those of its last frame.";
  else if (!state.connected) text = "The connection to the command is lost; retrying.";
  else if (!state.present) text = "The source is gone: no samples arrive. The session waits for it to come back.";
  else if (!state.latest) text = "Waiting for the first samples.";
  else if (silent) text = `No samples for ${((performance.now() - state.lastFrameAt) / 1000).toFixed(0)} s.`;
  el.hidden = text === "";
  el.dataset.kind = state.ended ? "end" : "trouble";
  if (text) setText("banner-source", text);
  document.body.dataset.source = state.present && !silent ? "present" : "gone";
}

// Frames drawn and received over the last second.
function showRate() {
  const now = performance.now();
  while (state.drawn.length && state.drawn[0] < now - 1000) state.drawn.shift();
  while (state.received.length && state.received[0] < now - 1000) state.received.shift();
  setText("rate", `${state.drawn.length} frames/s drawn, ${state.received.length} received`);
  document.body.dataset.drawnPerSecond = state.drawn.length;
}

// Share of the band's displayed Z-scores (with norms) within +-WITHIN over the last second.
function withinShare() {
  const last = state.latest, rate = state.info.rate;
  let n = 0, inside = 0;
  for (let f = state.frames.length - 1; f >= 0; f--) {
    const fr = state.frames[f];
    if (fr.first + fr.count <= last.first + last.count - rate) break;
    for (const m of ["zap", "zrp", "zco"]) {
      const has = norms(m);
      for (let r = 0; r < has.length; r++) {
        const z = value(fr, m, r);
        if (!has[r] || z === null) continue;
        n++;
        if (Math.abs(z) <= WITHIN) inside++;
      }
    }
  }
  return n ? inside / n : null;
}

function makePlot() {
  if (!state.info || typeof uPlot === "undefined") {
    if (state.info) setText("traces", "uPlot is missing from the command's files: no time courses.");
    return;
  }
  if (state.plot) state.plot.destroy();
  const sites = [...state.traceSites].sort((a, b) => a - b);
  const series = [{ label: "time (s)" }].concat(sites.map((i, n) => ({
    label: state.info.sites[i], stroke: TRACE_COLOURS[n % TRACE_COLOURS.length], width: 1.5, points: { show: false },
    value: (u, v) => (v === null || v === undefined ? "-" : v.toFixed(2)),
  })));
  const shadeWithin = (u) => {  // the +-WITHIN band, as in the report's traces
    const g = u.ctx, top = u.valToPos(WITHIN, "y", true), bottom = u.valToPos(-WITHIN, "y", true);
    g.save(); g.fillStyle = "#e6e6e6"; g.fillRect(u.bbox.left, top, u.bbox.width, bottom - top); g.restore();
  };
  const box = $("traces");
  box.textContent = "";
  state.plot = new uPlot({
    width: Math.max(400, box.clientWidth || 900), height: 220, series, legend: { live: false },
    scales: { x: { time: false }, y: { auto: true, range: (u, lo, hi) => [Math.min(-Z_LIMIT, Math.floor(lo)), Math.max(Z_LIMIT, Math.ceil(hi))] } },
    axes: [{ label: "time (s)" }, { label: "Z" }],
    hooks: { drawClear: [shadeWithin] },
  }, [[], ...sites.map(() => [])], box);
  state.plotSites = sites;
}

function schedule() {
  if (state.pending || !state.latest) return;
  state.pending = true;
  requestAnimationFrame(draw);
}

function draw() {
  state.pending = false;
  const f = state.latest, info = state.info, now = performance.now();
  state.drawn.push(now);
  for (const m of ["zap", "zrp"]) {
    state.maps[m].marks = trainingMarks(m, state.band);
    state.maps[m].draw(info.sites.map((_, i) => value(f, m, i)), norms(m), f.flags);
  }
  drawMatrix($("matrix"), info.sites, norms("zco").map((_, p) => value(f, "zco", p)), norms("zco"));

  const rows = $("values").tBodies[0].rows;
  for (let i = 0; i < rows.length; i++) {
    const kinds = f.flags ? artifactsOf(f.flags[i]) : [];
    rows[i].dataset.artifacts = kinds.join(" ");
    rows[i].title = kinds.length ? `artifact in this frame: ${kinds.join(", ")}` : "";
    for (const td of rows[i].querySelectorAll("td[data-measure]")) {
      const z = value(f, td.dataset.measure, i);
      td.dataset.z = z === null ? "" : String(z);
      td.textContent = !norms(td.dataset.measure)[i] ? "no norms" : z === null ? "-" : z.toFixed(2);
    }
  }
  const el = $("frame");
  // The band the values just drawn belong to (a band chosen shows at the next draw).
  el.dataset.seq = f.seq; el.dataset.first = f.first; el.dataset.count = f.count; el.dataset.band = state.band;
  setText("frame", `frame ${f.seq}: mean of samples ${f.first}-${f.first + f.count - 1} ` +
    `(${(f.count / info.rate * 1000).toFixed(0)} ms)`);

  const share = withinShare();
  setText("within-value", share === null ? "-" : `${(100 * share).toFixed(0)} %`);
  $("within").dataset.share = share === null ? "" : String(share);
  setText("lag", f.lag === null ? "-" : `${(f.lag * 1000).toFixed(1)} ms`);
  showRate();

  if (state.plot) {
    const xs = [], ys = state.plotSites.map(() => []);
    for (const fr of state.frames) {
      xs.push((fr.first + fr.count) / info.rate);
      state.plotSites.forEach((i, n) => ys[n].push(norms("zap")[i] ? value(fr, "zap", i) : null));
    }
    state.plot.setData([xs, ...ys]);
  }
  showSourceBanner();
}

// Newest first, the last few only; one replayed after a reconnection is not shown twice.
function onNotice(n) {
  const key = `${n.kind} ${n.samples} ${n.text}`;
  if (state.noticeKeys.has(key)) return;
  state.noticeKeys.add(key);
  const list = $("notices");
  const li = document.createElement("li");
  li.dataset.kind = n.kind;
  const when = document.createElement("span");
  when.className = "when";
  when.textContent = `${NOTICE_TITLES[n.kind] || n.kind}, at ${(n.samples / state.info.rate).toFixed(1)} s`;
  li.append(when, n.text);
  if (n.kind === "signal-check" && Array.isArray(n.channels)) onSignalCheck(n.channels, n.text);
  list.prepend(li);
  while (list.children.length > NOTICES_SHOWN) list.lastChild.remove();
  list.hidden = false;
  if (n.kind === "end") state.ended = true;
  showSourceBanner();
}

// The check of the run's first seconds, before its first frame: each
// channel's verdict listed, and on the head maps a square around every
// electrode that does not look usable, so that it can be fixed.
function onSignalCheck(channels, text) {
  const list = $("check");
  list.dataset.said = text || "";  // kept here: the list of notices shows the last few only
  list.replaceChildren(...channels.map((c) => {
    const li = document.createElement("li");
    li.dataset.site = c.site;
    li.dataset.verdict = c.verdict;
    li.textContent = `${c.site}: ${c.verdict}`;
    return li;
  }));
  list.hidden = false;
  const unusable = new Set(channels.filter((c) => c.verdict !== "fine").map((c) => c.site));
  for (const m of ["zap", "zrp"]) {
    state.maps[m].unusable = unusable;
    if (!state.latest) state.maps[m].draw(state.info.sites.map(() => null), norms(m));
  }
  schedule();
}

function onFrame(frame) {
  const now = performance.now();
  state.latest = frame;
  state.lastFrameAt = now;
  state.received.push(now);
  state.frames.push(frame);
  const keep = TRACE_SECONDS * state.info.rate;
  while (state.frames.length && state.frames[0].first < frame.first + frame.count - keep) state.frames.shift();
  schedule();
}

function connect() {
  const events = new EventSource("events");
  events.onopen = () => { state.connected = true; showSourceBanner(); };
  events.onerror = () => { state.connected = false; showSourceBanner(); };
  events.addEventListener("frame", (e) => onFrame(JSON.parse(e.data)));
  events.addEventListener("status", (e) => { state.present = JSON.parse(e.data).present; showSourceBanner(); });
  events.addEventListener("notice", (e) => onNotice(JSON.parse(e.data)));
  events.addEventListener("feedback", (e) => onFeedback(JSON.parse(e.data)));
}

fetch("info").then((r) => r.json()).then((info) => {
  setup(info);
  connect();
  showSourceBanner();
  setInterval(() => { showSourceBanner(); showRate(); }, 500);
});
