// Teqo Ledrix page: the entry module. It wires the page's controls to the
// screens and starts the page on its bus.
//
// The page is presentation only. Everything it shows arrives as JSON messages
// with a "type" key over one object, the bus: inside the desktop host that is
// window.chrome.webview (the host injects it), in a plain browser or in the
// frozen demonstration mode (?frozen=N) it is the preview estimator
// (preview.js), which plays the host's side with one plausible line. The
// estimator decides every verdict; the page maps its stable tokens to sentences
// and never re-derives a value. Rates travel in kbit/s (names ending in Kbps),
// times as Unix milliseconds (names ending in Ms), round-trip times in ms.
//
// Modules, by role, each importing only modules listed before it (app.js
// imports them all): page.js page-wide values and helpers; format.js number
// and age formats; setup_defaults.js the settings' defaults; senders.js the
// table of what the program sends (the first-run dialog shows it); bus.js the
// bus and what the host said over it; prefs.js preferences; charts.js the
// charts and pulse strips; trace.js the trace view's model; bursts.js the
// burst buttons and a press's result sentence; deepcal.js the setup screen's
// deep calibration control; geometry.js zoom with width, fit, drag, grips;
// setup.js the setup screen; graphs.js the graphs screen (subtitles, share
// indicator, calibration chip and overlay, notice line, upload summary, log
// panel, line-labels banner); screens.js screens, theme, window keys,
// developer dock; firstrun.js the first-run dialog, licence viewer and their
// languages; dispatch.js the dispatcher of the host's messages; preview.js
// the preview estimator, loaded only when no host drives the page.

import { $, $$, FROZEN, frozenTickCount, inHost, isPlainObject } from './page.js';
import { config, loadStoredConfig, saveConfig } from './prefs.js';
import { bus, makeHostBus, setBus } from './bus.js';
import { applyConfigOnce, onMessage } from './dispatch.js';
import { applyCorner, cycleTheme, goToLineLabels, onKeyDown, setScreen } from './screens.js';
import { applyFont, fitGraphsSoon, onDragPointerDown, onGraphsBlockResized, onGripPointerDown } from './geometry.js';
import { applyShowLog, hideLabelsBanner, refitLogPanel, replayShare, showLatestIfStale } from './graphs.js';
import { preparePulses, pulse, refreshColors, requestDraw, resizeAllCanvases, resizeChart, resizePulse, ROW_KEYS, rowEls } from './charts.js';
import { attachFirstRunListeners, consentLangFor, fillUsageDisclosures, licenseLang, renderConsentLang, renderLicense } from './firstrun.js';
import { attachTraceListeners } from './trace.js';
import { buildSetupScreen } from './setup.js';
import { attachBurstListeners } from './bursts.js';
// Used only by the modules above, and named here too: the page then asks for
// every module in one round, not in a second one once those have arrived.
import './format.js';
import './senders.js';
import './deepcal.js';

