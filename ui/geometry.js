// Window geometry: the page zooms with the window width, fits the window height
// to the graphs, and drives the host window's drag and resize grips.

import { $, hostMode } from './page.js';
import { config, geom } from './prefs.js';
import { bus, configApplied } from './bus.js';
import { resizeAllCanvases } from './charts.js';

export const MIN_W = 240;
export const MIN_H = 200;
export const PANEL_FONT_PX = 15;

// The panel layout (fixed font, free size) holds while the setup screen is
// current or the first-run dialog lies over the page; otherwise the widget
// zooms with its width and fits its height to the graphs.
export function isPanelLayout() {
  if (config.screen === 'setup') return true;
  const dialog = $('[data-onboarding]');
  return !!dialog && !dialog.hidden;
}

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

export function applyPanelFont() {
  setRootFont(PANEL_FONT_PX, 2);
}

export function applyFont() {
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

export function fitGraphsSoon() {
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
export function onGraphsBlockResized() {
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

export function onDragPointerDown(ev) {
  if (ev.button !== 0) return;
  bus.send('drag-start', { x: ev.screenX, y: ev.screenY });
}

export function onGripPointerDown(ev) {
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
