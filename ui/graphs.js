// The graphs screen: the row numbers and subtitles, the announcements, the share
// indicator, the calibration chip and overlay, the log panel, the upload summary,
// the line-labels banner and the graph toggles. The charts themselves are in
// charts.js.

import { $, isPlainObject, nowMs, num, setAttr, setText, setTitle } from './page.js';
import { fmtMbit, fmtMinRtt, fmtPing, fmtRate, formatAgo, lineValueText } from './format.js';
import { config } from './prefs.js';
import { bus, lastAdapter } from './bus.js';
import { lastSetup, renderAdapter, watchLineLabels } from './setup.js';
import { pressResultSentence, updateBurstButtons, updateBurstUI } from './bursts.js';
import { updateDeepCal } from './deepcal.js';
import { fitGraphsSoon } from './geometry.js';
import { pushSample, requestSampleDraw, resizeAllCanvases, ROW_KEYS, rowEls, updatePulse } from './charts.js';

export let latest = null; // last "telemetry", whole

// ---------- live region ----------

let lastAnnounced = '';
function announce(text) {
  if (!text || text === lastAnnounced) return;
  lastAnnounced = text;
  const live = $('[data-a11y-live]');
  if (live) live.textContent = text;
}

const CANDIDATE_FRESH_MS = 3000;

function makeSpan(cls, text) {
  const span = document.createElement('span');
  span.className = cls;
  span.textContent = text;
  return span;
}

function setSubParts(el, left, right, rightMuted, leftTitle, rightTitle) {
  if (!el) return;
  let l = el.firstElementChild;
  let r = l && l.nextElementSibling;
  if (!l || !r || el.childNodes.length !== 2) {
    l = makeSpan('sub__left', '');
    r = makeSpan('sub__right', '');
    el.replaceChildren(l, r);
  }
  setText(l, left);
  setTitle(l, leftTitle ? left + '\n' + leftTitle : left);
  setText(r, right);
  if (rightTitle) setTitle(r, rightTitle);
  const cls = 'sub__right' + (rightMuted ? ' muted' : '');
  if (r.className !== cls) r.className = cls;
}

// The subtitle says which value is the line and which is only the latest
// reading: "line 39.3 Mbit/s · 2m ago" on the left, "latest (40.2) · 5s ago" on
// the right.
const LINE_TITLE = "The line: its capacity as last measured, and how long ago. In parentheses: " +
  'a ballpark or lower bound, not a measurement.';
const LATEST_TITLE = 'Latest reading: the newest rate a transfer or burst showed, in parentheses because it is ' +
  'one reading, not the line; "≥" marks a reading that showed only what the line carried at least.';

function setSub(dir, s) {
  const left = 'line ' + lineValueText(s, dir);
  const candKbps = num(s[dir + '_cand']);
  const candTsMs = num(s[dir + '_cand_ts']);
  let right = 'latest (—)';
  let fresh = false;
  if (candKbps !== 0) {
    const bound = s[dir + '_cand_bound'] === true ? '≥ ' : '';
    right = 'latest (' + bound + fmtMbit(candKbps) + ') · ' + formatAgo(s[dir + '_cand_ts']);
    fresh = candTsMs > 0 && nowMs() - candTsMs < CANDIDATE_FRESH_MS;
  }
  setSubParts(rowEls[dir].sub, left, right, !fresh, LINE_TITLE, LATEST_TITLE);
}

function setPingSub(s) {
  const left = fmtPing(s.last_ping, s.last_ping_ts) + ' ms · ' + formatAgo(s.last_ping_ts);
  const right = 'min RTT ' + fmtMinRtt(s.min_rtt) + ' ms';
  setSubParts(rowEls.ping.sub, left, right, true);
}

function setVal(k, text) {
  setText(rowEls[k].val, text);
}

// ---- announcements ----

const PERIODIC_ANNOUNCE_MS = 4000;
const annMem = { share: null, maxRx: null, maxTx: null, periodicTs: 0, lineCal: null, offline: null };
const SHARE_ANNOUNCE = { lan: 'Local network traffic', wan: 'Line is shared', none: 'Line no longer shared' };

