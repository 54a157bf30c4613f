// Head maps and matrices on a canvas, in the report picture's look: the
// blue-white-red diverging scale (blue below the norm, red above), a head
// seen from above with the nose up, the 19 sites of the 10-20 system marked.
"use strict";

// Z at the ends of the colour scale: the command's, from /info (setColourLimit).
let Z_LIMIT = NaN;
function setColourLimit(z) { Z_LIMIT = z; }

// The eleven colours of the report's diverging map, from -limit to +limit.
const SCALE = ["#053061", "#2166ac", "#4393c3", "#92c5de", "#d1e5f0", "#f7f7f7",
               "#fddbc7", "#f4a582", "#d6604d", "#b2182b", "#67001f"].map((h) =>
  [1, 3, 5].map((i) => parseInt(h.slice(i, i + 2), 16)));
const BAD = [217, 217, 217];  // no value: the report's light grey

// RGB of a Z-score, clipped at +-Z_LIMIT.
function zColour(z) {
  if (z === null || !Number.isFinite(z)) return BAD;
  const x = (Math.max(-Z_LIMIT, Math.min(Z_LIMIT, z)) + Z_LIMIT) / (2 * Z_LIMIT) * (SCALE.length - 1);
  const i = Math.min(SCALE.length - 2, Math.floor(x)), f = x - i;
  return SCALE[i].map((c, k) => Math.round(c + f * (SCALE[i + 1][k] - c)));
}
const css = (rgb) => `rgb(${rgb[0]},${rgb[1]},${rgb[2]})`;

// Site positions on the head (metres in the plane, head radius 0.095), in
// montage order: the standard 10-20 positions projected as the report projects them.
const SITE_NAMES = ["Fp1", "Fp2", "F7", "F3", "Fz", "F4", "F8", "T3", "C3", "Cz",
                    "C4", "T4", "T5", "P3", "Pz", "P4", "T6", "O1", "O2"];
const SITE_XY = [[-0.02708, 0.10042], [0.02492, 0.10116], [-0.06249, 0.06355], [-0.038, 0.06358],
  [-0.00086, 0.06513], [0.03697, 0.06431], [0.06235, 0.06503], [-0.07136, 0.01234], [-0.0454, 0.01579],
  [-0.00088, 0.01769], [0.04411, 0.01591], [0.06886, 0.01262], [-0.05901, -0.03339], [-0.03735, -0.03],
  [-0.00111, -0.02936], [0.03633, -0.03003], [0.056, -0.03332], [-0.02394, -0.06109], [0.02094, -0.06088]];
const HEAD_R = 0.095;
const VIEW_R = 0.118;  // half the drawn square: room for the nose and ears
const GRID = 96;       // interpolation grid, drawn smoothed onto the canvas

// Thin-plate spline weights from the given sites to every grid point inside
// the head: value(p) = sum_j w[p][j] z[j].  Solved once per set of sites.
function splineWeights(xy) {
  const n = xy.length, m = n + 3;
  const k = (dx, dy) => { const r2 = dx * dx + dy * dy; return r2 > 0 ? r2 * Math.log(r2) / 2 : 0; };
  const a = [];
  for (let i = 0; i < m; i++) a.push(new Float64Array(2 * m));
  for (let i = 0; i < n; i++) {
    for (let j = 0; j < n; j++) a[i][j] = k(xy[i][0] - xy[j][0], xy[i][1] - xy[j][1]);
    const p = [1, xy[i][0], xy[i][1]];
    for (let c = 0; c < 3; c++) { a[i][n + c] = p[c]; a[n + c][i] = p[c]; }
  }
  for (let i = 0; i < m; i++) a[i][m + i] = 1;
  for (let c = 0; c < m; c++) {  // Gauss-Jordan with partial pivoting
    let piv = c;
    for (let r = c + 1; r < m; r++) if (Math.abs(a[r][c]) > Math.abs(a[piv][c])) piv = r;
    [a[c], a[piv]] = [a[piv], a[c]];
    const d = a[c][c];
    for (let j = 0; j < 2 * m; j++) a[c][j] /= d;
    for (let r = 0; r < m; r++) {
      if (r === c || a[r][c] === 0) continue;
      const f = a[r][c];
      for (let j = 0; j < 2 * m; j++) a[r][j] -= f * a[c][j];
    }
  }
  const inside = [], weights = [];
  const row = new Float64Array(m);
  for (let gy = 0; gy < GRID; gy++) {
    for (let gx = 0; gx < GRID; gx++) {
      const x = ((gx + 0.5) / GRID * 2 - 1) * VIEW_R, y = (1 - (gy + 0.5) / GRID * 2) * VIEW_R;
      if (x * x + y * y > HEAD_R * HEAD_R) continue;
      for (let i = 0; i < n; i++) row[i] = k(x - xy[i][0], y - xy[i][1]);
      row[n] = 1; row[n + 1] = x; row[n + 2] = y;
      const w = new Float32Array(n);
      for (let j = 0; j < n; j++) {
        let s = 0;
        for (let i = 0; i < m; i++) s += row[i] * a[i][m + j];
        w[j] = s;
      }
      inside.push(gy * GRID + gx);
      weights.push(w);
    }
  }
  return { inside, weights };
}

