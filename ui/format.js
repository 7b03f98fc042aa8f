// Number and age formats shared by the dashboard: rates in Mbit/s from kbit/s,
// round-trip times in ms, and "… ago" texts against the page clock.

import { nowMs, num } from './page.js';

// kbit/s -> Mbit/s text; decimals chosen on the unrounded value.
export function fmtMbit(rateKbps) {
  const v = Math.max(0, num(rateKbps) / 1000);
  if (v < 10) return v.toFixed(2);
  if (v < 100) return v.toFixed(1);
  return v.toFixed(0);
}

// A rate that may be unknown: "—" (the page's no-value form) for anything that is
// not a finite number, and with zeroIsNone also for 0 and below (a committed line
// of 0 means none was measured), else fmtMbit.
export function fmtRate(rateKbps, zeroIsNone = false) {
  if (typeof rateKbps !== 'number' || !Number.isFinite(rateKbps)) return '—';
  if (zeroIsNone && rateKbps <= 0) return '—';
  return fmtMbit(rateKbps);
}

export function fmtMs(rttMs) {
  if (typeof rttMs !== 'number' || !Number.isFinite(rttMs)) return '—';
  if (rttMs >= 100) return String(Math.round(rttMs));
  return rttMs.toFixed(1);
}

// A ping only counts once one was measured (its timestamp is set); before that
// the estimator reports 0, which is no round trip: "—".
export function fmtPing(pingMs, pingTsMs) {
  if (typeof pingTsMs !== 'number' || !Number.isFinite(pingTsMs) || pingTsMs <= 0) return '—';
  return fmtMs(pingMs);
}

// The smallest round trip seen: 0 and below mean none was seen yet.
export function fmtMinRtt(rttMs) {
  return typeof rttMs === 'number' && rttMs > 0 ? fmtMs(rttMs) : '—';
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

export function formatAgo(tsMs) {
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

// The line's value of one direction as the dashboard shows it ("39.3 Mbit/s ·
// 2m ago", a ballpark in parentheses), also on the setup screen's Line card.
export function lineValueText(s, dir) {
  // A committed line of 0 (or none at all) was never measured: no value, not zero.
  const committed = fmtRate((s || {})['max_' + dir], true);
  if (committed === '—') return 'not measured yet';
  const value = committed + ' Mbit/s';
  return (s['max_' + dir + '_ballpark'] === true ? '(' + value + ')' : value) + ' · ' + formatAgo(s['max_' + dir + '_ts']);
}