function announceSample(s, share) {
  if (annMem.share !== null && share !== annMem.share) announce(SHARE_ANNOUNCE[share]);
  annMem.share = share;
  for (const [dir, key, word] of [['rx', 'maxRx', 'Download'], ['tx', 'maxTx', 'Upload']]) {
    const v = num(s['max_' + dir]);
    if (v > 0 && v !== annMem[key]) {
      if (annMem[key] !== null) announce(word + ' line ' + fmtMbit(v) + ' Mbit per second');
      annMem[key] = v;
    }
  }
  const ts = num(s.timestamp);
  if (ts - annMem.periodicTs > PERIODIC_ANNOUNCE_MS) {
    annMem.periodicTs = ts;
    announce('Download ' + fmtRate(s.last_rx) + ', upload ' + fmtRate(s.last_tx) +
      ' Mbit/s, ping ' + fmtPing(s.last_ping, s.last_ping_ts) + ' ms');
  }
}

// ---- one sample ----

// A sample that arrives while the page is hidden (the widget in the tray, the
// session locked) is only kept: the charts' ring takes it and the burst buttons
// note a press's end, but nothing is drawn, written or announced until the page
// is visible again, and then only the newest sample is shown.
let shownStale = false;

export function onTelemetry(s) {
  latest = s;
  pushSample(s);
  if (document.hidden) {
    updateBurstButtons(s);
    shownStale = true;
    return;
  }
  showSample(s);
  announceSample(s, shareLive);
}

// The page became visible again: the newest sample kept while it was hidden.
export function showLatestIfStale() {
  if (!shownStale || document.hidden || !latest) return;
  shownStale = false;
  showSample(latest);
}

function showSample(s) {
  setVal('rx', fmtRate(s.last_rx));
  setVal('tx', fmtRate(s.last_tx));
  setVal('ping', fmtPing(s.last_ping, s.last_ping_ts));
  setSub('rx', s);
  setSub('tx', s);
  txThreePoint(s);
  setPingSub(s);
  const share = shareStateOf(s);
  shareLive = share;
  if (!shareDemo) renderShare(share, false);
  setCalib(s);
  fillLogPanel(s);
  updateLineCal(s);
  updateBurstButtons(s);
  updateBurstUI();
  updateDeepCal(isPlainObject(s.deepcal) ? s.deepcal : null);
  updatePulse(s);
  requestSampleDraw();
  renderNotice(s);
  if (config.screen === 'setup') renderAdapter(); // the Line card's line values follow each sample
}

// ---- the notice line: no network, or the result of a press ----

const NO_NETWORK_TEXT = 'No network: this computer has no route to the internet, so there is nothing to ' +
  'measure. Measuring goes on once it is back.';
const PRESS_NOTICE_MS = 30000;
let pressSeenMs = null; // the press result of the first sample is not news
let pressNotice = null; // { text, until }

function renderNotice(s) {
  const box = $('[data-notice]');
  if (!box) return;
  const t = isPlainObject(s.press) ? num(s.press.t_ms) : 0;
  if (pressSeenMs === null) {
    pressSeenMs = t;
  } else if (t > pressSeenMs) {
    pressSeenMs = t;
    const text = pressResultSentence(s.press);
    pressNotice = text ? { text, until: nowMs() + PRESS_NOTICE_MS } : null;
    if (text) announce(text);
  }
  let text = '';
  const offline = s.no_network === true;
  if (offline) text = NO_NETWORK_TEXT;
  else if (pressNotice && nowMs() < pressNotice.until) text = pressNotice.text;
  else pressNotice = null;
  if (box.textContent !== text) box.textContent = text;
  box.classList.toggle('notice--warn', offline);
  if (box.hidden !== !text) {
    box.hidden = !text;
    fitGraphsSoon();
  }
  if (offline && annMem.offline !== true) announce('No network');
  annMem.offline = offline;
}

function lineCalRunning() {
  return !!(latest && latest.line_cal_running === true);
}

// ---- share indicator ----

