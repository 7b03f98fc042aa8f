// Preferences: the page's own settings (theme, corner, graph toggles, consent
// record, window sizes per screen group), their defaults, the merge of what the
// host or the browser's storage hands back, and saving them (to the host inside
// it, to localStorage in a plain browser).

import { hostMode, isPlainObject, num } from './page.js';
import { bus } from './bus.js';

const CONFIG_KEY = 'teqoledrix.config';
const SAVE_DEBOUNCE_MS = 120;
const RETIRED_PREF_KEYS = ['geom', 'askBeforeExit', 'labelsSeen'];
const DEEP_MERGED_PREF_KEYS = ['consent', 'graphs'];

function defaultConfig() {
  return {
    consent: { licenseAccepted: false, telemetry: false, dumpUpload: false, version: 1 },
    theme: 'auto',
    corner: 'rounded',
    graphs: { rx: true, tx: true, ping: true },
    showLog: false,
    screen: 'graphs',
    alwaysOnTop: true,
    startAtLogin: true,
    startMinimized: false,
    setupOpen: ['line'],
  };
}

export const geom = { graphs: null, panel: null }; // committed sizes per screen group (DIP)

export let config = defaultConfig();

export function mergePrefs(incoming) {
  if (!isPlainObject(incoming)) return;
  for (const [k, v] of Object.entries(incoming)) {
    if (k === '__proto__' || k === 'constructor' || k === 'prototype') continue;
    if (DEEP_MERGED_PREF_KEYS.includes(k)) {
      if (!isPlainObject(v)) continue;
      const base = isPlainObject(config[k]) ? config[k] : {};
      const merged = Object.assign({}, base);
      for (const [ik, iv] of Object.entries(v)) {
        if (ik !== '__proto__') merged[ik] = iv;
      }
      config[k] = merged;
    } else {
      config[k] = v;
    }
  }
  for (const k of RETIRED_PREF_KEYS) delete config[k];
}

let saveTimer = 0;
export function saveConfig() {
  clearTimeout(saveTimer);
  saveTimer = setTimeout(persistConfig, SAVE_DEBOUNCE_MS);
}

function persistConfig() {
  saveTimer = 0;
  if (hostMode) {
    bus.send('set-config', { prefs: config });
    return;
  }
  try {
    window.localStorage.setItem(CONFIG_KEY, JSON.stringify(Object.assign({}, config, { geom })));
  } catch (_) {
    // storage unavailable: the defaults apply next time
  }
}

export function loadStoredConfig() {
  let stored = null;
  try {
    const text = window.localStorage.getItem(CONFIG_KEY);
    if (text) stored = JSON.parse(text);
  } catch (_) {
    stored = null;
  }
  if (!isPlainObject(stored)) return;
  if (isPlainObject(stored.geom)) takeGeom(stored.geom);
  mergePrefs(stored);
}

function sizeOrNull(v) {
  return isPlainObject(v) && num(v.w) > 0 ? { w: num(v.w), h: num(v.h) } : null;
}

export function takeGeom(g) {
  geom.graphs = sizeOrNull(g.graphs);
  geom.panel = sizeOrNull(g.panel);
}
