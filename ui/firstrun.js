// The first-run dialog, the licence viewer, the usage-data disclosure and the
// languages they show in.

import { $, $$, isPlainObject } from './page.js';
import { config, saveConfig } from './prefs.js';
import { appBuild, bus } from './bus.js';
import { applyPrefForm, lastSetup, renderLabelsAttention } from './setup.js';
import { setScreen, switchGroup } from './screens.js';
import { applyPanelFont } from './geometry.js';
import { SENDERS_TABLE } from './senders.js';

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

export function isFirstRunVisible() {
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

export function renderConsentLang(code) {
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

export function renderLicense(lang) {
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

export function fillUsageDisclosures() {
  const tpl = document.getElementById('usage-data-tpl');
  if (!tpl) return;
  for (const body of $$('[data-usage-data-body]')) body.replaceChildren(tpl.content.cloneNode(true));
}

// The table of what the program sends (senders.js, a Markdown table and its
// notes) as an HTML table followed by the notes as one paragraph.
export function fillSendersTables() {
  for (const box of $$('[data-senders]')) {
    if (box.firstChild) continue;
    const table = document.createElement('table');
    const notes = [];
    let head = true;
    for (const line of SENDERS_TABLE.split('\n')) {
      const text = line.trim();
      if (!text.startsWith('|')) {
        if (text) notes.push(text);
        continue;
      }
      const cells = text.slice(1, -1).split('|').map((c) => c.trim());
      if (cells.every((c) => /^-+$/.test(c))) continue;
      const tr = document.createElement('tr');
      for (const c of cells) {
        const cell = document.createElement(head ? 'th' : 'td');
        if (head) cell.scope = 'col';
        cell.textContent = c;
        tr.append(cell);
      }
      if (head) table.createTHead().append(tr);
      else (table.tBodies[0] || table.createTBody()).append(tr);
      head = false;
    }
    const note = document.createElement('p');
    note.textContent = notes.join(' ');
    box.replaceChildren(table, note);
  }
}

// The dialog opens at its top: the heading and the warning about metered
// connections are read first. Focusing the checkbox must not scroll it away,
// nor may the window growing into the panel size a frame later.
function scrollDialogToTop(dlg) {
  const body = $('.modal__body', dlg);
  if (!body) return;
  body.scrollTop = 0;
  requestAnimationFrame(() => {
    body.scrollTop = 0;
  });
}

// The host grows the window to the panel size and moves it some time after the
// dialog opened (about a second on a slow start), and WebKitGTK then scrolls
// the focused checkbox into view. Until the user acts in the dialog, each resize
// takes it back to its top and a scroll that no input caused is undone; the pin
// lets go this long after the dialog opened or the window last changed size.
const OB_PIN_SETTLE_MS = 5000;
let obPinned = false;
let obPinTimer = 0;

function pinDialogTop() {
  obPinned = true;
  clearTimeout(obPinTimer);
  obPinTimer = setTimeout(unpinDialogTop, OB_PIN_SETTLE_MS);
}

function unpinDialogTop() {
  obPinned = false;
  clearTimeout(obPinTimer);
  obPinTimer = 0;
}

function attachDialogTopPin() {
  const dlg = $('[data-onboarding]');
  const body = dlg && $('.modal__body', dlg);
  if (!body) return;
  window.addEventListener('resize', () => {
    if (!obOpen || !obPinned) return;
    pinDialogTop();
    scrollDialogToTop(dlg);
  });
  body.addEventListener('scroll', () => {
    if (obOpen && obPinned && body.scrollTop !== 0) body.scrollTop = 0;
  });
  for (const type of ['wheel', 'pointerdown', 'keydown', 'touchstart']) {
    dlg.addEventListener(type, unpinDialogTop, { capture: true, passive: true });
  }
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

export function showOnboarding(show) {
  const dlg = $('[data-onboarding]');
  if (!dlg) return;
  if (show) {
    if (!obOpen) obReturnFocus = document.activeElement;
    const c = consentRecord();
    const accept = $('[data-accept-license]', dlg);
    const share = $('[data-accept-telemetry]', dlg);
    if (accept) accept.checked = c.licenseAccepted === true;
    if (share) share.checked = c.dumpUpload === true;
    // Accepting writes the login start entry when that setting is on: say so.
    const autostart = $('[data-ob-autostart]', dlg);
    if (autostart) autostart.hidden = config.startAtLogin === false;
    updateAcceptButton();
    fillSendersTables();
    dlg.hidden = false;
    obOpen = true;
    applyPanelFont();
    switchGroup('panel', ONBOARD_W, ONBOARD_H);
    if (!obKeyListener) {
      obKeyListener = (ev) => trapTab(ev, dlg);
      document.addEventListener('keydown', obKeyListener, true);
    }
    if (accept) accept.focus({ preventScroll: true });
    scrollDialogToTop(dlg);
    pinDialogTop();
    return;
  }
  if (!obOpen) return;
  unpinDialogTop();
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
  applyPrefForm();
  if (sharing && !lastSetup) bus.send('query-setup');
  renderLabelsAttention(config.screen);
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

export function attachFirstRunListeners() {
  attachDialogTopPin();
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

export function consentLangFor(uiLang) {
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

export let licenseLang = licenseLangFor(navigator.language, '');
let licenseLangPicked = false;

export function applyLocale(m) {
  const uiLang = typeof m.ui_lang === 'string' && m.ui_lang ? m.ui_lang : navigator.language;
  renderConsentLang(consentLangFor(uiLang));
  if (licenseLangPicked) return;
  const next = licenseLangFor(uiLang, typeof m.country === 'string' ? m.country : '');
  if (next !== licenseLang) {
    licenseLang = next;
    renderLicense(licenseLang);
  }
}