const SHARE_TEXT = {
  none: { word: 'not shared', hint: 'Line not shared' },
  wan: { word: 'shared', hint: 'Line is shared with other hosts (contended)' },
  lan: { word: 'LAN', hint: 'Local (LAN-to-LAN) traffic active on this network' },
};
const SHARE_REPLAY_STEP_MS = 5000;
let shareLive = 'none';
let shareDemo = null;
let shareReplayTimer = 0;

function shareStateOf(s) {
  if (s.shared !== true) return 'none';
  return s.lan_shared === true ? 'lan' : 'wan';
}

let shareShown = ''; // the state and preview flag last drawn
function renderShare(state, preview) {
  const btn = $('[data-shared]');
  if (!btn) return;
  if (shareShown === state + preview) return;
  shareShown = state + preview;
  const t = SHARE_TEXT[state] || SHARE_TEXT.none;
  btn.classList.toggle('is-wan', state === 'wan');
  btn.classList.toggle('is-lan', state === 'lan');
  btn.title = t.hint + (preview ? ' (preview)' : '');
  btn.setAttribute('aria-label', t.hint);
  const word = $('[data-shared-text]', btn);
  if (word) word.textContent = t.word;
}

export function replayShare() {
  clearTimeout(shareReplayTimer);
  shareDemo = 'wan';
  renderShare('wan', true);
  shareReplayTimer = setTimeout(() => {
    shareDemo = 'lan';
    renderShare('lan', true);
    shareReplayTimer = setTimeout(() => {
      shareDemo = null;
      shareReplayTimer = 0;
      renderShare(shareLive, false);
    }, SHARE_REPLAY_STEP_MS);
  }, SHARE_REPLAY_STEP_MS);
}

// ---- calibration chip ----

function setCalib(s) {
  const chip = $('[data-calib="rx"]');
  if (!chip) return;
  const pct = Math.min(100, Math.max(0, Math.round(num(s.calib_rx_pct))));
  const reason = typeof s.calib_rx_reason === 'string' ? s.calib_rx_reason : '';
  setText($('[data-calib-pct]', chip), pct + '%');
  setText($('[data-calib-reason]', chip), reason);
  chip.classList.toggle('is-done', pct === 100);
  if (chip.style.getPropertyValue('--calib-fill') !== pct + '%') chip.style.setProperty('--calib-fill', pct + '%');
  setTitle(chip, 'rx line calibration: ' + pct + '%' + (reason ? ' — ' + reason : ''));
  setAttr(chip, 'aria-label', 'Download calibration ' + pct + ' percent' + (reason ? ', ' + reason : ''));
}

// ---- log panel ----

const LOG_PANEL_LINES = 3;
let logShown = null; // the entries and panel size last laid out

function fillLogPanel(s) {
  const panel = $('[data-logpanel]');
  if (!panel || panel.hidden || !s) {
    logShown = null;
    return;
  }
  const tail = Array.isArray(s.log_tail) ? s.log_tail.filter((l) => typeof l === 'string') : [];
  const key = tail.slice(-LOG_PANEL_LINES).join('\n') + '\n' + panel.clientWidth + 'x' + panel.clientHeight;
  if (key === logShown) return;
  logShown = key;
  // One block per entry, so an entry that wraps is shown whole or not at all:
  // the oldest entries give way until the rest fit, and the panel never opens
  // in the middle of one. An entry taller than the panel shows from its start.
  const rows = tail.slice(-LOG_PANEL_LINES).map((t) => makeSpan('logpanel__entry', t));
  panel.replaceChildren(...rows);
  while (rows.length > 1 && panel.scrollHeight > panel.clientHeight + 1) rows.shift().remove();
  panel.scrollTop = 0;
}

// ---- calibration overlay ----

