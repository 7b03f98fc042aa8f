// Page-wide values: the query switches (frozen demonstration, developer dock),
// whether a desktop host drives the page, the page clock, and the small DOM and
// message helpers every other module uses. Imports nothing.

const QUERY = new URLSearchParams(window.location.search);
export const FROZEN = QUERY.has('frozen');
const FROZEN_CLOCK_MS = 1718700000000; // the demonstration's fixed wall clock
const FROZEN_TICKS_DEFAULT = 240; // four minutes of samples: the charts look lived-in
const FROZEN_TICKS_MAX = 86400; // a day of ticks; more only costs start-up time
export const DEV = QUERY.has('dev');
export const inHost = !!(window.chrome && window.chrome.webview);
// Window messages matter only when a real host answers.
export const hostMode = inHost && !FROZEN;

export function frozenTickCount() {
  const n = Math.floor(Number(QUERY.get('frozen')));
  if (!Number.isFinite(n) || n <= 0) return FROZEN_TICKS_DEFAULT;
  return Math.min(n, FROZEN_TICKS_MAX);
}

export function nowMs() {
  return FROZEN ? FROZEN_CLOCK_MS : Date.now();
}

export const $ = (sel, root = document) => root.querySelector(sel);
export const $$ = (sel, root = document) => Array.from(root.querySelectorAll(sel));

export function isPlainObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

// A number from a message: null, NaN, strings and missing keys read as 0.
export function num(v) {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}

// Writes only what changed: an unchanged text or attribute costs the page no
// style, layout or repaint (most of a sample's figures stay the same second to
// second).
export function setText(el, text) {
  if (el && el.textContent !== text) el.textContent = text;
}
export function setAttr(el, name, value) {
  if (el && el.getAttribute(name) !== value) el.setAttribute(name, value);
}
export function setTitle(el, text) {
  if (el && el.title !== text) el.title = text;
}