function attachListeners() {
  const themeBtn = $('[data-theme-cycle]');
  if (themeBtn) themeBtn.addEventListener('click', cycleTheme);

  const sw = $('[data-cmd="toggle-screen"]');
  if (sw) sw.addEventListener('click', () => setScreen(config.screen === 'setup' ? 'graphs' : 'setup'));

  const close = $('[data-cmd="close"]');
  if (close) close.addEventListener('click', () => bus.send('minimize'));
  attachTraceListeners();
  attachBurstListeners();

  for (const box of $$('[data-graph-toggle]')) {
    box.addEventListener('change', () => {
      const k = box.getAttribute('data-graph-toggle');
      config.graphs = Object.assign({}, isPlainObject(config.graphs) ? config.graphs : {}, { [k]: box.checked });
      if (rowEls[k] && rowEls[k].row) rowEls[k].row.hidden = !box.checked;
      resizeAllCanvases();
      fitGraphsSoon();
      saveConfig();
    });
  }
  const logBox = $('[data-show-log]');
  if (logBox) {
    logBox.addEventListener('change', () => {
      config.showLog = logBox.checked;
      applyShowLog();
      fitGraphsSoon();
      saveConfig();
    });
  }

  const shared = $('[data-shared]');
  if (shared) shared.addEventListener('click', replayShare);

  const add = $('[data-labels-add]');
  if (add) {
    add.addEventListener('click', () => {
      hideLabelsBanner();
      goToLineLabels('line_isp');
    });
  }
  const later = $('[data-labels-later]');
  if (later) {
    later.addEventListener('click', () => {
      hideLabelsBanner();
      const sw2 = $('[data-cmd="toggle-screen"]');
      if (sw2) sw2.focus();
    });
  }

  for (const el of $$('[data-drag]')) el.addEventListener('pointerdown', onDragPointerDown);
  for (const grip of $$('[data-resize]')) grip.addEventListener('pointerdown', onGripPointerDown);

  const devScreen = $('[data-dev-screen]');
  if (devScreen) devScreen.addEventListener('change', () => setScreen(devScreen.value));
  const devCorner = $('[data-dev-corner]');
  if (devCorner) {
    devCorner.addEventListener('change', () => {
      config.corner = devCorner.value;
      applyCorner();
      saveConfig();
    });
  }

  attachFirstRunListeners();
  document.addEventListener('keydown', onKeyDown);
}

function observeSizes() {
  window.addEventListener('resize', applyFont);
  const scheme = window.matchMedia('(prefers-color-scheme: dark)');
  if (scheme.addEventListener) scheme.addEventListener('change', refreshColors);
  if (typeof ResizeObserver === 'function') {
    const chartObserver = new ResizeObserver((entries) => {
      for (const e of entries) {
        for (const k of ROW_KEYS) if (rowEls[k].canvas === e.target) resizeChart(k);
        for (const dir of ['rx', 'tx']) if (pulse[dir].canvas === e.target) resizePulse(dir);
      }
      requestDraw();
    });
    for (const k of ROW_KEYS) if (rowEls[k].canvas) chartObserver.observe(rowEls[k].canvas);
    for (const dir of ['rx', 'tx']) if (pulse[dir].canvas) chartObserver.observe(pulse[dir].canvas);
    const block = $('[data-graphs]');
    if (block) new ResizeObserver(onGraphsBlockResized).observe(block);
    const logPanel = $('[data-logpanel]');
    if (logPanel) new ResizeObserver(refitLogPanel).observe(logPanel);
  }
  document.addEventListener('visibilitychange', () => {
    if (document.hidden) return;
    showLatestIfStale();
    requestDraw();
  });
}

const PREVIEW_URL = new URL('./preview.js', import.meta.url).href;

// Loads the preview estimator. import() alone does not hold the document's load
// event; a module script element for the same file does (the module runs once),
// so the page is live, estimator included, by the time "load" fires, as frozen
// screenshots and the page tests expect.
function loadPreview() {
  const holder = document.createElement('script');
  holder.type = 'module';
  holder.src = PREVIEW_URL;
  document.head.append(holder);
  return import(PREVIEW_URL);
}

// previewModule: the loaded preview.js, or null inside the host.
function boot(previewModule) {
  preparePulses();
  resizeAllCanvases();
  applyFont();
  refreshColors();

  const preview = previewModule ? previewModule.createMockBus() : null;
  if (preview) {
    setBus(preview);
    window.__teqoBus = preview;
  } else {
    setBus(makeHostBus());
  }
  bus.on(onMessage);
  bus.send('ui-ready');

  observeSizes();
  requestDraw();

  if (preview) {
    loadStoredConfig();
    if (FROZEN) preview.frozenFill(frozenTickCount());
    else preview.startTick();
    applyConfigOnce();
  }
}

// The preview plays the host's side in a plain browser and in the frozen
// demonstration; inside the host nothing is awaited and the page starts at once.
const usePreview = !inHost || FROZEN;
const previewModule = usePreview ? await loadPreview() : null;

buildSetupScreen();
attachListeners();
fillUsageDisclosures();
renderConsentLang(consentLangFor(navigator.language));
renderLicense(licenseLang);
boot(previewModule);
