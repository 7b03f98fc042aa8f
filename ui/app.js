// Teqo Ledrix page runtime and dashboard.
//
// The page is presentation only. Everything it shows arrives as JSON messages
// with a "type" key over one object, the bus: inside the desktop host that is
// window.chrome.webview (the host injects it), in a plain browser or in the
// frozen demonstration mode (?frozen=N) it is the in-page preview estimator
// below, which plays the host's side with one plausible line. The estimator
// decides every verdict; the page maps its stable tokens to sentences and
// never re-derives a value. Rates travel in kbit/s (names ending in Kbps),
// times as Unix milliseconds (names ending in Ms), round-trip times in ms.
//
// Layout of this file: page-wide values, formats, preferences, the two buses,
// the dispatcher, screens / theme / window keys, the graphs screen (rings,
// charts, subtitles, share indicator, calibration chip and overlay, upload
// summary, pulse strips, log panel, line-labels banner), window geometry
// (zoom with width, fit, drag, grips), the preview estimator, and boot.
// The setup screen, the measurement controls, the first-run dialog and the
// trace view attach to the hooks marked "hook:".

// ---------- page-wide values ----------

const QUERY = new URLSearchParams(window.location.search);
const FROZEN = QUERY.has('frozen');
const FROZEN_CLOCK_MS = 1718700000000; // the demonstration's fixed wall clock
const FROZEN_TICKS_DEFAULT = 240; // four minutes of samples: the charts look lived-in
const FROZEN_TICKS_MAX = 86400; // a day of ticks; more only costs start-up time
const DEV = QUERY.has('dev');
const inHost = !!(window.chrome && window.chrome.webview);
// Window messages matter only when a real host answers.
const hostMode = inHost && !FROZEN;

function frozenTickCount() {
  const n = Math.floor(Number(QUERY.get('frozen')));
  if (!Number.isFinite(n) || n <= 0) return FROZEN_TICKS_DEFAULT;
  return Math.min(n, FROZEN_TICKS_MAX);
}

function nowMs() {
  return FROZEN ? FROZEN_CLOCK_MS : Date.now();
}

let latest = null; // last "telemetry", whole
let lastAdapter = null; // last "adapter-info"
let lastSetup = null; // last settings record
let lastCaps = null; // last capability block
let appBuild = null; // host build number from "config"
const geom = { graphs: null, panel: null }; // committed sizes per screen group (DIP)

const $ = (sel, root = document) => root.querySelector(sel);
const $$ = (sel, root = document) => Array.from(root.querySelectorAll(sel));

function isPlainObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

// A number from a message: null, NaN, strings and missing keys read as 0.
function num(v) {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}

// ---------- formats ----------

// kbit/s -> Mbit/s text; decimals chosen on the unrounded value.
function fmtMbit(rateKbps) {
  const v = Math.max(0, num(rateKbps) / 1000);
  if (v < 10) return v.toFixed(2);
  if (v < 100) return v.toFixed(1);
  return v.toFixed(0);
}

function fmtMs(rttMs) {
  if (typeof rttMs !== 'number' || !Number.isFinite(rttMs)) return '—';
  if (rttMs >= 100) return String(Math.round(rttMs));
  return rttMs.toFixed(1);
}

const AGO_UNITS = [
  // [divisor from the previous unit, upper bound in this unit, suffix]
  [1, 60, 's ago'],
  [60, 60, 'm ago'],
  [60, 24, 'h ago'],
  [24, 30, 'd ago'],
  [30.44, 12, 'mo ago'],
];
const DAYS_PER_YEAR = 365.25;

function formatAgo(tsMs) {
  if (typeof tsMs !== 'number' || !Number.isFinite(tsMs) || tsMs === 0) return '—';
  const s = (nowMs() - tsMs) / 1000;
  if (s < 1) return 'now';
  const show = (v, suffix) => (v < 10 ? v.toFixed(1) : String(Math.round(v))) + suffix;
  let v = s;
  for (const [div, limit, suffix] of AGO_UNITS) {
    v /= div;
    if (v < limit) return show(v, suffix);
  }
  return show(s / 86400 / DAYS_PER_YEAR, 'yr ago');
}

// ---------- preferences ----------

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

let config = defaultConfig();

