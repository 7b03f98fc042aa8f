// The charts: five minutes of samples per row, the colours from the stylesheet,
// the canvases sized to the device pixels, the drawing, and the passive-burst
// pulse strips.

import { $, FROZEN, isPlainObject, num } from './page.js';
import { config } from './prefs.js';

const HISTORY = 300; // one sample a second: five minutes
export const ROW_KEYS = ['rx', 'tx', 'ping'];
const rings = { rx: new Float64Array(HISTORY), tx: new Float64Array(HISTORY), ping: new Float64Array(HISTORY) };
let ringHead = 0;
let ringLen = 0;
let latest = null; // the newest sample pushed: its committed lines scale the charts, its burst flags drive the pulses

export function pushSample(s) {
  latest = s;
  rings.rx[ringHead] = num(s.last_rx) / 1000;
  rings.tx[ringHead] = num(s.last_tx) / 1000;
  rings.ping[ringHead] = num(s.last_ping);
  ringHead = (ringHead + 1) % HISTORY;
  ringLen = Math.min(HISTORY, ringLen + 1);
}

function ringAt(buf, i) {
  return buf[(ringHead - ringLen + HISTORY + i) % HISTORY];
}

// The three rows' elements; graphs.js fills their numbers and subtitles.
export const rowEls = {};
for (const k of ROW_KEYS) {
  const row = $(`[data-row="${k}"]`);
  rowEls[k] = {
    row,
    canvas: row ? $('[data-canvas]', row) : null,
    val: row ? $('[data-val]', row) : null,
    sub: row ? $('[data-sub]', row) : null,
  };
}

// ---- colours ----

const colors = { grid: '', rx: '', rxSoft: '', tx: '', txSoft: '', ping: '', pingSoft: '' };
let colorProbe = null;

function cssVar(name) {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
}

function resolveColor(expr) {
  if (!colorProbe) {
    colorProbe = document.createElement('span');
    colorProbe.className = 'color-probe';
    colorProbe.setAttribute('aria-hidden', 'true');
    document.body.appendChild(colorProbe);
  }
  colorProbe.style.color = '';
  colorProbe.style.color = expr;
  return getComputedStyle(colorProbe).color;
}

export function refreshColors() {
  colors.grid = resolveColor('var(--grid)');
  colors.rx = resolveColor('var(--rx)');
  colors.rxSoft = resolveColor('var(--rx-soft)');
  colors.tx = resolveColor('var(--tx)');
  colors.txSoft = resolveColor('var(--tx-soft)');
  colors.ping = resolveColor('var(--ping)');
  colors.pingSoft = resolveColor('var(--ping-soft)');
  requestDraw();
}

// ---- canvases ----

const charts = {}; // per row key: { canvas, ctx, cssW, cssH }

function sizeCanvas(canvas) {
  const r = canvas.getBoundingClientRect();
  const dpr = window.devicePixelRatio || 1;
  const pw = Math.max(1, Math.round(r.width * dpr));
  const ph = Math.max(1, Math.round(r.height * dpr));
  if (canvas.width !== pw) canvas.width = pw;
  if (canvas.height !== ph) canvas.height = ph;
  const ctx = canvas.getContext('2d');
  const cssW = Math.max(1, r.width);
  const cssH = Math.max(1, r.height);
  ctx.setTransform(pw / cssW, 0, 0, ph / cssH, 0, 0);
  return { ctx, cssW, cssH };
}

export function resizeChart(k) {
  const c = rowEls[k].canvas;
  if (!c) return;
  charts[k] = Object.assign({ canvas: c }, sizeCanvas(c));
}

export function resizeAllCanvases() {
  for (const k of ROW_KEYS) resizeChart(k);
  for (const dir of ['rx', 'tx']) resizePulse(dir);
  requestDraw();
}

function lineWidthPx() {
  const v = parseFloat(cssVar('--line-w'));
  return Number.isFinite(v) && v > 0 ? v : 2;
}

const CHART_PAD_PX = 3;
const GRID_FRACTIONS = [0, 0.25, 0.5, 0.75, 1];
const SCALE_FLOOR = { rx: 1, tx: 1, ping: 5 }; // Mbit/s, Mbit/s, ms
const SCALE_HEADROOM = 1.15;
const ROW_COLORS = { rx: ['rx', 'rxSoft'], tx: ['tx', 'txSoft'], ping: ['ping', 'pingSoft'] };

