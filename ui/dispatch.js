// The dispatcher: routes each message that arrives on the bus to the screen
// that shows it, and applies the host's "config" message once. It sits on top
// of the screens (only app.js imports it); the screens reach the host through
// bus.js and never through this module.

import { FROZEN, isPlainObject, num } from './page.js';
import { config, mergePrefs, takeGeom } from './prefs.js';
import { bus, configApplied, keepAdapter, keepBuild, markConfigApplied } from './bus.js';
import {
  adoptCaps, applyPrefForm, applySetupSections, fillCaps, fillSetup, fillStoreFault, fillTraceFault, fillVersion,
  renderAdapter, showAutostartWhere,
} from './setup.js';
import { applyCorner, applyScreenVisibility, applyTheme, setScreen, setupDevDock } from './screens.js';
import { applyFont, fitGraphsSoon } from './geometry.js';
import { applyGraphToggles, latest, onTelemetry, showLabelsPrompt, txThreePoint } from './graphs.js';
import { resizeAllCanvases } from './charts.js';
import { applyLocale, isFirstRunVisible, showOnboarding } from './firstrun.js';
import { appendTrace, fillTrace, flashTraceBtn } from './trace.js';

export function onMessage(raw) {
  let m = raw;
  if (typeof m === 'string') {
    try {
      m = JSON.parse(m);
    } catch (_) {
      m = {};
    }
  }
  if (!isPlainObject(m)) m = {};
  try {
    dispatch(m);
  } catch (err) {
    // One bad message must not stop the next one.
    console.error('teqo: message', m.type, 'failed:', err);
  }
}

function dispatch(m) {
  switch (m.type) {
    case 'config':
      applyConfigMsg(m);
      break;
    case 'telemetry':
      onTelemetry(m);
      break;
    case 'adapter-info':
      keepAdapter(m);
      renderAdapter();
      txThreePoint(latest || {});
      break;
    case 'setup':
      if (isPlainObject(m.caps)) adoptCaps(m.caps);
      fillSetup(isPlainObject(m.setup) ? m.setup : {});
      if (m.version !== undefined) fillVersion(m.version);
      if (m.store_fault !== undefined) fillStoreFault(m.store_fault);
      if (m.trace_fault !== undefined) fillTraceFault(m.trace_fault);
      break;
    case 'store-fault':
      fillStoreFault(m.fault);
      break;
    case 'trace-fault':
      fillTraceFault(m.fault);
      break;
    case 'caps':
      fillCaps(isPlainObject(m.caps) ? m.caps : m);
      break;
    case 'trace':
      fillTrace(Array.isArray(m.lines) ? m.lines : []);
      break;
    case 'trace-append':
      appendTrace(typeof m.line === 'string' ? m.line : '');
      break;
    case 'trace-copied':
      flashTraceBtn(m.scope, num(m.lines));
      break;
    case 'dpi-changed':
      applyFont();
      resizeAllCanvases();
      break;
    case 'show-screen':
      setScreen(m.screen);
      break;
    case 'usage-labels-prompt':
      showLabelsPrompt();
      break;
    case 'locale':
      applyLocale(m);
      break;
    case 'host-ready':
    default:
      break;
  }
}

function applyConfigMsg(m) {
  if (isPlainObject(m.prefs)) mergePrefs(m.prefs);
  if (isPlainObject(m.geom)) takeGeom(m.geom);
  if (typeof m.assets === 'string') document.documentElement.setAttribute('data-assets', m.assets);
  if (Number.isInteger(m.build)) keepBuild(m.build);
  if (typeof m.tray === 'boolean') applyTrayPresence(m.tray);
  if (m.autostart !== undefined) showAutostartWhere(m.autostart);
  applyConfigOnce();
}

// Without a tray icon the host minimises the window to the taskbar instead of
// hiding it: the close button says what it will do.
function applyTrayPresence(tray) {
  const close = document.querySelector('[data-cmd="close"]');
  if (!close) return;
  close.title = tray ? 'Hide to tray' : 'Minimize';
  close.setAttribute('aria-label', tray ? 'Hide to system tray' : 'Minimize window');
}

export function applyConfigOnce() {
  if (configApplied) return;
  markConfigApplied();
  config.screen = 'graphs';
  applyTheme();
  applyCorner();
  applyGraphToggles();
  applyPrefForm();
  applySetupSections();
  setupDevDock();
  applyScreenVisibility('graphs');
  applyFont();
  resizeAllCanvases();
  bus.send('set-always-on-top', { on: config.alwaysOnTop !== false });
  const consent = isPlainObject(config.consent) ? config.consent : {};
  if (consent.licenseAccepted === true) {
    bus.send('set-autostart', { on: config.startAtLogin !== false });
  } else if (!FROZEN) {
    // A frozen page is a still demonstration picture: it measures nothing and
    // sends nothing, so there are no terms to accept before it shows.
    showOnboarding(true);
  }
  if (consent.licenseAccepted === true) {
    bus.send('query-adapter');
    if (consent.dumpUpload === true) bus.send('query-setup');
  }
  if (!isFirstRunVisible()) fitGraphsSoon();
}
