// The Deep Calibration control of the setup screen's "Line" section: the button
// follows the estimator's active measurement from each sample, a press is sent
// once and shows progress until the host reports the run, and the finished
// run's report path is shown until the user leaves the setup screen.

import { $, setAttr, setText, setTitle } from './page.js';
import { bus } from './bus.js';
import { activeMeasReason, latestSample } from './bursts.js';

const CONFIRM_TIMEOUT_MS = 5000;
const STARTING_TEXT = 'starting\u2026';

const dc = {
  pending: false,     // pressed, not yet confirmed by a sample
  timer: null,
  wasRunning: false,  // the last resolved running state
  report: '',         // the finished run's report path to show; empty for none
  block: null,        // the latest sample's deep calibration block
};

function running() {
  return dc.pending || !!(dc.block && dc.block.running === true);
}

export function pressDeepCal() {
  const btn = $('[data-cmd="deep-cal"]');
  if (btn && btn.getAttribute('aria-disabled') === 'true') return;
  dc.pending = true;
  if (dc.timer) clearTimeout(dc.timer);
  dc.timer = setTimeout(() => {
    dc.pending = false;
    dc.timer = null;
    renderDeepCal();
  }, CONFIRM_TIMEOUT_MS);
  renderDeepCal();
  if (bus) bus.send('deep-cal');
}

export function updateDeepCal(block) {
  dc.block = block;
  if (block && block.running === true && dc.pending) {
    dc.pending = false;
    if (dc.timer) clearTimeout(dc.timer);
    dc.timer = null;
  }
  const now = running();
  if (now && !dc.wasRunning) dc.report = '';
  if (!now && dc.wasRunning && block && typeof block.report === 'string' && block.report) dc.report = block.report;
  dc.wasRunning = now;
  renderDeepCal();
}

export function renderDeepCal(block) {
  if (block !== undefined) dc.block = block;
  const btn = $('[data-cmd="deep-cal"]');
  if (!btn) return;
  const run = running();
  const s = latestSample();
  const act = s && typeof s.active_meas === 'string' ? s.active_meas : '';
  const other = !run && act !== '' && act !== 'deepcal';
  const blocked = run || other;
  setAttr(btn, 'aria-disabled', blocked ? 'true' : 'false');
  btn.classList.toggle('is-disabled', blocked);
  const reason = other ? activeMeasReason(act) : '';
  setTitle(btn, reason);
  setText($('#deepcal-reason'), reason);
  const progress = $('[data-deepcal-progress]');
  if (progress && progress.hidden !== !run) progress.hidden = !run;
  setText($('[data-deepcal-label]'), dc.block && typeof dc.block.label === 'string' && dc.block.label ? dc.block.label : STARTING_TEXT);
  const done = $('[data-deepcal-done]');
  if (done && done.hidden !== (run || !dc.report)) done.hidden = run || !dc.report;
  setText($('[data-deepcal-report]'), dc.report);
}

// Leaving the setup screen drops the notice of a finished run.
export function dropDeepCalNotice() {
  dc.report = '';
}
