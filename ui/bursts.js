// The burst buttons of the graphs screen: whether each may be pressed comes with
// every "telemetry" sample (a flag and a token); the page owns the sentences that
// explain a blocked button, animates a running burst, and keeps a pressed button
// from being pressed twice before the host confirms. Why an upload burst gave
// no value comes as the estimator's sentence (`tx_burst_note`).

import { $, isPlainObject, num, setAttr, setText, setTitle } from './page.js';
import { bus } from './bus.js';
import { fmtMbit } from './format.js';

const PRESS_TIMEOUT_MS = 8000;

const RX_BLOCK_TEXT = {
  no_tx: 'Available once an upload (tx) line is measured',
  calibration: 'Not enough calibration yet to tell whether this line can be measured this way',
  no_reflector: 'No hop on this route answers our fragmented pings, so there is nothing to measure against',
  bucket: 'Token bucket detected \u2014 a short burst would measure the bucket, not the line',
  too_fast: 'This line is faster than the echo ladder resolves on this adapter',
};

const PRESS_BLOCK_TEXT = {
  active: 'Another measurement is running, available when it finishes',
  shared: 'The line is shared right now \u2014 a burst would measure the share, not the line',
  lan: 'LAN traffic present \u2014 the adapter counters would include it',
};

const ACTIVE_MEAS_TEXT = {
  deepcal: 'Deep calibration is running, available when it finishes',
  background_cal: 'A background calibration is running, available when it finishes',
  startup_cal: 'Calibrating the line, available when it finishes',
  rx_timer: 'An automatic download burst is running, available when it finishes',
  tx_timer: 'An automatic upload burst is running, available when it finishes',
};

const TX_BLOCK_TEXT = {
  no_te: 'No probe path on this line yet (no hop answers our TTL-limited probes)',
};

const TX_UNKNOWN_TEXT = 'Not available on this line right now';
// The "calibration" token while the chip beside the button already reads 100 %:
// the passive calibration is done, what is missing is a burst's own evidence.
const RX_CALIBRATED_TEXT = 'The line is calibrated, but no burst has shown yet whether it can be measured this way';
// The "calibration" token before any download line is known: the burst is
// read against the download line's own rate to tell it from a router bucket.
const RX_NO_DOWNLOAD_TEXT =
  'Available once a download has been measured: without it a short burst cannot tell the line from a router that lets bursts through faster';
const CALIBRATING_TEXT = 'Calibrating the line, available when it finishes';

const TITLES = {
  rx: 'rx burst \u2014 measure the download line',
  tx: 'tx burst \u2014 measure the upload line',
};

export const burst = {
  rx: { busy: false, seen: false, timer: null },
  tx: { busy: false, seen: false, timer: null },
};

let last = null; // the latest sample

function own(obj, key) {
  return typeof key === 'string' && Object.prototype.hasOwnProperty.call(obj, key) ? obj[key] : '';
}

function button(dir) {
  return $(`[data-burst="${dir}"]`);
}

function lineCalRunning() {
  return !!(last && last.line_cal_running === true);
}

// The sentence for another measurement that is running, by its name.
export function activeMeasReason(meas) {
  return own(ACTIVE_MEAS_TEXT, meas) || PRESS_BLOCK_TEXT.active;
}

// The latest sample the buttons were updated from (null before the first).
export function latestSample() {
  return last;
}

export function sharedBlockReason(tok) {
  if (tok === 'active') {
    return activeMeasReason(last && typeof last.active_meas === 'string' ? last.active_meas : '');
  }
  return own(PRESS_BLOCK_TEXT, tok);
}

// Why the last upload burst gave no value: the estimator's own sentence, shown
// under the button (which stays pressable) until a burst gives one.
export function txBurstNote() {
  return last && typeof last.tx_burst_note === 'string' ? last.tx_burst_note : '';
}

export function txBurstReason() {
  const tok = last && typeof last.tx_burst_block === 'string' ? last.tx_burst_block : '';
  return sharedBlockReason(tok) || own(TX_BLOCK_TEXT, tok) || TX_UNKNOWN_TEXT;
}

export function rxBurstReason() {
  const tok = last && typeof last.rx_burst_block === 'string' && last.rx_burst_block ? last.rx_burst_block : 'calibration';
  const shared = sharedBlockReason(tok);
  if (shared) return shared;
  let text = own(RX_BLOCK_TEXT, tok) || RX_BLOCK_TEXT.calibration;
  if (text === RX_BLOCK_TEXT.calibration && last && !(Number(last.max_rx) > 0)) text = RX_NO_DOWNLOAD_TEXT;
  else if (text === RX_BLOCK_TEXT.calibration && last && Math.round(Number(last.calib_rx_pct)) >= 100) text = RX_CALIBRATED_TEXT;
  const max = last && typeof last.rx_burst_max === 'number' && Number.isFinite(last.rx_burst_max) ? last.rx_burst_max : 0;
  if (tok === 'too_fast' && max > 0) text += ' (resolves up to ' + Math.round(max / 1000) + ' Mbit/s here)';
  return text;
}

function available(dir) {
  return !!(last && last[dir + '_burst_avail'] === true);
}