function updateLineCal(s) {
  const ov = $('[data-calov]');
  const running = s.line_cal_running === true;
  if (ov) {
    if (ov.hidden !== !running) ov.hidden = !running;
    const bar = $('[data-calov-bar]', ov);
    if (bar && running) {
      const n = Math.max(1, Math.round(num(s.line_cal_steps)));
      const k = Math.min(n - 1, Math.max(0, Math.round(num(s.line_cal_step))));
      if (bar.max !== n) bar.max = n;
      if (bar.value !== k + 0.5) bar.value = k + 0.5;
      setAttr(bar, 'aria-valuetext', 'Step ' + (k + 1) + ' of ' + n);
    }
  }
  if (annMem.lineCal === null) {
    if (running) announce('Calibrating the line');
  } else if (running !== annMem.lineCal) {
    announce(running ? 'Calibrating the line' : 'Calibration finished');
  }
  annMem.lineCal = running;
}

// ---- upload summary ----

const TX3_NOTE = 'Measured at different times — compare the ages, not just the numbers.';
let tx3Shown = null; // the rows last drawn

export function txThreePoint(s) {
  const btn = $('[data-tx3-btn]');
  const pop = $('[data-tx3-pop]');
  if (!btn || !pop) return;
  s = s || {};
  const a = lastAdapter || {};
  const rows = [];
  if (num(a.tx_hwm) > 0) rows.push(['sustained', a.tx_hwm, formatAgo(a.tx_hwm_ts)]);
  if (num(s.tx_slope) > 0) rows.push(['burst', s.tx_slope, formatAgo(s.tx_slope_ts)]);
  if (num(s.tx_slope_lo) > 0) rows.push(['floor', s.tx_slope_lo, Math.round(num(s.tx_slope_n)) + ' reads']);
  const key = JSON.stringify(rows);
  if (key === tx3Shown) return;
  tx3Shown = key;
  if (!rows.length) {
    btn.hidden = true;
    pop.hidden = true;
    pop.replaceChildren();
    return;
  }
  const dl = document.createElement('dl');
  for (const [name, rateKbps, age] of rows) {
    const dt = document.createElement('dt');
    dt.textContent = name;
    const dd = document.createElement('dd');
    dd.textContent = fmtMbit(rateKbps) + ' Mbit/s · ' + age;
    dl.append(dt, dd);
  }
  const note = document.createElement('p');
  note.className = 'pop__note';
  note.textContent = TX3_NOTE;
  pop.replaceChildren(dl, note);
  btn.hidden = false;
  pop.hidden = false;
}

// ---- line-labels banner ----

const LINE_LABEL_KEYS = ['line_isp', 'line_tech', 'line_down_mbit', 'line_up_mbit', 'line_src', 'line_month'];
let labelsPrompt = false;

function lineLabelsEmpty() {
  const rec = lastSetup || {};
  return LINE_LABEL_KEYS.every((k) => !rec[k] || rec[k] === '0');
}

export function showLabelsPrompt() {
  labelsPrompt = true;
  if (!lastSetup) bus.send('query-setup');
  renderLabelsBanner();
}

export function renderLabelsBanner() {
  const banner = $('[data-labels-banner]');
  if (!banner) return;
  const show = labelsPrompt && lineLabelsEmpty();
  if (!show) labelsPrompt = false;
  if (banner.hidden === !show) return;
  banner.hidden = !show;
  fitGraphsSoon();
}

export function hideLabelsBanner() {
  labelsPrompt = false;
  renderLabelsBanner();
}
watchLineLabels(renderLabelsBanner);

// ---- toggles ----

export function applyGraphToggles() {
  const g = isPlainObject(config.graphs) ? config.graphs : {};
  for (const k of ROW_KEYS) {
    const on = g[k] !== false;
    if (rowEls[k].row) rowEls[k].row.hidden = !on;
    const box = $(`[data-graph-toggle="${k}"]`);
    if (box) box.checked = on;
  }
  applyShowLog();
  resizeAllCanvases();
}

// A panel that changed size (a resized window, a new root font) refits its
// entries: the ones that fitted before may now be cut.
export function refitLogPanel() {
  logShown = null;
  fillLogPanel(latest);
}

export function applyShowLog() {
  const on = config.showLog === true;
  const panel = $('[data-logpanel]');
  const box = $('[data-show-log]');
  if (box) box.checked = on;
  if (!panel) return;
  panel.hidden = !on;
  if (on) fillLogPanel(latest);
}