function committedMbit(dir) {
  if (!latest) return 0;
  const line = num(latest['max_' + dir]);
  return (line > 0 ? line : num(latest[dir + '_cand'])) / 1000;
}

// The top of a row's chart: its largest value in the ring or its committed line,
// whichever is higher, above a floor, with headroom.
function rowScale(k) {
  const buf = rings[k];
  let scale = SCALE_FLOOR[k];
  for (let i = 0; i < ringLen; i++) scale = Math.max(scale, ringAt(buf, i));
  if (k !== 'ping') scale = Math.max(scale, committedMbit(k));
  return scale * SCALE_HEADROOM;
}

function drawRow(k) {
  const ch = charts[k];
  if (!ch) return;
  const { ctx, cssW: W, cssH: H } = ch;
  ctx.clearRect(0, 0, W, H);
  const top = CHART_PAD_PX;
  const bottom = H - CHART_PAD_PX;
  const span = Math.max(1, bottom - top);

  ctx.lineWidth = 1;
  ctx.strokeStyle = colors.grid;
  ctx.beginPath();
  for (const f of GRID_FRACTIONS) {
    const y = Math.round(top + f * span) + 0.5;
    ctx.moveTo(0, y);
    ctx.lineTo(W, y);
  }
  ctx.stroke();

  const n = ringLen;
  if (n < 2) return;
  const buf = rings[k];
  const scale = rowScale(k);

  const first = HISTORY - n;
  const x = (i) => ((first + i) / (HISTORY - 1)) * W;
  const y = (v) => bottom - (v / scale) * span;
  const trace = () => {
    ctx.moveTo(x(0), y(ringAt(buf, 0)));
    for (let i = 1; i < n; i++) ctx.lineTo(x(i), y(ringAt(buf, i)));
  };
  const [strong, soft] = ROW_COLORS[k];

  ctx.beginPath();
  trace();
  ctx.lineTo(x(n - 1), bottom);
  ctx.lineTo(x(0), bottom);
  ctx.closePath();
  ctx.fillStyle = colors[soft];
  ctx.fill();

  ctx.beginPath();
  trace();
  ctx.lineWidth = lineWidthPx();
  ctx.lineJoin = 'round';
  ctx.strokeStyle = colors[strong];
  ctx.stroke();
}

function shownRows() {
  const g = isPlainObject(config.graphs) ? config.graphs : {};
  return ROW_KEYS.filter((k) => g[k] !== false);
}

// Where each shown row's newest sample sits on its chart, in device pixels, with
// the scale: two samples with the same mark draw the same lines, one of them
// only moved left.
function newestMark() {
  const marks = [];
  for (const k of shownRows()) {
    const ch = charts[k];
    if (!ch || ringLen < 2) {
      marks.push(k + ':' + ringLen);
      continue;
    }
    const scale = rowScale(k);
    const dpr = ch.canvas.height / ch.cssH;
    const span = Math.max(1, ch.cssH - 2 * CHART_PAD_PX);
    const y = (ch.cssH - CHART_PAD_PX - (ringAt(rings[k], ringLen - 1) / scale) * span) * dpr;
    marks.push(k + ':' + Math.round(y) + '/' + scale);
  }
  return marks.join(' ');
}

// Every drawn frame costs the web view a rendering update and the host a repaint,
// whatever the area. A sample that changes what a chart shows (its newest value
// lands elsewhere, the scale moves, a line appears) is drawn at once; one that
// would only scroll the lines left is drawn once the scroll adds up to
// SCROLL_STEP_PX device pixels, so a quiet line moves in small steps a few
// seconds apart rather than by a pixel every second.
const SCROLL_STEP_PX = 4;
let drawnMark = null; // newestMark() of the last drawn frame
let scrolledPx = 0; // device pixels the lines moved since then

export function requestSampleDraw() {
  const first = charts[shownRows()[0]];
  if (first) scrolledPx += first.canvas.width / (HISTORY - 1);
  if (newestMark() === drawnMark && scrolledPx < SCROLL_STEP_PX) return;
  requestDraw();
}