class HeadMap {
  // sites: montage positions of the session's channels, in frame order (-1: none).
  constructor(canvas, sites) {
    this.canvas = canvas;
    this.sites = sites;
    this.grid = document.createElement("canvas");
    this.grid.width = this.grid.height = GRID;
    this.cache = new Map();  // valid-site mask -> spline weights
    this.marks = null;       // a Set of channels to ring (a training's targets), or null
    this.unusable = new Set();  // site names the signal check found unusable
  }

  // values: one Z per session channel (null: none); norms: 0 where the
  // database has none for that channel; flags: per channel the artifact
  // detector's bits over the frame (0 none), or undefined without a detector.
  draw(values, norms, flags) {
    const c = this.canvas, g = c.getContext("2d"), size = c.width;
    const scale = size / 2 / VIEW_R;
    const px = (x) => size / 2 + x * scale, py = (y) => size / 2 - y * scale;
    g.clearRect(0, 0, size, size);

    const valid = [];
    this.sites.forEach((p, i) => { if (p >= 0 && norms[i] && values[i] !== null && Number.isFinite(values[i])) valid.push(i); });
    if (valid.length >= 6) {
      const key = valid.join(",");
      if (!this.cache.has(key)) this.cache.set(key, splineWeights(valid.map((i) => SITE_XY[this.sites[i]])));
      const { inside, weights } = this.cache.get(key);
      const gg = this.grid.getContext("2d"), img = gg.createImageData(GRID, GRID);
      const z = valid.map((i) => values[i]);
      for (let q = 0; q < inside.length; q++) {
        const w = weights[q];
        let s = 0;
        for (let j = 0; j < z.length; j++) s += w[j] * z[j];
        const rgb = zColour(s), o = inside[q] * 4;
        img.data[o] = rgb[0]; img.data[o + 1] = rgb[1]; img.data[o + 2] = rgb[2]; img.data[o + 3] = 255;
      }
      gg.putImageData(img, 0, 0);
      g.save();
      g.beginPath(); g.arc(px(0), py(0), HEAD_R * scale, 0, 2 * Math.PI); g.clip();
      g.imageSmoothingEnabled = true;
      g.drawImage(this.grid, 0, 0, size, size);
      g.restore();
    }

    // Head outline, nose and ears.
    g.strokeStyle = "#000"; g.lineWidth = Math.max(1, size / 200);
    g.beginPath(); g.arc(px(0), py(0), HEAD_R * scale, 0, 2 * Math.PI); g.stroke();
    g.beginPath(); g.moveTo(px(-0.0199), py(0.0929)); g.lineTo(px(0), py(0.1092)); g.lineTo(px(0.0199), py(0.0929)); g.stroke();
    for (const side of [-1, 1]) {
      const ear = [[0.0944, 0.0105], [0.0969, 0.0147], [0.0984, 0.0149], [0.1007, 0.0142], [0.103, 0.0105],
        [0.1026, -0.001], [0.1039, -0.0177], [0.1011, -0.0249], [0.0969, -0.0263], [0.0929, -0.0228]];
      g.beginPath();
      ear.forEach(([x, y], i) => (i ? g.lineTo : g.moveTo).call(g, px(side * x), py(y)));
      g.stroke();
    }

    // Sites: recorded ones as dots (filled with their own colour when too few
    // for a map), the others as empty rings; no norms as a cross.
    g.font = `${Math.round(size / 26)}px sans-serif`;
    g.textAlign = "center"; g.textBaseline = "top";
    const onSite = new Map(this.sites.map((p, i) => [p, i]).filter(([p]) => p >= 0));
    const marked = [];
    SITE_XY.forEach(([x, y], p) => {
      const i = onSite.get(p), X = px(x), Y = py(y), r = size / 90;
      g.lineWidth = 1;
      if (i === undefined) {
        g.setLineDash([2, 2]); g.strokeStyle = "#888";
        g.beginPath(); g.arc(X, Y, 2 * r, 0, 2 * Math.PI); g.stroke();
        g.setLineDash([]);
        g.fillStyle = "#888"; g.fillText(SITE_NAMES[p], X, Y + 2.2 * r);
        return;
      }
      if (!norms[i]) {
        g.strokeStyle = "#000";
        g.beginPath(); g.moveTo(X - 2 * r, Y - 2 * r); g.lineTo(X + 2 * r, Y + 2 * r);
        g.moveTo(X + 2 * r, Y - 2 * r); g.lineTo(X - 2 * r, Y + 2 * r); g.stroke();
      } else if (valid.length < 6) {
        g.fillStyle = css(zColour(values[i])); g.strokeStyle = "#000";
        g.beginPath(); g.arc(X, Y, 5 * r, 0, 2 * Math.PI); g.fill(); g.stroke();
      }
      if (this.marks && this.marks.has(i)) {  // a target of the training: a bold ring
        g.lineWidth = Math.max(2, size / 110); g.strokeStyle = "#000";
        g.beginPath(); g.arc(X, Y, 2.6 * r, 0, 2 * Math.PI); g.stroke();
        g.lineWidth = 1;
      }
      g.fillStyle = "#000";
      g.beginPath(); g.arc(X, Y, r, 0, 2 * Math.PI); g.fill();
      g.fillText(SITE_NAMES[p], X, Y + 1.6 * r);
      if (this.unusable.has(SITE_NAMES[p])) {  // unusable at the signal check: a red square
        marked.push(SITE_NAMES[p]);
        g.lineWidth = Math.max(2, size / 110); g.strokeStyle = "#b2182b";
        g.strokeRect(X - 3.2 * r, Y - 3.2 * r, 6.4 * r, 6.4 * r);
        g.lineWidth = 1;
      }
      if (flags && flags[i]) {  // an artifact in this frame: a small orange triangle above right
        const tx = X + 2.2 * r, ty = Y - 2.2 * r, h = 2.4 * r;
        g.fillStyle = "#e66101"; g.strokeStyle = "#000";
        g.beginPath(); g.moveTo(tx, ty - h); g.lineTo(tx + h, ty + h / 2); g.lineTo(tx - h, ty + h / 2);
        g.closePath(); g.fill(); g.stroke();
      }
    });
    c.dataset.unusable = marked.join(" ");
  }
}

