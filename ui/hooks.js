// Hooks between the dashboard and the screens built in their own modules: the
// setup screen (setup.js) and the measurement controls.

import {
  adoptCaps, applyPrefForm, applySetupSections, attendLabels, fillCaps as fillCapsRow, fillSetup, fillVersion,
  renderAdapter, renderLabelsAttention,
} from './setup.js';

export { lastSetup, lastCaps } from './setup.js';

// The capability block that came with a settings record (adopted before the form fills).
export function keepCaps(caps) {
  adoptCaps(caps);
}
export function fillSetupForms(setup) {
  fillSetup(setup);
}
export function fillSetupTitle(version) {
  fillVersion(version);
}
export function fillCaps(caps) {
  fillCapsRow(caps);
}
export function renderAdapterCard() {
  renderAdapter();
}
// The Line card's line values follow each sample while the setup screen shows.
export function renderLineCard() {
  renderAdapter();
}
export function applyPrefCheckboxes() {
  applyPrefForm();
}
export function applyOpenSections() {
  applySetupSections();
}
export function renderAttention(screen) {
  renderLabelsAttention(screen);
}
export function openLineSectionIfNeeded() {
  attendLabels();
}

// hook: measurement controls (burst buttons, deep calibration).
export { attachBurstListeners, pressResultSentence, updateBurstButtons, updateBurstUI } from './bursts.js';
export { dropDeepCalNotice, renderDeepCal, updateDeepCal } from './deepcal.js';