function mergePrefs(incoming) {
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
function saveConfig() {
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

function loadStoredConfig() {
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

function takeGeom(g) {
  geom.graphs = sizeOrNull(g.graphs);
  geom.panel = sizeOrNull(g.panel);
}

// ---------- buses ----------

function makeHostBus() {
  const wv = window.chrome.webview;
  return {
    send(type, payload) {
      const msg = { type };
      if (isPlainObject(payload)) {
        for (const [k, v] of Object.entries(payload)) if (k !== 'type') msg[k] = v;
      }
      wv.postMessage(msg);
    },
    on(handler) {
      wv.addEventListener('message', (ev) => handler(ev && ev.data != null ? ev.data : {}));
    },
  };
}

let bus = null;

// ---------- dispatcher ----------

function onMessage(raw) {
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
      lastAdapter = m;
      renderAdapterCard();
      txThreePoint(latest || {});
      break;
    case 'setup':
      if (isPlainObject(m.caps)) lastCaps = m.caps;
      fillSetupForms(isPlainObject(m.setup) ? m.setup : {});
      if (m.version !== undefined) fillSetupTitle(m.version);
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
  if (Number.isInteger(m.build)) appBuild = m.build;
  applyConfigOnce();
}

let configApplied = false;
function applyConfigOnce() {
  if (configApplied) return;
  configApplied = true;
  config.screen = 'graphs';
  applyTheme();
  applyCorner();
  applyGraphToggles();
  applyPrefCheckboxes();
  applyOpenSections();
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

// ---------- hooks for the screens built elsewhere ----------

// hook: setup screen. Keeps the records the dashboard needs; the forms fill here.
function fillSetupForms(setup) {
  lastSetup = setup;
  renderLabelsBanner();
}
function fillSetupTitle(_version) {}
function fillCaps(caps) {
  lastCaps = caps;
}
function renderAdapterCard() {}
function applyPrefCheckboxes() {}
function applyOpenSections() {}
function renderAttention(_screen) {}
function openLineSectionIfNeeded() {}

// hook: measurement controls (burst buttons, deep calibration).
function updateBurstButtons(_s) {}
function updateBurstUI() {}
function updateDeepCal(_dc) {}
function renderDeepCal(_dc) {}
function dropDeepCalNotice() {}

// ---------- first-run dialog, licence viewer, usage-data disclosure ----------
//
// The first-run dialog lies over the whole panel until the licence terms are
// accepted: it cannot be dismissed (Escape is ignored while a dialog shows),
// only accepted or quit. Its consent lines follow the display language, the
// licence text its own licence language; the usage-data list is always
// English. The licence viewer shows the same terms read-only from setup.

const ONBOARD_W = 560; // first-run panel default size (DIP)
const ONBOARD_H = 620;
const CONSENT_VERSION = 1; // version of the consent texts the user sees
const MAKER_WEB = 'https://www.teqoledrix.example'; // privacy pages live at /<code>/privacy.html
const RTL_CONSENT_LANGS = ['ar', 'fa', 'he'];
const LICENSE_LANGS = ['en', 'de'];

let obOpen = false;
let obReturnFocus = null;
let obKeyListener = null;
let lvOpen = false;
let lvReturnFocus = null;
let lvKeyListener = null;

function isFirstRunVisible() {
  const dlg = $('[data-onboarding]');
  return !!dlg && !dlg.hidden;
}

function consentRecord() {
  if (!isPlainObject(config.consent)) config.consent = {};
  return config.consent;
}

function termsAccepted() {
  return consentRecord().licenseAccepted === true;
}

// A consent string's only markup: [text] is the privacy link, **text** bold.
function consentRich(s, code) {
  const frag = document.createDocumentFragment();
  const re = /\[([^\]]*)\]|\*\*([^*]*)\*\*/g;
  let at = 0;
  let m;
  while ((m = re.exec(s)) !== null) {
    if (m.index > at) frag.append(s.slice(at, m.index));
    if (m[1] !== undefined) {
      const a = document.createElement('a');
      a.href = MAKER_WEB + '/' + encodeURIComponent(code) + '/privacy.html';
      a.target = '_blank';
      a.rel = 'noopener noreferrer';
      a.textContent = m[1];
      frag.append(a);
    } else {
      const b = document.createElement('strong');
      b.textContent = m[2];
      frag.append(b);
    }
    at = re.lastIndex;
  }
  if (at < s.length) frag.append(s.slice(at));
  return frag;
}

function renderConsentLang(code) {
  const dlg = $('[data-onboarding]');
  if (!dlg) return;
  const table = isPlainObject(CONSENT_I18N[code]) ? CONSENT_I18N[code] : {};
  const dir = RTL_CONSENT_LANGS.includes(code) ? 'rtl' : 'ltr';
  for (const el of $$('[data-i18n]', dlg)) {
    const text = table[el.getAttribute('data-i18n')];
    if (typeof text !== 'string') continue;
    el.replaceChildren(consentRich(text, code));
    el.setAttribute('lang', code);
    el.setAttribute('dir', dir);
  }
  for (const el of $$('[data-consent], [data-ob-actions]', dlg)) el.setAttribute('dir', dir);
  dlg.setAttribute('data-consent-lang', code);
}

function renderLicense(lang) {
  const code = LICENSE_LANGS.includes(lang) ? lang : 'en';
  const tpl = document.getElementById('license-' + code + '-tpl');
  for (const body of $$('[data-license-body]')) {
    if (tpl) body.replaceChildren(tpl.content.cloneNode(true));
    body.scrollTop = 0;
  }
  for (const btn of $$('[data-license-lang]')) {
    btn.setAttribute('aria-pressed', btn.getAttribute('data-license-lang') === code ? 'true' : 'false');
  }
}

function pickLicenseLang(lang) {
  licenseLangPicked = true;
  if (lang === licenseLang || !LICENSE_LANGS.includes(lang)) return;
  licenseLang = lang;
  renderLicense(licenseLang);
}

function fillUsageDisclosures() {
  const tpl = document.getElementById('usage-data-tpl');
  if (!tpl) return;
  for (const body of $$('[data-usage-data-body]')) body.replaceChildren(tpl.content.cloneNode(true));
}

// Focusable elements of a modal, in document order, that are displayed.
function modalFocusables(modal) {
  const sel = 'a[href][target], button:not([disabled]), input:not([disabled]), summary, [tabindex]';
  return $$(sel, modal).filter((el) => {
    if (el.matches('[tabindex]') && el.getAttribute('tabindex') === '-1') return false;
    return el === document.activeElement || el.getClientRects().length > 0;
  });
}

function trapTab(ev, modal) {
  if (ev.key !== 'Tab') return;
  const items = modalFocusables(modal);
  if (items.length === 0) return;
  const first = items[0];
  const last = items[items.length - 1];
  const active = document.activeElement;
  if (ev.shiftKey && (active === first || !modal.contains(active))) {
    ev.preventDefault();
    last.focus();
  } else if (!ev.shiftKey && (active === last || !modal.contains(active))) {
    ev.preventDefault();
    first.focus();
  }
}

function restoreFocus(el) {
  const remembered = el && el !== document.body && el !== document.documentElement;
  if (remembered && el.isConnected && typeof el.focus === 'function' && el.getClientRects().length > 0) {
    el.focus();
    return;
  }
  const sw = $('[data-cmd="toggle-screen"]');
  if (sw) sw.focus();
}

function updateAcceptButton() {
  const box = $('[data-accept-license]');
  const btn = $('[data-accept]');
  if (btn) btn.disabled = !(box && box.checked);
}

function showOnboarding(show) {
  const dlg = $('[data-onboarding]');
  if (!dlg) return;
  if (show) {
    if (!obOpen) obReturnFocus = document.activeElement;
    const c = consentRecord();
    const accept = $('[data-accept-license]', dlg);
    const share = $('[data-accept-telemetry]', dlg);
    if (accept) accept.checked = c.licenseAccepted === true;
    if (share) share.checked = c.dumpUpload === true;
    updateAcceptButton();
    dlg.hidden = false;
    obOpen = true;
    applyPanelFont();
    switchGroup('panel', ONBOARD_W, ONBOARD_H);
    if (!obKeyListener) {
      obKeyListener = (ev) => trapTab(ev, dlg);
      document.addEventListener('keydown', obKeyListener, true);
    }
    if (accept) accept.focus();
    return;
  }
  if (!obOpen) return;
  dlg.hidden = true;
  obOpen = false;
  if (obKeyListener) document.removeEventListener('keydown', obKeyListener, true);
  obKeyListener = null;
  restoreFocus(obReturnFocus);
  obReturnFocus = null;
}

function acceptConsent() {
  const accept = $('[data-accept-license]');
  if (!accept || !accept.checked) return;
  const share = $('[data-accept-telemetry]');
  const sharing = !!(share && share.checked);
  const c = consentRecord();
  c.licenseAccepted = true;
  c.dumpUpload = sharing;
  c.telemetry = sharing;
  c.version = CONSENT_VERSION;
  if (Number.isInteger(appBuild)) c.build = appBuild;
  else delete c.build;
  saveConfig();
  bus.send('consent', Object.assign({}, c));
  // The login start entry is written only once the user has consented.
  bus.send('set-autostart', { on: config.startAtLogin !== false });
  applyPrefCheckboxes();
  if (sharing && !lastSetup) bus.send('query-setup');
  renderAttention(config.screen);
  showOnboarding(false);
  setScreen(config.screen);
}

function declineConsent() {
  // Someone who did not consent must never be started at login, even when an
  // earlier accepted run wrote the entry.
  bus.send('set-autostart', { on: false });
  bus.send('close');
}

function showLicenseViewer(show) {
  const lv = $('[data-license-viewer]');
  if (!lv || show === lvOpen) return;
  if (show) {
    lvReturnFocus = document.activeElement;
    lv.hidden = false;
    lvOpen = true;
    lvKeyListener = (ev) => {
      if (ev.key === 'Escape') {
        ev.preventDefault();
        ev.stopPropagation();
        showLicenseViewer(false);
        return;
      }
      trapTab(ev, lv);
    };
    document.addEventListener('keydown', lvKeyListener, true);
    const text = $('[data-license-body]', lv);
    if (text) text.focus();
    return;
  }
  lv.hidden = true;
  lvOpen = false;
  document.removeEventListener('keydown', lvKeyListener, true);
  lvKeyListener = null;
  restoreFocus(lvReturnFocus);
  lvReturnFocus = null;
}

function attachFirstRunListeners() {
  const accept = $('[data-accept-license]');
  if (accept) accept.addEventListener('change', updateAcceptButton);
  const form = $('[data-consent]');
  if (form) form.addEventListener('submit', (ev) => ev.preventDefault());
  const acceptBtn = $('[data-accept]');
  if (acceptBtn) acceptBtn.addEventListener('click', acceptConsent);
  const decline = $('[data-decline]');
  if (decline) decline.addEventListener('click', declineConsent);
  for (const btn of $$('[data-license-lang]')) {
    btn.addEventListener('click', () => pickLicenseLang(btn.getAttribute('data-license-lang')));
  }
  const open = $('[data-open-license]');
  if (open) open.addEventListener('click', () => showLicenseViewer(true));
  const closeLv = $('[data-close-license]');
  if (closeLv) closeLv.addEventListener('click', () => showLicenseViewer(false));
}

// Trace model (the view lives on the setup screen).
const TRACE_MAX = 1000;
let traceLines = [];
function renderTrace() {
  const box = $('[data-trace]');
  if (!box) return;
  const atBottom = box.scrollTop + box.clientHeight >= box.scrollHeight - 4;
  box.textContent = traceLines.join('\n');
  if (atBottom) box.scrollTop = box.scrollHeight;
}
function fillTrace(lines) {
  traceLines = (Array.isArray(lines) ? lines : []).filter((l) => typeof l === 'string').slice(-TRACE_MAX);
  renderTrace();
}
function appendTrace(chunk) {
  if (config.screen !== 'setup' || !$('[data-trace]')) return;
  traceLines = traceLines.concat(String(chunk).split(/\r?\n/)).slice(-TRACE_MAX);
  renderTrace();
}

// How long a copy button shows its outcome before its label returns.
const TRACE_FLASH_MS = 1200;
const traceFlash = new Map(); // button -> { timer, label }
function flashTraceBtn(scope, lines) {
  const btn = $(scope === 'today' ? '[data-cmd="copy-trace-today"]' : '[data-cmd="copy-trace-all"]');
  if (!btn) return;
  const prev = traceFlash.get(btn);
  if (prev) {
    clearTimeout(prev.timer);
    btn.textContent = prev.label;
  }
  const label = btn.textContent;
  btn.textContent = lines > 0 ? 'copied' : 'no lines today';
  const timer = setTimeout(() => {
    btn.textContent = label;
    traceFlash.delete(btn);
  }, TRACE_FLASH_MS);
  traceFlash.set(btn, { timer, label });
}

const CLEAR_TRACE_QUESTION =
  'Clear the trace log? The learned line settings are kept, and the old trace.txt goes to the Trash.';
function attachTraceListeners() {
  const on = (cmd, fn) => {
    const btn = $(`[data-cmd="${cmd}"]`);
    if (btn) btn.addEventListener('click', fn);
  };
  on('copy-trace-all', () => bus.send('copy-trace', { scope: 'all' }));
  on('copy-trace-today', () => bus.send('copy-trace', { scope: 'today' }));
  on('refresh-trace', () => bus.send('read-trace'));
  on('clear-trace', () => {
    if (!window.confirm(CLEAR_TRACE_QUESTION)) return;
    bus.send('clear-trace');
    bus.send('read-trace');
  });
}

// ---------- live region ----------

let lastAnnounced = '';
function announce(text) {
  if (!text || text === lastAnnounced) return;
  lastAnnounced = text;
  const live = $('[data-a11y-live]');
  if (live) live.textContent = text;
}

// ---------- screens and groups ----------

const DEFAULT_W = 380;
const SETUP_W = 600;
const SETUP_H = 470;
const MIN_W = 240;
const MIN_H = 200;
const PANEL_FONT_PX = 15;

function isPanelLayout() {
  return config.screen === 'setup' || isFirstRunVisible();
}

function switchGroup(group, defW, defH) {
  if (hostMode) bus.send('switch-group', { group, defW, defH });
}

function applyScreenVisibility(id) {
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
  renderAttention(id);
  const tools = $('[data-tools]');
  if (tools) tools.hidden = id !== 'graphs';
}

function setScreen(id) {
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
    openLineSectionIfNeeded();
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

// ---------- theme and corner ----------

const THEME_LABEL = { light: 'Light', dark: 'Dark', auto: 'System' };
const THEME_NEXT = { light: 'dark', dark: 'auto', auto: 'light' };

function currentTheme() {
  return THEME_LABEL[config.theme] ? config.theme : 'auto';
}

function applyTheme() {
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

function cycleTheme() {
  config.theme = THEME_NEXT[currentTheme()];
  applyTheme();
  saveConfig();
}

const CORNERS = ['rounded', 'square'];
function applyCorner() {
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

function onKeyDown(ev) {
  if (ev.key !== 'Escape' || ev.defaultPrevented || ev.repeat) return;
  if (anyDialogVisible() || focusTakesText(document.activeElement)) return;
  ev.preventDefault();
  bus.send('minimize');
}

// ---------- developer dock ----------

function setupDevDock() {
  const dock = $('[data-devdock]');
  if (!dock) return;
  dock.hidden = FROZEN || (inHost && !DEV);
  const s = $('[data-dev-screen]');
  const c = $('[data-dev-corner]');
  if (s) s.value = config.screen === 'setup' ? 'setup' : 'graphs';
  if (c) c.value = CORNERS.includes(config.corner) ? config.corner : 'rounded';
}

// ---------- locale ----------

const CONSENT_I18N = (() => {
  try {
    const el = document.getElementById('consent-i18n');
    const t = el ? JSON.parse(el.textContent || '{}') : {};
    return isPlainObject(t) ? t : {};
  } catch (_) {
    return {};
  }
})();
const LICENSE_DE_COUNTRIES = ['DE', 'AT', 'CH', 'LI'];

function consentLangFor(uiLang) {
  const tag = String(uiLang || '').toLowerCase().replace(/_/g, '-');
  const parts = tag.split('-').filter(Boolean);
  const p = parts[0] || '';
  const rest = parts.slice(1);
  let code = p;
  if (p === 'zh') code = rest.some((x) => ['tw', 'hk', 'mo', 'hant'].includes(x)) ? 'zh-tw' : 'zh-cn';
  else if (p === 'pt') code = tag === 'pt-br' ? 'pt-br' : 'pt';
  else if (p === 'es') code = tag === 'es' || tag === 'es-es' ? 'es' : 'es-mx';
  else if (p === 'sr') code = 'sr-cyrl-cs';
  else if (p === 'ms') code = 'ms-my';
  return Object.prototype.hasOwnProperty.call(CONSENT_I18N, code) ? code : 'en';
}

function licenseLangFor(uiLang, country) {
  const lang = String(uiLang || '').toLowerCase();
  if (lang === 'de' || lang.startsWith('de-')) return 'de';
  return LICENSE_DE_COUNTRIES.includes(String(country || '').toUpperCase()) ? 'de' : 'en';
}

let licenseLang = licenseLangFor(navigator.language, '');
let licenseLangPicked = false;

function applyLocale(m) {
  const uiLang = typeof m.ui_lang === 'string' && m.ui_lang ? m.ui_lang : navigator.language;
  renderConsentLang(consentLangFor(uiLang));
  if (licenseLangPicked) return;
  const next = licenseLangFor(uiLang, typeof m.country === 'string' ? m.country : '');
  if (next !== licenseLang) {
    licenseLang = next;
    renderLicense(licenseLang);
  }
}

// =====================================================================
// Graphs screen
// =====================================================================

const HISTORY = 300; // one sample a second: five minutes
const ROW_KEYS = ['rx', 'tx', 'ping'];
const rings = { rx: new Float64Array(HISTORY), tx: new Float64Array(HISTORY), ping: new Float64Array(HISTORY) };
let ringHead = 0;
let ringLen = 0;

function pushSample(s) {
  rings.rx[ringHead] = num(s.last_rx) / 1000;
  rings.tx[ringHead] = num(s.last_tx) / 1000;
  rings.ping[ringHead] = num(s.last_ping);
  ringHead = (ringHead + 1) % HISTORY;
  ringLen = Math.min(HISTORY, ringLen + 1);
}

function ringAt(buf, i) {
  return buf[(ringHead - ringLen + HISTORY + i) % HISTORY];
}

const rowEls = {};
for (const k of ROW_KEYS) {
  const row = $(`[data-row="${k}"]`);
  rowEls[k] = {
    row,
    canvas: row ? $('[data-canvas]', row) : null,
    val: row ? $('[data-val]', row) : null,
    sub: row ? $('[data-sub]', row) : null,
  };
}

const CANDIDATE_FRESH_MS = 3000;

function makeSpan(cls, text) {
  const span = document.createElement('span');
  span.className = cls;
  span.textContent = text;
  return span;
}

function setSubParts(el, left, right, rightMuted) {
  if (!el) return;
  const r = makeSpan('sub__right' + (rightMuted ? ' muted' : ''), right);
  el.replaceChildren(makeSpan('sub__left', left), r);
  el.firstChild.title = left;
}

function setSub(dir, s) {
  const committedKbps = num(s['max_' + dir]);
  let left = fmtMbit(committedKbps) + ' Mbit/s';
  if (s['max_' + dir + '_ballpark'] === true) left = '(' + left + ')';
  left += ' · ' + formatAgo(s['max_' + dir + '_ts']);
  const candKbps = num(s[dir + '_cand']);
  const candTsMs = num(s[dir + '_cand_ts']);
  let right = '(—)';
  let fresh = false;
  if (candKbps !== 0) {
    right = '(' + fmtMbit(candKbps) + ') · ' + formatAgo(s[dir + '_cand_ts']);
    fresh = candTsMs > 0 && nowMs() - candTsMs < CANDIDATE_FRESH_MS;
  }
  setSubParts(rowEls[dir].sub, left, right, !fresh);
}

function setPingSub(s) {
  const left = fmtMs(s.last_ping) + ' ms · ' + formatAgo(s.last_ping_ts);
  const right = 'min RTT ' + fmtMs(s.min_rtt) + ' ms';
  setSubParts(rowEls.ping.sub, left, right, true);
}

function setVal(k, text) {
  if (rowEls[k].val) rowEls[k].val.textContent = text;
}

// ---- announcements ----

const PERIODIC_ANNOUNCE_MS = 4000;
const annMem = { share: null, maxRx: null, maxTx: null, periodicTs: 0, lineCal: null };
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
    announce('Download ' + fmtMbit(s.last_rx) + ', upload ' + fmtMbit(s.last_tx) +
      ' Mbit/s, ping ' + fmtMs(s.last_ping) + ' ms');
  }
}

// ---- one sample ----

function onTelemetry(s) {
  latest = s;
  pushSample(s);
  setVal('rx', fmtMbit(s.last_rx));
  setVal('tx', fmtMbit(s.last_tx));
  setVal('ping', fmtMs(s.last_ping));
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
  requestDraw();
  announceSample(s, share);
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

function renderShare(state, preview) {
  const btn = $('[data-shared]');
  if (!btn) return;
  const t = SHARE_TEXT[state] || SHARE_TEXT.none;
  btn.classList.toggle('is-wan', state === 'wan');
  btn.classList.toggle('is-lan', state === 'lan');
  btn.title = t.hint + (preview ? ' (preview)' : '');
  btn.setAttribute('aria-label', t.hint);
  const word = $('[data-shared-text]', btn);
  if (word) word.textContent = t.word;
}

function replayShare() {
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
  const pctEl = $('[data-calib-pct]', chip);
  if (pctEl) pctEl.textContent = pct + '%';
  const reasonEl = $('[data-calib-reason]', chip);
  if (reasonEl) reasonEl.textContent = reason;
  chip.classList.toggle('is-done', pct === 100);
  chip.style.setProperty('--calib-fill', pct + '%');
  chip.title = 'rx line calibration: ' + pct + '%' + (reason ? ' — ' + reason : '');
  chip.setAttribute('aria-label', 'Download calibration ' + pct + ' percent' + (reason ? ', ' + reason : ''));
}

// ---- log panel ----

const LOG_PANEL_LINES = 3;

function fillLogPanel(s) {
  const panel = $('[data-logpanel]');
  if (!panel || panel.hidden || !s) return;
  const tail = Array.isArray(s.log_tail) ? s.log_tail.filter((l) => typeof l === 'string') : [];
  panel.textContent = tail.slice(-LOG_PANEL_LINES).join('\n');
  panel.scrollTop = panel.scrollHeight;
}

// ---- calibration overlay ----

function updateLineCal(s) {
  const ov = $('[data-calov]');
  const running = s.line_cal_running === true;
  if (ov) {
    ov.hidden = !running;
    const bar = $('[data-calov-bar]', ov);
    if (bar && running) {
      const n = Math.max(1, Math.round(num(s.line_cal_steps)));
      const k = Math.min(n - 1, Math.max(0, Math.round(num(s.line_cal_step))));
      bar.max = n;
      bar.value = k + 0.5;
      bar.setAttribute('aria-valuetext', 'Step ' + (k + 1) + ' of ' + n);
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

function txThreePoint(s) {
  const btn = $('[data-tx3-btn]');
  const pop = $('[data-tx3-pop]');
  if (!btn || !pop) return;
  s = s || {};
  const a = lastAdapter || {};
  const rows = [];
  if (num(a.tx_hwm) > 0) rows.push(['sustained', a.tx_hwm, formatAgo(a.tx_hwm_ts)]);
  if (num(s.tx_slope) > 0) rows.push(['burst', s.tx_slope, formatAgo(s.tx_slope_ts)]);
  if (num(s.tx_slope_lo) > 0) rows.push(['floor', s.tx_slope_lo, Math.round(num(s.tx_slope_n)) + ' reads']);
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

function showLabelsPrompt() {
  labelsPrompt = true;
  if (!lastSetup) bus.send('query-setup');
  renderLabelsBanner();
}

function renderLabelsBanner() {
  const banner = $('[data-labels-banner]');
  if (!banner) return;
  const show = labelsPrompt && lineLabelsEmpty();
  if (!show) labelsPrompt = false;
  if (banner.hidden === !show) return;
  banner.hidden = !show;
  fitGraphsSoon();
}

function hideLabelsBanner() {
  labelsPrompt = false;
  renderLabelsBanner();
}

// Opens the setup screen's "Your line" section and focuses one of its fields.
function goToLineLabels(fieldKey) {
  if (config.screen !== 'setup') setScreen('setup');
  const section = $('[data-setup-sec="yourline"]');
  if (section && 'open' in section) section.open = true;
  requestAnimationFrame(() => {
    if (section) section.scrollIntoView({ block: 'start' });
    const field = $(`[data-setup="${fieldKey}"]`);
    if (field) field.focus();
  });
}

// ---- toggles ----

function applyGraphToggles() {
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

function applyShowLog() {
  const on = config.showLog === true;
  const panel = $('[data-logpanel]');
  const box = $('[data-show-log]');
  if (box) box.checked = on;
  if (!panel) return;
  panel.hidden = !on;
  if (on) fillLogPanel(latest);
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

function refreshColors() {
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

function resizeChart(k) {
  const c = rowEls[k].canvas;
  if (!c) return;
  charts[k] = Object.assign({ canvas: c }, sizeCanvas(c));
}

function resizeAllCanvases() {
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
  let scale = SCALE_FLOOR[k];
  for (let i = 0; i < n; i++) scale = Math.max(scale, ringAt(buf, i));
  if (k !== 'ping') scale = Math.max(scale, committedMbit(k));
  scale *= SCALE_HEADROOM;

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

let drawPending = false;
function requestDraw() {
  if (drawPending) return;
  drawPending = true;
  requestAnimationFrame(() => {
    drawPending = false;
    if (document.hidden || config.screen !== 'graphs') return;
    const g = isPlainObject(config.graphs) ? config.graphs : {};
    for (const k of ROW_KEYS) if (g[k] !== false) drawRow(k);
  });
}

// ---- passive-burst pulse ----

const PULSE_PASS_MS = 2000;
const PULSE_MIN_FRAME_MS = 50; // at most 20 drawn frames a second
const PULSE_BAR_THICKNESS = [8, 4, 2, 1]; // in line widths, top of the stack first
const REDUCED_MOTION = window.matchMedia('(prefers-reduced-motion: reduce)').matches;

const pulse = {
  rx: { canvas: null, ctx: null, w: 0, h: 0, running: false, startMs: 0, lastDrawMs: 0 },
  tx: { canvas: null, ctx: null, w: 0, h: 0, running: false, startMs: 0, lastDrawMs: 0 },
};

function preparePulses() {
  for (const dir of ['rx', 'tx']) {
    const row = rowEls[dir].row;
    pulse[dir].canvas = row ? $('[data-pulse]', row) : null;
    resizePulse(dir);
  }
}

function resizePulse(dir) {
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

function updatePulse(_s) {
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

// =====================================================================
// Window geometry: zoom with the width, fit the height, drag, grips
// =====================================================================

const FONT_WIDTH_DIVISOR = 27; // 380 px wide reads as a 14 px root font
const FONT_MIN_PX = 9;
const THIN_LINE_BELOW_FONT_PX = 12;
const FRAME_EXTRA_PX = 12; // container padding and panel border, both sides
const RESIZE_ANCHOR = { e: 'bl', w: 'br', s: 'tl', n: 'bl', se: 'tl', sw: 'tr', ne: 'bl', nw: 'br' };

function fontForWidth(w) {
  return Math.max(FONT_MIN_PX, w / FONT_WIDTH_DIVISOR);
}

function setRootFont(px, lineW) {
  const root = document.documentElement;
  root.style.fontSize = px.toFixed(2) + 'px';
  root.style.setProperty('--line-w', lineW + 'px');
}

function applyFontForWidth(w) {
  const px = fontForWidth(w);
  setRootFont(px, px < THIN_LINE_BELOW_FONT_PX ? 1 : 2);
}

function applyPanelFont() {
  setRootFont(PANEL_FONT_PX, 2);
}

function applyFont() {
  if (isPanelLayout()) applyPanelFont();
  else applyFontForWidth(window.innerWidth);
}

function graphsContentHeight() {
  const bar = $('.titlebar');
  const screen = $('[data-screen="graphs"]');
  const block = $('[data-graphs]');
  if (!bar || !screen || !block) return 0;
  const cs = getComputedStyle(screen);
  const h = bar.getBoundingClientRect().height + parseFloat(cs.paddingTop) +
    parseFloat(cs.paddingBottom) + block.getBoundingClientRect().height + FRAME_EXTRA_PX;
  return Math.ceil(h);
}

function fitGraphsWindow(width, anchor = 'br') {
  if (isPanelLayout()) return;
  if (!hostMode) {
    applyFont();
    resizeAllCanvases();
    return;
  }
  const w = Math.max(MIN_W, Math.round(Number.isFinite(width) ? width : window.innerWidth));
  applyFontForWidth(w);
  resizeAllCanvases();
  const h = graphsContentHeight();
  geom.graphs = { w, h };
  bus.send('set-window', { w, h, anchor, group: 'graphs' });
}

function fitGraphsSoon() {
  if (!hostMode || isPanelLayout()) return;
  const fit = () => {
    if (isPanelLayout()) return;
    fitGraphsWindow(geom.graphs ? geom.graphs.w : window.innerWidth, 'tl');
  };
  requestAnimationFrame(fit);
  if (document.fonts && document.fonts.ready) {
    document.fonts.ready.then(() => requestAnimationFrame(fit));
  }
}

function setPanelWindow(width, height, anchor = 'br') {
  if (!hostMode) {
    resizeAllCanvases();
    return;
  }
  const w = Math.max(MIN_W, Math.round(width));
  const h = Math.max(MIN_H, Math.round(height));
  geom.panel = { w, h };
  bus.send('set-window', { w, h, anchor, group: 'panel' });
}

let refitFrame = 0;
function onGraphsBlockResized() {
  // Before the configuration arrives the toggles and log panel are not settled yet.
  if (!hostMode || !configApplied || config.screen !== 'graphs' || isPanelLayout()) return;
  cancelAnimationFrame(refitFrame);
  refitFrame = requestAnimationFrame(() => {
    refitFrame = 0;
    if (geom.graphs && Math.abs(window.innerWidth - geom.graphs.w) > 2) return;
    if (Math.abs(graphsContentHeight() - window.innerHeight) > 1) {
      fitGraphsWindow(geom.graphs ? geom.graphs.w : window.innerWidth, 'tl');
    }
  });
}

function onDragPointerDown(ev) {
  if (ev.button !== 0) return;
  bus.send('drag-start', { x: ev.screenX, y: ev.screenY });
}

function onGripPointerDown(ev) {
  if (ev.button !== 0) return;
  ev.preventDefault();
  const grip = ev.currentTarget;
  const dir = grip.getAttribute('data-resize');
  const anchor = RESIZE_ANCHOR[dir];
  if (!anchor) return;
  try {
    grip.setPointerCapture(ev.pointerId);
  } catch (_) {
    // capture refused: the gesture still follows the pointer while over the grip
  }
  const x0 = ev.screenX;
  const y0 = ev.screenY;
  const w0 = window.innerWidth;
  const h0 = window.innerHeight;
  const panel = isPanelLayout();
  const ratio = w0 / Math.max(1, h0);
  const onMove = (e) => {
    const dx = e.screenX - x0;
    const dy = e.screenY - y0;
    if (panel) {
      if (dir.length === 1) {
        let w = w0;
        let h = h0;
        if (dir === 'e') w = w0 + dx;
        else if (dir === 'w') w = w0 - dx;
        else if (dir === 's') h = h0 + dy;
        else h = h0 - dy;
        setPanelWindow(w, h, anchor);
      } else {
        const w = dir.includes('e') ? w0 + dx : w0 - dx;
        setPanelWindow(w, Math.round(w / ratio), anchor);
      }
      return;
    }
    let w = w0;
    if (dir.includes('e')) w = w0 + dx;
    else if (dir.includes('w')) w = w0 - dx;
    else if (dir === 's') w = w0 + dy * ratio;
    else if (dir === 'n') w = w0 - dy * ratio;
    fitGraphsWindow(w, anchor);
  };
  const end = () => {
    try {
      grip.releasePointerCapture(ev.pointerId);
    } catch (_) {
      // already released
    }
    grip.removeEventListener('pointermove', onMove);
    grip.removeEventListener('pointerup', end);
    grip.removeEventListener('pointercancel', end);
    grip.removeEventListener('lostpointercapture', end);
  };
  grip.addEventListener('pointermove', onMove);
  grip.addEventListener('pointerup', end);
  grip.addEventListener('pointercancel', end);
  grip.addEventListener('lostpointercapture', end);
}

// =====================================================================
// Browser preview estimator
// =====================================================================
//
// Plays the host's side when no host answers (a plain browser, or frozen
// mode): answers requests and pushes a once-a-second "telemetry" stream of
// one plausible line, in the host's message shapes. It decides nothing: the
// burst availability is a fixed demo outcome. Exposed as window.__teqoBus so
// scripts can drive states the demo cycle does not reach.

const MOCK_SEED = 0x9e3779b9;
const MOCK_TICK_MS = 1000;
const MOCK_RX_LINE_KBPS = 335000;
const MOCK_TX_LINE_KBPS = 165000;
const MOCK_START_FRACTION = 0.95; // the preview starts from a ballpark a little under the line
const MOCK_ACTIVE_BURST_MS = 2500;
const MOCK_PASSIVE_CYCLE_MS = 16000;
const MOCK_PASSIVE_WARMUP_MS = 1500;
const MOCK_SHARE_PHASE_MS = 8000;
const MOCK_PING_EVERY_TICKS = 10;
const MOCK_CAL_STEPS = 5;
const MOCK_TRACE_MAX = 1000;
const MOCK_DC_STEP_MS = 700;
const MOCK_RX_BURST_MAX_KBPS = 340983;
const MOCK_REPORT_PATH = '~/.config/teqo_ledrix/deepcal_report.json';

const SETUP_DEFAULTS = {
  trigger_mbit: 8,
  hwm: false,
  auto_rx_burst_min: 240,
  auto_tx_burst_min: 120,
  fine_onset: false,
  shared_derate: false,
  max_udp_hops: 2,
  share_idle_secs: 10,
  ping_active_secs: 20,
  flood_host: '192.0.2.1',
  backoff_max_secs: 300,
  backoff_quiet_secs: 8,
  upnp: true,
  lan_veto: true,
  lan_ignore_list: '',
  lan_veto_list: '',
  lan_veto_neighbour: true,
  rx_sat_guard: true,
  background_cal: true,
  metered_large: false,
  wifi_drain_guard: true,
  wifi_signal_gate: true,
  etw_elevate: true,
  lan_ignore_below_rx_kbit: 0,
  lan_ignore_below_tx_kbit: 0,
  line_isp: '',
  line_tech: '',
  line_src: '',
  line_month: '',
  line_down_mbit: 0,
  line_up_mbit: 0,
};

const DC_STAGES = [
  { id: 'preflight', name: 'preflight', result: 'ok: adapter up, gateway answers, budget 25.0MB' },
  { id: 'env', name: 'env probes', result: 'ok: wired, link 2500 Mbit/s, no shaper' },
  { id: 'tau', name: 'tau+batchgap', result: 'tau=55us batchgap=0.12ms' },
  { id: 'dprtt', name: 'ttl+dp-rtt', result: 'hop2 100.127.0.1 rtt=3.9ms dp=0.4ms' },
  { id: 'nicfp', name: 'fingerprint v2', result: 'law=per_packet conf=0.92' },
  { id: 'burstpass', name: 'burst tolerance', result: 'passed 64 pkt x 1472B' },
  { id: 'tx_cbs', name: 'tx cbs knee', result: 'knee=40960B' },
  { id: 'tx_ramp', name: 'paced offer ramp', result: 'plateau=158.2 Mbit/s at 6/8 steps' },
  { id: 'rx_cbs', name: 'rx tolerance bound', result: 'bound>=45056B' },
  { id: 'tx_ball', name: 'tx ballparks', result: 'ballpark=160.4 Mbit/s n=3' },
  { id: 'tx_timeline', name: 'tx marker timeline', result: 'markers 24/24 answered, slope=157.9 Mbit/s' },
  { id: 'uburst', name: 'micro-burst tracker', result: 'no micro-bursts over 2.0ms' },
  { id: 'echoslope', name: 'echo ladder fit', result: 'fit r2=0.97 rate=331.5 Mbit/s' },
  { id: 'organic', name: 'organic window', label: 'organic window — optionally start a download now', result: 'organic peak rx=318.0 Mbit/s' },
  { id: 'arming', name: 'arming summary', skip: 'not yet implemented' },
];

function mulberry32(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function mbitText(rateKbps) {
  return (rateKbps / 1000).toFixed(1) + ' Mbit/s';
}

function copyTextInPage(text) {
  const fallback = () => {
    const ta = document.createElement('textarea');
    ta.value = text;
    ta.setAttribute('readonly', '');
    ta.style.position = 'fixed';
    ta.style.top = '0';
    ta.style.left = '0';
    ta.style.opacity = '0';
    document.body.appendChild(ta);
    ta.select();
    try {
      document.execCommand('copy');
    } catch (_) {
      // nothing more to try
    }
    ta.remove();
  };
  try {
    if (navigator.clipboard && navigator.clipboard.writeText) {
      return navigator.clipboard.writeText(text).catch(fallback);
    }
  } catch (_) {
    // fall through
  }
  fallback();
  return Promise.resolve();
}

function createMockBus() {
  const rand = mulberry32(MOCK_SEED);
  const t0 = nowMs();
  const handlers = [];
  const st = {
    lastRx: 0,
    lastTx: 0,
    minRtt: 4,
    minRttTs: t0,
    lastPing: 11,
    lastPingTs: t0,
    pingTicks: 0,
    maxRx: MOCK_RX_LINE_KBPS * MOCK_START_FRACTION,
    maxRxTs: t0,
    rxCand: MOCK_RX_LINE_KBPS * MOCK_START_FRACTION,
    rxCandTs: t0,
    maxTx: MOCK_TX_LINE_KBPS * MOCK_START_FRACTION,
    maxTxTs: t0,
    txCand: MOCK_TX_LINE_KBPS * MOCK_START_FRACTION,
    txCandTs: t0,
    rxActiveUntil: 0,
    txActiveUntil: 0,
    wasRx: false,
    wasTx: false,
    rxCommitted: false,
    calTicks: 0,
    setup: Object.assign({}, SETUP_DEFAULTS),
    caps: { etw_tier: 'off', etw_reason: 'not_in_group', flow_source: 'counters', can_grant: true },
    dc: null,
    dcStep: 0,
    dcTimer: 0,
    trace: [],
    lastTick: null, // flags of the last tick, for pushTelemetry's base
  };
  let tickTimer = 0;

  function emit(m) {
    for (const h of handlers) h(m);
  }

  function trace(text) {
    const secs = ((nowMs() - t0) / 1000).toFixed(1).padStart(6);
    const line = '[' + secs + '] ' + text;
    st.trace.push(line);
    if (st.trace.length > MOCK_TRACE_MAX) st.trace.splice(0, st.trace.length - MOCK_TRACE_MAX);
    emit({ type: 'trace-append', line });
  }

  function runningMeas(now) {
    if (st.calTicks < MOCK_CAL_STEPS) return 'startup_cal';
    if (now < st.rxActiveUntil) return 'rx_burst';
    if (now < st.txActiveUntil) return 'tx_burst';
    if (st.dc && st.dc.running) return 'deepcal';
    return '';
  }

  function burstDemo() {
    const rxOk = st.maxTx > 0;
    return {
      rx_burst_avail: rxOk,
      rx_burst_block: rxOk ? '' : 'no_tx',
      rx_burst_max: MOCK_RX_BURST_MAX_KBPS,
    };
  }

  function pressDemo(meas) {
    if (meas) {
      return { rx_burst_avail: false, rx_burst_block: 'active', tx_burst_avail: false, tx_burst_block: 'active', active_meas: meas };
    }
    return { tx_burst_avail: true, tx_burst_block: '', active_meas: '' };
  }

  function lineCalFields() {
    const running = st.calTicks < MOCK_CAL_STEPS;
    return { line_cal_running: running, line_cal_step: running ? st.calTicks : 0, line_cal_steps: running ? MOCK_CAL_STEPS : 0 };
  }

  function baseSample(now) {
    return {
      type: 'telemetry',
      timestamp: now,
      last_rx: st.lastRx,
      last_tx: st.lastTx,
      last_ping: st.lastPing,
      last_ping_ts: st.lastPingTs,
      min_rtt: st.minRtt,
      min_rtt_ts: st.minRttTs,
      max_rx: st.maxRx,
      max_rx_ts: st.maxRxTs,
      max_tx: st.maxTx,
      max_tx_ts: st.maxTxTs,
      rx_cand: st.rxCand,
      rx_cand_ts: st.rxCandTs,
      tx_cand: st.txCand,
      tx_cand_ts: st.txCandTs,
      tx_slope: 158000,
      tx_slope_ts: now - 4000,
      tx_slope_lo: 148000,
      tx_slope_n: 9,
      max_rx_ballpark: !st.rxCommitted,
      max_tx_ballpark: false,
      log_tail: st.trace.slice(-3),
      deepcal: st.dc ? Object.assign({}, st.dc) : null,
    };
  }

  function calibFields() {
    return st.rxCommitted
      ? { calib_rx_pct: 100, calib_rx_reason: 'measured rx line committed' }
      : { calib_rx_pct: 40, calib_rx_reason: '1/3 onset epochs' };
  }

  const QUIET_FLAGS = {
    shared: false, lan_shared: false, housemate_shared: false,
    rx_burst: false, tx_burst: false, rx_active_burst: false, tx_active_burst: false,
  };

  function tick() {
    const now = nowMs();
    const rxA = now < st.rxActiveUntil;
    const txA = now < st.txActiveUntil;
    const el = now - t0;
    const w = el % MOCK_PASSIVE_CYCLE_MS;
    const rxP = el > MOCK_PASSIVE_WARMUP_MS && w >= 2000 && w < 5000;
    const txP = el > MOCK_PASSIVE_WARMUP_MS && w >= 9000 && w < 12000;
    const rxHot = rxA || rxP;
    const txHot = txA || txP;

    const rxTarget = rxHot ? MOCK_RX_LINE_KBPS : 1500 + 6000 * rand();
    const txTarget = txHot ? MOCK_TX_LINE_KBPS : 800 + 3000 * rand();
    st.lastRx = Math.max(0, 0.6 * st.lastRx + 0.4 * rxTarget + (rand() - 0.5) * 2 * (rxHot ? 8000 : 600));
    st.lastTx = Math.max(0, 0.6 * st.lastTx + 0.4 * txTarget + (rand() - 0.5) * 2 * (txHot ? 4000 : 300));

    if (rxHot && st.lastRx >= st.rxCand) {
      st.rxCand = st.lastRx;
      st.rxCandTs = now;
    } else if (rxHot) {
      st.rxCandTs = now;
    }
    if (txHot && st.lastTx >= st.txCand) {
      st.txCand = st.lastTx;
      st.txCandTs = now;
    } else if (txHot) {
      st.txCandTs = now;
    }
    if (st.wasRx && !rxHot) {
      st.maxRx = st.rxCand;
      st.maxRxTs = now;
      st.rxCommitted = true;
      trace('committed rx line = ' + mbitText(st.maxRx));
    }
    if (st.wasTx && !txHot) {
      st.maxTx = st.txCand;
      st.maxTxTs = now;
      trace('committed tx line = ' + mbitText(st.maxTx));
    }
    st.wasRx = rxHot;
    st.wasTx = txHot;

    const phase = Math.floor(el / MOCK_SHARE_PHASE_MS) % 3;
    const shared = phase === 1 || phase === 2;
    const lanShared = phase === 2;

    const pingCand = 11 + (rand() - 0.5) * 2.4 + (txHot ? 6 : 0) + (phase === 1 ? 9 : 0);
    if (st.pingTicks % MOCK_PING_EVERY_TICKS === 0 || rxHot || txHot) {
      st.lastPing = pingCand;
      st.lastPingTs = now;
      if (pingCand < st.minRtt) {
        st.minRtt = pingCand;
        st.minRttTs = now;
      }
    }
    st.pingTicks += 1;

    const meas = runningMeas(now);
    const s = Object.assign(baseSample(now), calibFields(), {
      shared,
      lan_shared: lanShared,
      housemate_shared: phase === 1,
      rx_burst: rxP,
      tx_burst: txP,
      rx_active_burst: rxA,
      tx_active_burst: txA,
    }, burstDemo(), pressDemo(meas), lineCalFields());
    emit(s);
    st.calTicks += 1;
  }

  function adapterInfo(patch) {
    const now = t0;
    const a = {
      type: 'adapter-info',
      name: 'Intel(R) Ethernet Controller I225-V',
      interface: 'Ethernet',
      gateway: '192.168.1.1',
      gateway_mac: 'a0:b1:c2:d3:e4:f5',
      te_ttl: 2,
      rate_bucket: '48',
      tau_us: 55,
      pkt_counters: 'live',
      regime_rx: 'quantum_serialized',
      regime_rx_reason: 'ok',
      regime_tx: 'unknown',
      regime_tx_reason: 'too_few_byte_ticks',
      icmp_hop: 2,
      icmp_ip: '100.127.0.1',
      icmp_idle_ms: 11,
      teqo_present: true,
      teqo_service: true,
      teqo_version: '2.4.1',
      teqo_build: '318',
      teqo_shape: 0,
      teqo_detail: '',
      rx_hwm: 335000,
      rx_hwm_ts: now - 3 * 86400000,
      tx_hwm: 165000,
      tx_hwm_ts: now - 5 * 3600000,
      rx_peak: 400000,
      rx_peak_method: 'onset',
      rx_knee_lo_b: 45056,
      rx_knee_hi_b: 2252800,
      tx_peak: 940000,
      tx_peak_method: 'bound',
      tx_knee_b: 40960,
    };
    if (isPlainObject(patch)) Object.assign(a, patch, { type: 'adapter-info' });
    emit(a);
  }

  function deepCalSample() {
    const now = nowMs();
    const meas = st.dc && st.dc.running ? 'deepcal' : runningMeas(now);
    emit(Object.assign(baseSample(now), QUIET_FLAGS, burstDemo(), pressDemo(meas), lineCalFields()));
  }

  function deepCalStep() {
    const k = st.dcStep;
    if (k < DC_STAGES.length) {
      const stage = DC_STAGES[k];
      st.dc = {
        running: true,
        stage: k,
        stages: DC_STAGES.length,
        label: k + '/' + DC_STAGES.length + ' ' + (stage.label || stage.name),
        report: null,
      };
      trace('[deepcal] ' + stage.id + ': ' + (stage.skip ? 'SKIPPED (' + stage.skip + ')' : stage.result));
      trace('[deepcal] ' + stage.id + ': cost tx=' + (30000 + 45000 * k) + 'B rx=' + (12000 + 15000 * k) + 'B elapsed=0.7s');
      deepCalSample();
      st.dcStep = k + 1;
      return;
    }
    clearInterval(st.dcTimer);
    st.dcTimer = 0;
    trace('[deepcal] done: report=' + MOCK_REPORT_PATH + ' total tx=2.1MB rx=1.4MB elapsed=10s');
    st.dc = { running: false, stage: 0, stages: DC_STAGES.length, label: '', report: MOCK_REPORT_PATH };
    deepCalSample();
  }

  function startDeepCal() {
    if (st.dcTimer) return;
    trace('[deepcal] start: v1 budget=25.0MB est=2-4min stages=' + DC_STAGES.length);
    st.dcStep = 0;
    st.dcTimer = setInterval(deepCalStep, MOCK_DC_STEP_MS);
    deepCalStep();
  }

  function send(type, payload) {
    const p = isPlainObject(payload) ? payload : {};
    const now = nowMs();
    switch (type) {
      case 'rx-burst':
        st.rxActiveUntil = now + MOCK_ACTIVE_BURST_MS;
        trace('rx burst: armed UDP flood + TTL-2 probe');
        break;
      case 'tx-burst':
        st.txActiveUntil = now + MOCK_ACTIVE_BURST_MS;
        trace('tx burst: armed UDP flood + TTL-2 probe');
        break;
      case 'deep-cal':
        startDeepCal();
        break;
      case 'query-adapter':
        adapterInfo(null);
        break;
      case 'query-setup':
        emit({
          type: 'setup',
          version: { name: '0.9', build: 100 },
          setup: Object.assign({}, st.setup),
          caps: Object.assign({}, st.caps),
        });
        break;
      case 'set-setup':
        if (isPlainObject(p.setup)) {
          for (const [k, v] of Object.entries(p.setup)) if (k !== '__proto__') st.setup[k] = v;
        }
        trace('setup updated: trigger=' + st.setup.trigger_mbit + 'mbit hwm=' + (st.setup.hwm ? 1 : 0));
        break;
      case 'elevate-request':
        if (p.on !== false) {
          st.caps.etw_tier = 'pending';
          st.caps.etw_reason = 'needs_sign_in';
          trace('elevate: added to teqo-capture — active after the next sign-in');
        } else {
          st.caps.etw_tier = 'off';
          st.caps.etw_reason = 'not_consented';
          st.caps.flow_source = 'counters';
          trace('elevate: removed from teqo-capture');
        }
        emit({ type: 'caps', caps: Object.assign({}, st.caps) });
        break;
      case 'read-trace':
        emit({ type: 'trace', lines: st.trace.slice(-MOCK_TRACE_MAX) });
        break;
      case 'copy-trace': {
        const lines = st.trace.slice();
        const scope = p.scope === 'today' ? 'today' : 'all';
        copyTextInPage(lines.join('\n')).then(() => emit({ type: 'trace-copied', scope, lines: lines.length }));
        break;
      }
      case 'clear-all':
        st.maxRx = 0;
        st.maxTx = 0;
        trace('user cleared the data: historical line settings reset (trace kept)');
        break;
      case 'clear-trace':
        st.trace = [];
        break;
      default:
        break; // window, consent, preference and group messages have no effect here
    }
  }

  const api = {
    send,
    on(handler) {
      if (typeof handler === 'function') handlers.push(handler);
    },
    startTick() {
      if (!tickTimer) tickTimer = setInterval(tick, MOCK_TICK_MS);
    },
    frozenFill(n) {
      for (let i = 0; i < n; i++) tick();
    },
    pushAdapter(patch) {
      adapterInfo(patch);
    },
    push(msg) {
      emit(msg);
    },
    pushCaps(patch) {
      if (isPlainObject(patch)) Object.assign(st.caps, patch);
      emit({ type: 'caps', caps: Object.assign({}, st.caps) });
    },
    pushTelemetry(patch) {
      const now = nowMs();
      const s = Object.assign(baseSample(now), calibFields(), QUIET_FLAGS, burstDemo(), pressDemo(''), lineCalFields());
      if (isPlainObject(patch)) Object.assign(s, patch);
      s.type = 'telemetry';
      emit(s);
    },
  };

  trace('startup: ballpark rx=' + mbitText(st.maxRx) + ' tx=' + mbitText(st.maxTx) + ' (committed)');
  return api;
}

// =====================================================================
// Listeners and boot
// =====================================================================

function attachListeners() {
  const themeBtn = $('[data-theme-cycle]');
  if (themeBtn) themeBtn.addEventListener('click', cycleTheme);

  const sw = $('[data-cmd="toggle-screen"]');
  if (sw) sw.addEventListener('click', () => setScreen(config.screen === 'setup' ? 'graphs' : 'setup'));

  const close = $('[data-cmd="close"]');
  if (close) close.addEventListener('click', () => bus.send('minimize'));
  attachTraceListeners();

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
  }
  document.addEventListener('visibilitychange', () => {
    if (!document.hidden) requestDraw();
  });
}

function boot() {
  preparePulses();
  resizeAllCanvases();
  applyFont();
  refreshColors();

  const usePreview = !inHost || FROZEN;
  let preview = null;
  if (usePreview) {
    preview = createMockBus();
    bus = preview;
    window.__teqoBus = preview;
  } else {
    bus = makeHostBus();
  }
  bus.on(onMessage);
  bus.send('ui-ready');

  observeSizes();
  requestDraw();

  if (usePreview) {
    loadStoredConfig();
    if (FROZEN) preview.frozenFill(frozenTickCount());
    else preview.startTick();
    applyConfigOnce();
  }
}

attachListeners();
fillUsageDisclosures();
renderConsentLang(consentLangFor(navigator.language));
renderLicense(licenseLang);
boot();
