// Hooks for the screens built elsewhere: the setup screen and the measurement
// controls attach here. Until they do, the hooks keep the records the dashboard
// needs (the settings record, the capability block) and draw nothing.

import { renderLabelsBanner } from './graphs.js';

export let lastSetup = null; // last settings record
export let lastCaps = null; // last capability block

// The capability block that came with a settings record.
export function keepCaps(caps) {
  lastCaps = caps;
}

// hook: setup screen. Keeps the records the dashboard needs; the forms fill here.
export function fillSetupForms(setup) {
  lastSetup = setup;
  renderLabelsBanner();
}
export function fillSetupTitle(_version) {}
export function fillCaps(caps) {
  lastCaps = caps;
}
export function renderAdapterCard() {}
export function applyPrefCheckboxes() {}
export function applyOpenSections() {}
export function renderAttention(_screen) {}
export function openLineSectionIfNeeded() {}

// hook: measurement controls (burst buttons, deep calibration).
export function updateBurstButtons(_s) {}
export function updateBurstUI() {}
export function updateDeepCal(_dc) {}
export function renderDeepCal(_dc) {}
export function dropDeepCalNotice() {}