export function startBurst(dir) {
  const st = burst[dir];
  const btn = button(dir);
  if (!st || st.busy) return;
  if (btn && btn.getAttribute('aria-disabled') === 'true') return;
  if (!available(dir)) return;
  st.busy = true;
  st.seen = false;
  if (btn) btn.classList.add('is-busy');
  updateBurstUI();
  if (bus) bus.send(dir + '-burst');
  if (st.timer) clearTimeout(st.timer);
  st.timer = setTimeout(() => endBurst(dir), PRESS_TIMEOUT_MS);
}

export function endBurst(dir) {
  const st = burst[dir];
  if (!st) return;
  st.busy = false;
  st.seen = false;
  if (st.timer) clearTimeout(st.timer);
  st.timer = null;
  const btn = button(dir);
  if (btn) btn.classList.remove('is-busy');
  updateBurstUI();
}

export function updateBurstButtons(s) {
  last = s;
  for (const dir of ['rx', 'tx']) {
    const st = burst[dir];
    if (!st.busy) continue;
    if (s && s[dir + '_active_burst'] === true) st.seen = true;
    else if (st.seen) endBurst(dir);
  }
}

export function updateBurstUI() {
  const calibrating = lineCalRunning();
  for (const dir of ['rx', 'tx']) {
    const btn = button(dir);
    if (!btn) continue;
    const bursting = burst[dir].busy || !!(last && last[dir + '_active_burst'] === true);
    btn.classList.toggle('is-bursting', bursting);
    const avail = available(dir);
    const blocked = bursting || !avail || calibrating;
    setAttr(btn, 'aria-disabled', blocked ? 'true' : 'false');
    btn.classList.toggle('is-disabled', blocked);
    let reason = '';
    if (bursting) reason = '';
    else if (calibrating) reason = CALIBRATING_TEXT;
    else if (!avail) reason = dir === 'rx' ? rxBurstReason() : txBurstReason();
    else if (dir === 'tx') reason = txBurstNote();
    setText($(`#${dir}-burst-reason`), reason);
    setTitle(btn, reason ? TITLES[dir] + ' \u2014 ' + reason : TITLES[dir]);
  }
}

// ---- the result of a press, in one sentence ----

const DIR_WORD = { rx: 'Download', tx: 'Upload' };

// Reasons a pressed burst gave for not running that no button token names.
const REFUSAL_TEXT = {
  no_hop: 'No hop on this route reflects the echoes the download burst needs',
  too_slow: 'The download line is too slow for an echo ladder within the burst\u2019s share of it',
  no_ifx: 'There is no network interface to measure',
  no_sink: 'The upload burst\u2019s sink is not a documentation address reached through the default gateway',
};

function lowerFirst(text) {
  return text ? text.charAt(0).toLowerCase() + text.slice(1) : text;
}

// One sentence for a press's result ("press" of a sample): what the burst
// read and what became of the line, or why it gave no value.
export function pressResultSentence(press) {
  if (!isPlainObject(press)) return '';
  const word = own(DIR_WORD, press.dir);
  if (!word) return '';
  const reading = num(press.kbit);
  const line = num(press.line_kbit);
  const mbit = (kbit) => fmtMbit(kbit) + ' Mbit/s';
  switch (press.out) {
    case 'committed':
      if (press.act === 'hold' && line > 0 && reading > 0) {
        return word + ' burst read ' + mbit(reading) + '; the line stays at ' + mbit(line) + '.';
      }
      if (press.line_ballpark === true) {
        return word + ' burst: about ' + mbit(reading > 0 ? reading : line) + ', an estimate, not a measurement.';
      }
      return word + ' line measured: ' + mbit(line > 0 ? line : reading) + '.';
    case 'over_ceiling':
      return word + ' burst read more than the network card\u2019s own link speed, so it gave no value; the line stays as it was.';
    case 'gate_fail':
      return word + ' burst could not tell the line from the router\u2019s burst allowance, so it gave no value.';
    case 'abstain':
      return word + ' burst gave no value: ' + (press.why === 'busy_host'
        ? 'the computer was too busy to time its echoes.' : 'its echoes did not show the line clearly.');
    case 'sweep_empty':
      return word + ' burst gave no value: no echo came back.';
    case 'refused': {
      const why = typeof press.why === 'string' ? press.why : '';
      const reason = sharedBlockReason(why) || own(TX_BLOCK_TEXT, why) || own(RX_BLOCK_TEXT, why) || own(REFUSAL_TEXT, why) ||
        'It is not available right now';
      return word + ' burst did not run: ' + lowerFirst(reason) + '.';
    }
    default: {
      // An upload burst that gave no value says why (the estimator's sentence).
      const note = press.dir === 'tx' && press.out === 'no_reading' ? txBurstNote() : '';
      if (note) return word + ' burst gave ' + lowerFirst(note);
      return word + ' burst gave no reading; the line stays as it was.';
    }
  }
}

export function attachBurstListeners() {
  // Until the first sample says otherwise, neither button may be pressed: draw
  // them so, rather than as pressable buttons that ignore a click.
  updateBurstUI();
  for (const dir of ['rx', 'tx']) {
    const btn = button(dir);
    if (!btn) continue;
    btn.addEventListener('click', (ev) => {
      if (btn.getAttribute('aria-disabled') === 'true') {
        ev.preventDefault();
        ev.stopPropagation();
        return;
      }
      startBurst(dir);
    });
  }
}
