// The trace view's model (the view lives on the setup screen): the backlog, the
// appended lines, the copy buttons' outcome and the clear command.

import { $ } from './page.js';
import { config } from './prefs.js';
import { bus } from './bus.js';

const TRACE_MAX = 1000;
let traceLines = [];
function renderTrace() {
  const box = $('[data-trace]');
  if (!box) return;
  const atBottom = box.scrollTop + box.clientHeight >= box.scrollHeight - 4;
  box.textContent = traceLines.join('\n');
  if (atBottom) box.scrollTop = box.scrollHeight;
}
export function fillTrace(lines) {
  traceLines = (Array.isArray(lines) ? lines : []).filter((l) => typeof l === 'string').slice(-TRACE_MAX);
  renderTrace();
}
export function appendTrace(chunk) {
  if (config.screen !== 'setup' || !$('[data-trace]')) return;
  traceLines = traceLines.concat(String(chunk).split(/\r?\n/)).slice(-TRACE_MAX);
  renderTrace();
}

// How long a copy button shows its outcome before its label returns.
const TRACE_FLASH_MS = 1200;
const traceFlash = new Map(); // button -> { timer, label }
export function flashTraceBtn(scope, lines) {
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
export function attachTraceListeners() {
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