// An n x n matrix of pair values (upper triangle order i<j), labelled.
function drawMatrix(canvas, names, pairValues, pairNorms) {
  const g = canvas.getContext("2d"), size = canvas.width, n = names.length;
  const margin = Math.round(size * 0.1), cell = (size - margin) / n;
  g.clearRect(0, 0, size, size);
  g.font = `${Math.max(8, Math.min(12, Math.round(cell * 0.55)))}px sans-serif`;
  g.fillStyle = "#000";
  g.textAlign = "right"; g.textBaseline = "middle";
  names.forEach((s, i) => g.fillText(s, margin - 3, margin + (i + 0.5) * cell));
  g.save();
  names.forEach((s, i) => {
    g.setTransform(1, 0, 0, 1, margin + (i + 0.5) * cell, margin - 3);
    g.rotate(-Math.PI / 2); g.textAlign = "left"; g.fillText(s, 0, 0);
  });
  g.restore();
  let p = 0;
  for (let i = 0; i < n; i++) {
    for (let j = i + 1; j < n; j++, p++) {
      const v = pairNorms[p] ? pairValues[p] : null;
      g.fillStyle = css(zColour(v));
      g.fillRect(margin + j * cell, margin + i * cell, cell, cell);
      g.fillRect(margin + i * cell, margin + j * cell, cell, cell);
    }
    g.fillStyle = css(BAD);
    g.fillRect(margin + i * cell, margin + i * cell, cell, cell);
  }
}

// A vertical colour bar from -Z_LIMIT to +Z_LIMIT.
function drawColourBar(canvas) {
  const g = canvas.getContext("2d"), w = canvas.width, h = canvas.height, bar = Math.round(w * 0.35);
  g.clearRect(0, 0, w, h);
  const top = 8, bottom = h - 8;
  for (let y = top; y < bottom; y++) {
    g.fillStyle = css(zColour(Z_LIMIT - (y - top) / (bottom - top) * 2 * Z_LIMIT));
    g.fillRect(0, y, bar, 1);
  }
  g.strokeStyle = "#000"; g.strokeRect(0.5, top + 0.5, bar, bottom - top);
  g.fillStyle = "#000"; g.font = "11px sans-serif"; g.textBaseline = "middle"; g.textAlign = "left";
  for (let z = -Z_LIMIT; z <= Z_LIMIT; z++)
    g.fillText((z > 0 ? "+" : "") + z, bar + 4, top + (Z_LIMIT - z) / (2 * Z_LIMIT) * (bottom - top));
}