let drawPending = false;
export function requestDraw() {
  if (drawPending) return;
  drawPending = true;
  requestAnimationFrame(() => {
    drawPending = false;
    if (document.hidden || config.screen !== 'graphs') return;
    for (const k of shownRows()) drawRow(k);
    drawnMark = newestMark();
    scrolledPx = 0;
  });
}

// ---- passive-burst pulse ----

const PULSE_PASS_MS = 2000;
const PULSE_MIN_FRAME_MS = 50; // at most 20 drawn frames a second
const PULSE_BAR_THICKNESS = [8, 4, 2, 1]; // in line widths, top of the stack first
const REDUCED_MOTION = window.matchMedia('(prefers-reduced-motion: reduce)').matches;

export const pulse = {
  rx: { canvas: null, ctx: null, w: 0, h: 0, running: false, startMs: 0, lastDrawMs: 0 },
  tx: { canvas: null, ctx: null, w: 0, h: 0, running: false, startMs: 0, lastDrawMs: 0 },
};

export function preparePulses() {
  for (const dir of ['rx', 'tx']) {
    const row = rowEls[dir].row;
    pulse[dir].canvas = row ? $('[data-pulse]', row) : null;
    resizePulse(dir);
  }
}

export function resizePulse(dir) {
  const p = pulse[dir];
  if (!p.canvas) return;
  const { ctx, cssW, cssH } = sizeCanvas(p.canvas);
  p.ctx = ctx;
  p.w = cssW;
  p.h = cssH;
}

function clearPulse(dir) {
  const p = pulse[dir];
  if (p.ctx) p.ctx.clearRect(0, 0, p.w, p.h);
}

function drawPulseFrame(dir, progress) {
  const p = pulse[dir];
  if (!p.ctx) return;
  const lw = lineWidthPx();
  const bars = [];
  let at = 0;
  for (const t of PULSE_BAR_THICKNESS) {
    bars.push([at, t * lw]);
    at += t * lw + lw;
  }
  const length = at - lw;
  const offset = -length + progress * (p.h + length);
  p.ctx.clearRect(0, 0, p.w, p.h);
  p.ctx.fillStyle = colors[dir];
  for (const [start, thick] of bars) {
    const yy = dir === 'rx' ? offset + start : p.h - thick - (offset + start);
    p.ctx.fillRect(0, Math.round(yy), p.w, thick);
  }
}

function pulseAllowed() {
  return !document.hidden && config.screen === 'graphs';
}

function burstReported(dir) {
  return !!(latest && latest[dir + '_burst'] === true);
}

export function updatePulse(_s) {
  if (FROZEN) return;
  for (const dir of ['rx', 'tx']) {
    if (REDUCED_MOTION) {
      if (burstReported(dir) && pulseAllowed()) drawPulseFrame(dir, 0.5);
      else clearPulse(dir);
      continue;
    }
    if (pulse[dir].running || !burstReported(dir) || !pulseAllowed()) continue;
    startPulse(dir);
  }
}

function startPulse(dir) {
  const p = pulse[dir];
  p.running = true;
  p.startMs = performance.now();
  p.lastDrawMs = 0;
  let firstFrame = true;
  const frame = (t) => {
    if (!pulseAllowed()) {
      stopAllPulses();
      return;
    }
    if (!p.running) return;
    const progress = Math.min(1, (t - p.startMs) / PULSE_PASS_MS);
    if (firstFrame || t - p.lastDrawMs >= PULSE_MIN_FRAME_MS) {
      firstFrame = false;
      p.lastDrawMs = t;
      drawPulseFrame(dir, progress);
    }
    if (progress < 1) {
      requestAnimationFrame(frame);
      return;
    }
    if (burstReported(dir)) {
      p.startMs = t;
      firstFrame = true;
      requestAnimationFrame(frame);
    } else {
      p.running = false;
      clearPulse(dir);
    }
  };
  requestAnimationFrame(frame);
}

function stopAllPulses() {
  for (const dir of ['rx', 'tx']) {
    pulse[dir].running = false;
    clearPulse(dir);
  }
}
