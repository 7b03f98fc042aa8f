// Screens and screen groups (dashboard and setup), theme and corner, the window
// keys and the developer dock.

import { $, $$, DEV, FROZEN, hostMode } from './page.js';
import { config, saveConfig } from './prefs.js';
import { bus } from './bus.js';
import { attendLabels, openLineLabels, renderLabelsAttention } from './setup.js';
import { dropDeepCalNotice, renderDeepCal } from './deepcal.js';
import { applyFont, applyPanelFont, fitGraphsSoon } from './geometry.js';
import { refreshColors, requestDraw, resizeAllCanvases } from './charts.js';

const DEFAULT_W = 380;
const SETUP_W = 600;
const SETUP_H = 470;

export function switchGroup(group, defW, defH) {
  if (hostMode) bus.send('switch-group', { group, defW, defH });
}

export function applyScreenVisibility(id) {
  for (const el of $$('[data-screen]')) el.hidden = el.getAttribute('data-screen') !== id;
  // The switch shows the icon of the screen it leads to.
  for (const ico of $$('[data-screen-icon]')) {
    ico.style.display = ico.getAttribute('data-screen-icon') === (id === 'setup' ? 'graphs' : 'setup') ? '' : 'none';
  }
  const sw = $('[data-cmd="toggle-screen"]');
  if (sw) {
    const label = id === 'setup' ? 'Dashboard' : 'Setup';
    sw.title = label;
    sw.setAttribute('aria-label', id === 'setup' ? 'Show dashboard' : 'Open setup');
  }
  renderLabelsAttention(id);
  const tools = $('[data-tools]');
  if (tools) tools.hidden = id !== 'graphs';
}

export function setScreen(id) {
  id = id === 'setup' ? 'setup' : 'graphs';
  config.screen = id;
  applyScreenVisibility(id);
  const devScreen = $('[data-dev-screen]');
  if (devScreen) devScreen.value = id;
  bus.send('query-adapter');
  if (id === 'setup') {
    bus.send('query-setup');
    bus.send('read-trace');
    applyPanelFont();
    switchGroup('panel', SETUP_W, SETUP_H);
    attendLabels();
    renderDeepCal();
  } else {
    applyFont();
    switchGroup('graphs', DEFAULT_W, 0);
    fitGraphsSoon();
    dropDeepCalNotice();
    renderDeepCal();
  }
  requestAnimationFrame(() => {
    resizeAllCanvases();
    requestDraw();
  });
  saveConfig();
}

// Opens the setup screen's "Your line" section and focuses one of its fields.
export function goToLineLabels(fieldKey) {
  if (config.screen !== 'setup') setScreen('setup');
  openLineLabels(fieldKey);
}

// ---------- theme and corner ----------

const THEME_LABEL = { light: 'Light', dark: 'Dark', auto: 'System' };
const THEME_NEXT = { light: 'dark', dark: 'auto', auto: 'light' };

function currentTheme() {
  return THEME_LABEL[config.theme] ? config.theme : 'auto';
}

export function applyTheme() {
  const t = currentTheme();
  const root = document.documentElement;
  if (t === 'auto') root.removeAttribute('data-theme');
  else root.setAttribute('data-theme', t);
  for (const ico of $$('[data-theme-icon]')) {
    ico.style.display = ico.getAttribute('data-theme-icon') === t ? '' : 'none';
  }
  const btn = $('[data-theme-cycle]');
  if (btn) {
    const text = 'Theme: ' + THEME_LABEL[t] + ' (click for ' + THEME_LABEL[THEME_NEXT[t]] + ')';
    btn.title = text;
    btn.setAttribute('aria-label', text);
  }
  refreshColors();
}

export function cycleTheme() {
  config.theme = THEME_NEXT[currentTheme()];
  applyTheme();
  saveConfig();
}

const CORNERS = ['rounded', 'square'];
export function applyCorner() {
  const c = CORNERS.includes(config.corner) ? config.corner : 'rounded';
  document.documentElement.setAttribute('data-corner', c);
}

// ---------- window keys ----------

const TEXTLESS_INPUT_TYPES = ['checkbox', 'radio', 'button', 'submit', 'reset'];

function focusTakesText(el) {
  if (!el) return false;
  if (el.isContentEditable) return true;
  const tag = el.tagName;
  if (tag === 'TEXTAREA' || tag === 'SELECT') return true;
  if (el.getAttribute && el.getAttribute('role') === 'listbox') return true;
  if (tag === 'INPUT') return !TEXTLESS_INPUT_TYPES.includes((el.type || 'text').toLowerCase());
  return false;
}

function anyDialogVisible() {
  return $$('[role="dialog"]').some((d) => !d.hidden && d.getClientRects().length > 0);
}

export function onKeyDown(ev) {
  if (ev.key !== 'Escape' || ev.defaultPrevented || ev.repeat) return;
  if (anyDialogVisible() || focusTakesText(document.activeElement)) return;
  ev.preventDefault();
  bus.send('minimize');
}

// ---------- developer dock ----------

export function setupDevDock() {
  const dock = $('[data-devdock]');
  if (!dock) return;
  // Only on request (?dev): a page someone sees or screenshots never shows it.
  dock.hidden = FROZEN || !DEV;
  const s = $('[data-dev-screen]');
  const c = $('[data-dev-corner]');
  if (s) s.value = config.screen === 'setup' ? 'setup' : 'graphs';
  if (c) c.value = CORNERS.includes(config.corner) ? config.corner : 'rounded';
}
