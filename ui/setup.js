// The setup screen: the adapter view, the seven sections with the settings forms
// (every key of the host's settings record), the preference forms, the
// advanced-measurement row with its elevation state machine, the gating of rows
// the capability makes moot, and the line-details attention markers.
//
// Settings are echoed whole: the page keeps the host's last record, overlays the
// one field the user edited and sends the whole record back.

import { $, $$, isPlainObject, num } from './page.js';
import { config, saveConfig } from './prefs.js';
import { bus, lastAdapter } from './bus.js';
import { fmtMbit, formatAgo, lineValueText } from './format.js';
import { latestSample } from './bursts.js';
import { pressDeepCal } from './deepcal.js';

export let lastSetup = null; // last settings record
export let lastCaps = null; // last capability block
let capsWaiting = false;
let capsWatchdog = 0;
let capsDeclined = false;
let capsRevertOwed = false;
let sendTimer = 0;
// Who else shows the line labels (the dashboard's banner): told when a settings
// record arrives or a label is edited.
const labelWatchers = [];
export function watchLineLabels(fn) {
  labelWatchers.push(fn);
}
function lineLabelsChanged() {
  for (const fn of labelWatchers) fn();
}

const SEND_DELAY_MS = 250;
const ELEVATION_WATCHDOG_MS = 240000;
const LINE_LABEL_KEYS = ['line_isp', 'line_tech', 'line_down_mbit', 'line_up_mbit', 'line_src', 'line_month'];
const SECTION_KEYS = ['line', 'yourline', 'measuring', 'accuracy', 'lan', 'app', 'diagnostics'];

// ---------- form description ----------

// [key, kind, label, description, extra]; kind: check, num, opt (optional number),
// text, list, month.
const F = (key, kind, label, desc, extra = {}) => Object.assign({ key, kind, label, desc }, extra);

const LAN_FLOOR_WHY =
  'Not active yet: this takes effect once per-flow byte accounting is available on this PC. ' +
  'Until then the LAN check works on presence alone and ignores this value.';

const FORMS = {
  yourline: [
    F('line_isp', 'text', 'Internet provider', 'the company your line is from', { maxlength: 80, body: true }),
    F('line_tech', 'list', 'Connection type', 'how the line reaches you', {
      options: [['', 'Not given'], ['dsl', 'DSL'], ['cable', 'Cable'], ['fiber', 'Fiber'], ['lte5g', 'LTE / 5G'],
        ['satellite', 'Satellite'], ['other', 'Other'], ['unknown', "I don't know"]],
    }),
    F('line_down_mbit', 'opt', 'Download speed', 'Mbit/s', { min: 0, max: 100000, step: 'any' }),
    F('line_up_mbit', 'opt', 'Upload speed', 'Mbit/s', { min: 0, max: 100000, step: 'any' }),
    F('line_src', 'list', 'Where the speeds come from', 'contract, router or a speed test', {
      options: [['', 'Not given'], ['contract', 'My contract'], ['router', "My router's display"],
        ['speedtest', 'A speed test']],
    }),
    F('line_month', 'month', 'As of', 'month and year'),
  ],
  measuring: [
    F('trigger_mbit', 'num', 'Trigger', 'activity threshold to arm a probe (Mbit/s)', { min: 0, step: 0.5 }),
    F('auto_rx_burst_min', 'num', 'Automatic download burst every', 'quiet minutes without a measured download line; 0 = off', {
      min: 0, step: 1,
      more: 'An automatic press of the rx burst button after that many quiet minutes (default 240, 0 = off), ' +
        'not on a connection reported as metered unless large measurements are allowed there.',
    }),
    F('auto_tx_burst_min', 'num', 'Automatic upload burst every', 'quiet minutes without a measured upload line; 0 = off', {
      min: 0, step: 1,
      more: 'An automatic press of the tx burst button after that many quiet minutes (default 120, 0 = off), ' +
        'not on a connection reported as metered unless large measurements are allowed there.',
    }),
    F('background_cal', 'check', "Measure your router's buffer by itself",
      'upload bursts while idle: once a month, at most 6 tries a day (6 more after a start of the program)', {
      more: "Finding the router's upload queue and the provider's full-speed burst size needs upload bursts of their own " +
        'lasting a few seconds (on a 1000 Mbit/s line up to 315 MB a try, 1020 MB for the 6 tries of a day), so they ' +
        'run only while idle, once a month, not on metered connections unless allowed. A try that gets no result is ' +
        'repeated after 30 minutes, then after an hour; after 3 in a row it stops on that network until you click ' +
        'Deep Calibration or the program starts again: at most 6 tries a day on one network (6 more after a start ' +
        'of the program). Off means only Deep Calibration measures them.',
    }),
    F('metered_large', 'check', 'Allow large measurements on metered connections',
      'let the automatic measurements above run on a metered connection', {
        more: 'The router-buffer search over Wi-Fi can take up to 250 MB once per router, the automatic buffer ' +
          'measurement up to 1020 MB in its 6 tries a day (6 more after a start of the program); on metered ' +
          'connections they and the automatic bursts ' +
          'do not run unless this is on; a pressed button always runs.',
      }),
    F('hwm', 'check', 'Historic floor (hwm)', 'persist the historic rx/tx high-water mark', {
      note: ['data-hwm-why', 'Always on with the elevated tier: per-flow accounting keeps a LAN transfer from inflating the high-water mark.'],
    }),
    F('fine_onset', 'check', 'Fine onset', 'high-rate slow-start onset capture'),
  ],
  accuracy: [
    F('rx_sat_guard', 'check', 'Only commit a download line that was measured against a queue',
      "a download that never filled your provider's queue raises nothing", {
        more: "Without a sign of queueing during a burst the download line's increase waits; turn off when the " +
          'router prioritises measurement traffic.',
      }),
    F('shared_derate', 'check', 'Down-weight when shared', 'commit less readily while a neighbour contends the line (a genuine new high still commits)'),
    F('upnp', 'check', 'Gateway WAN meter (UPnP)', 'ask the router for total WAN usage across all devices; off, or a router that does not answer, changes nothing'),
    F('wifi_drain_guard', 'check', 'Hold line raises during Wi-Fi stalls', 'wait while the access point delivers a buffered backlog; wired connections are unaffected'),
    F('wifi_signal_gate', 'check', 'Hold line raises on weak Wi-Fi signal', 'wait while the signal is too weak to trust a reading'),
  ],
  counters_only: [
    F('lan_veto', 'check', 'Hold line raises during LAN transfers', 'LAN transfers to this PC can read as Internet speed', {
      note: ['data-lan-veto-why', 'Not needed right now: per-flow accounting measures how much of your traffic is local ' +
        'instead of just noticing that a LAN connection is open, so this setting no longer applies.'],
    }),
    F('lan_veto_neighbour', 'check', 'Ignore LAN devices that sent nothing recently', 'skip open LAN connections that moved no packets lately', {
      note: ['data-lan-neighbour-why', 'Not needed right now: per-flow accounting counts what each device actually sent, ' +
        'so a connection that moved nothing is already left out.'],
    }),
  ],
  lan: [
    F('lan_ignore_below_rx_kbit', 'num', 'Ignore LAN downloads below', 'slower LAN download traffic never holds an update (kbit/s; 0 = automatic)', {
      min: 0, max: 5000, step: 100, note: ['data-lan-ignore-rx-why', LAN_FLOOR_WHY],
      more: "0 means automatic, which is not off: 0.5 % of the network card's receive link speed; capped at 5000 kbit/s, " +
        'and once the download line is measured at 13 % of it.',
    }),
    F('lan_ignore_below_tx_kbit', 'num', 'Ignore LAN uploads below', 'the same for LAN upload traffic (kbit/s; 0 = automatic)', {
      min: 0, max: 1000, step: 50, note: ['data-lan-ignore-tx-why', LAN_FLOOR_WHY],
      more: "Automatic is 0.1 % of the card's transmit link speed; capped at 1000 kbit/s and at 13 % of a measured upload line.",
    }),
    F('lan_ignore_list', 'text', 'LAN connections to ignore', 'addresses or :ports that never hold a line update', {
      more: 'Comma-separated entries, each an address, a port written as ":3389", or both as "192.168.2.50:3389".',
    }),
    F('lan_veto_list', 'text', 'LAN connections to always count', 'addresses or :ports that always count as LAN traffic', {
      more: "Same format; may include the router's own address, whose traffic is otherwise never counted; an entry in " +
        'both lists follows this list.',
    }),
  ],
  diagnostics: [
    F('max_udp_hops', 'num', 'Max UDP hops', 'TTL ceiling for the uplink probe (scan 2..N; 2 = ISP edge only, never reaches a public host)', { min: 2, max: 8, step: 1 }),
    F('share_idle_secs', 'num', 'Share idle secs', 'idle-probe cadence for the shared-line detector', { min: 0, step: 1 }),
    F('ping_active_secs', 'num', 'Ping active secs', 'how long to ping 1/s after traffic (only when the share monitor is off)', { min: 0, step: 1 }),
    F('backoff_max_secs', 'num', 'Sustained-traffic backoff cap', 'under constant traffic, pause fruitless passive captures instead of pegging a core; caps the geometric pause between them (seconds; 0 = off)', { min: 0, step: 10 }),
    F('backoff_quiet_secs', 'num', 'Re-arm after quiet', 'how long traffic must stay quiet before passive captures resume (seconds)', { min: 0, step: 1 }),
    F('flood_host', 'text', 'UDP flood destination', 'full-TTL UDP sink — IPv4 TEST-NET-1 or IPv6 DISCARD NET recommended'),
  ],
};

const ELEVATE_ROW = F('etw_elevate', 'check', 'Advanced measurement (requires administrator once)',
  'Uses the system\u2019s per-connection statistics; adds you to the group \u201cteqo-capture\u201d once.', {
    more: 'The program reads the system\u2019s own per-connection statistics, so it tells internet traffic from ' +
      'home-network transfers instead of inferring it; your account joins the local group \u201cteqo-capture\u201d ' +
      'once; nothing is sent anywhere; unchecking removes it again.',
  });

const PREFS = {
  sharing: [['dumpUpload', 'Allow uploading dumps', 'share captured line dumps to improve accuracy']],
  window: [
    ['alwaysOnTop', 'Always on top', 'keep the widget above other windows'],
    ['startAtLogin', 'Start at login', 'launch Teqo Ledrix when you sign in'],
    ['startMinimized', 'Start minimized', 'start to the tray; show the window on demand'],
  ],
};

// ---------- building the screen ----------

let infoSeq = 0;
function el(tag, attrs = {}, ...kids) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === false || v == null) continue;
    if (k === 'class') e.className = v;
    else if (k === 'text') e.textContent = v;
    else e.setAttribute(k, v === true ? '' : String(v));
  }
  for (const kid of kids) if (kid) e.append(kid);
  return e;
}

function buildRow(f) {
  const id = 'set-' + f.key;
  let control;
  if (f.kind === 'check') {
    control = el('input', { type: 'checkbox', id, 'data-setup': f.key });
  } else if (f.kind === 'list') {
    control = el('select', { id, 'data-setup': f.key });
    for (const [v, label] of f.options) control.append(el('option', { value: v, text: label }));
  } else if (f.kind === 'num' || f.kind === 'opt') {
    control = el('input', {
      type: 'number', id, 'data-setup': f.key, class: 'snum', min: f.min, max: f.max, step: f.step,
      'data-optional': f.kind === 'opt', placeholder: f.kind === 'opt' ? 'not given' : null,
      inputmode: f.kind === 'opt' ? 'decimal' : null,
    });
  } else if (f.kind === 'month') {
    control = el('input', { type: 'month', id, 'data-setup': f.key, min: '1990-01', max: '2100-12', placeholder: 'YYYY-MM' });
  } else {
    control = el('input', {
      type: 'text', id, 'data-setup': f.key, class: f.body ? 'stext' : 'stext stext--mono', maxlength: f.maxlength,
      autocomplete: 'off', spellcheck: 'false',
    });
  }
  const label = el('div', { class: 'srow__label' }, el('label', { for: id, text: f.label }),
    el('span', { class: 'srow__desc', id: id + '-desc', text: f.desc }));
  const row = el('div', { class: 'srow', 'data-row-key': f.key }, label, el('div', { class: 'srow__ctl' }, control));
  let described = id + '-desc';
  if (f.more) {
    const moreId = 'more-' + ++infoSeq;
    label.append(el('button', {
      type: 'button', class: 'srow__info', 'aria-expanded': 'false', 'aria-controls': moreId,
      'aria-label': 'More about ' + f.label, text: 'i',
    }));
    row.append(el('p', { class: 'srow__more', id: moreId, hidden: true, text: f.more }));
    described += ' ' + moreId;
  }
  if (f.note) row.append(el('p', { class: 'srow__note', [f.note[0]]: true, hidden: true, text: f.note[1] }));
  control.setAttribute('aria-describedby', described);
  return row;
}

// The deep calibration entry: description, its "more" paragraph, the button,
// the progress line and the notice of a finished run (deepcal.js keeps them).
function deepCalSection() {
  const moreId = 'more-' + ++infoSeq;
  return el('div', { class: 'deepcal', 'data-deepcal': true },
    el('h3', { class: 'deepcal__title', text: 'Deep calibration' }),
    el('p', { class: 'deepcal__desc' }, 'A one-off diagnostic battery on this line (15 stages, ~2\u20134\u00a0min).',
      el('button', {
        type: 'button', class: 'srow__info', 'aria-expanded': 'false', 'aria-controls': moreId,
        'aria-label': 'More about deep calibration', text: 'i',
      })),
    el('p', { class: 'srow__more', id: moreId, hidden: true, text: 'The run spends what the line can afford in that time ' +
      '(a few MB on a slow connection, more on a fast one). Every step goes to the trace and to a JSON report you can share.' }),
    el('button', {
      type: 'button', class: 'btn', 'data-cmd': 'deep-cal', 'aria-disabled': 'false',
      'aria-describedby': 'deepcal-progress deepcal-reason', text: 'Deep Calibration',
    }),
    el('span', { id: 'deepcal-reason', class: 'vh' }),
    el('p', { class: 'deepcal__progress', id: 'deepcal-progress', 'data-deepcal-progress': true, role: 'status', hidden: true },
      el('span', { class: 'deepcal__spinner', 'aria-hidden': 'true' }),
      el('span', { 'data-deepcal-label': true })),
    el('p', { class: 'deepcal__done', 'data-deepcal-done': true, hidden: true },
      el('span', { class: 'deepcal__check', 'aria-hidden': 'true', text: '\u2713' }), 'Report saved to ',
      el('code', { 'data-deepcal-report': true })));
}

function settingsForm(fields) {
  const form = el('form', { class: 'sform', 'data-setup-form': true });
  for (const f of fields) form.append(buildRow(f));
  return form;
}

function prefForm(rows) {
  const form = el('form', { class: 'sform', 'data-pref-form': true });
  for (const [key, label, desc] of rows) {
    const id = 'pref-' + key;
    // The login start row also says which entry it writes and what that starts.
    const where = key === 'startAtLogin' ? el('span', { class: 'srow__desc', 'data-autostart-where': true, hidden: true }) : null;
    form.append(el('div', { class: 'srow' },
      el('div', { class: 'srow__label' }, el('label', { for: id, text: label }), el('span', { class: 'srow__desc', text: desc }), where),
      el('div', { class: 'srow__ctl' }, el('input', { type: 'checkbox', id, 'data-pref': key }))));
  }
  return form;
}

let autostartWhere = null; // {file, program} from the host's "config"

// Shows where the login start entry lives and which program it starts.
export function showAutostartWhere(where) {
  if (where !== undefined) autostartWhere = isPlainObject(where) ? where : null;
  const span = $('[data-autostart-where]');
  if (!span) return;
  const w = autostartWhere;
  const ok = w && typeof w.file === 'string' && typeof w.program === 'string' && w.file && w.program;
  span.hidden = !ok;
  span.textContent = ok ? 'Entry ' + w.file + ', starts ' + w.program : '';
}

// The host's fault sentences shown at the top of the setup screen, or null:
// the line store's last failed save, and why trace lines miss trace.txt.
const faults = {
  store: { text: null, attr: 'data-store-fault', lead: 'Learned line values are not being saved: ' },
  trace: { text: null, attr: 'data-trace-fault', lead: 'Trace lines are not being kept: ' },
};

function fillFault(kind, fault) {
  const f = faults[kind];
  if (fault !== undefined) f.text = typeof fault === 'string' && fault ? fault : null;
  const p = $(`[${f.attr}]`);
  if (!p) return;
  p.hidden = f.text === null;
  p.textContent = f.text === null ? '' : f.lead + f.text;
}

export function fillStoreFault(fault) {
  fillFault('store', fault);
}

export function fillTraceFault(fault) {
  fillFault('trace', fault);
}

function section(key, heading, ...body) {
  const d = el('details', { class: 'ssec', 'data-setup-sec': key });
  d.append(el('summary', {}, el('h2', { class: 'ssec__title', text: heading })), ...body);
  return d;
}

export function buildSetupScreen() {
  const screen = $('[data-screen="setup"]');
  if (!screen || $('[data-setup-sec]')) return;
  const placeholder = screen.querySelector('.setup__placeholder');
  if (placeholder) placeholder.remove();
  const title = screen.querySelector('#setup-title');
  if (title) {
    title.textContent = 'Teqo Ledrix';
    title.setAttribute('data-app-version', '');
  }
  const storeFaultLine = el('p', { class: 'setup__fault', 'data-store-fault': true, role: 'alert', hidden: true });
  const traceFaultLine = el('p', { class: 'setup__fault', 'data-trace-fault': true, role: 'alert', hidden: true });
  const attention = el('button', {
    type: 'button', class: 'btn setup__attention', 'data-cmd': 'labels-goto', hidden: true,
    'aria-label': 'Speeds missing: go to Your line', text: 'Speeds missing',
  });

  const line = section('line', 'Line',
    el('dl', { class: 'adapter', 'data-adapter': true }),
    deepCalSection(),
    el('button', { type: 'button', class: 'btn', 'data-cmd': 'clear-all', text: 'Clear learned line history' }));

  const yourline = section('yourline', 'Your line',
    el('p', { class: 'setup__intro', text: 'If usage data is shared, these details let the maker compare measurements with what ' +
      'the line should deliver. Anything unknown may be left out.' }),
    settingsForm(FORMS.yourline));
  yourline.id = 'your-line';
  yourline.setAttribute('data-line-labels', '');
  yourline.querySelector('summary').append(el('span', { class: 'attn-flag', 'data-labels-flag': true, hidden: true, text: 'Speeds missing' }));

  const measuringForm = settingsForm([]);
  const elevRow = buildRow(ELEVATE_ROW);
  elevRow.append(el('p', { class: 'caps', 'data-caps': true, role: 'status' },
    el('span', { class: 'caps__icon', 'data-caps-icon': true, 'aria-hidden': 'true' }),
    el('span', { class: 'caps__text', 'data-caps-text': true }),
    el('button', { type: 'button', class: 'btn btn--mini', 'data-caps-btn': true, hidden: true })));
  measuringForm.append(elevRow);
  for (const f of FORMS.measuring) measuringForm.append(buildRow(f));
  const measuring = section('measuring', 'Measuring', measuringForm);

  const accuracy = section('accuracy', 'Accuracy', settingsForm(FORMS.accuracy));

  const lanForm = settingsForm([]);
  const group = el('fieldset', { class: 'sgroup', 'data-setup-group': 'counters_only' }, el('legend', { text: 'Counters only' }),
    el('p', { class: 'srow__note', 'data-counters-only-why': true, hidden: true, text: 'Superseded: the advanced tier is ' +
      'measuring each connection separately, so these two settings no longer decide anything. They keep their stored ' +
      'values and apply again if it stops.' }));
  for (const f of FORMS.counters_only) group.append(buildRow(f));
  lanForm.append(group);
  for (const f of FORMS.lan) lanForm.append(buildRow(f));
  const lan = section('lan', 'LAN', lanForm);

  const sharingForm = prefForm(PREFS.sharing);
  const hint = el('p', { class: 'setup__hint', 'data-labels-hint': true, hidden: true },
    'Your contracted speeds let us check our measurements against your line. ',
    el('button', { type: 'button', class: 'btn btn--mini', 'data-cmd': 'labels-goto', text: 'Add them under \u201cYour line\u201d' }));
  const license = $('[data-open-license]') || el('button', { type: 'button', class: 'btn', 'data-open-license': true, text: 'License terms' });
  const app = section('app', 'App & sharing', sharingForm, hint,
    el('h3', { class: 'ssub', text: 'Window' }), prefForm(PREFS.window), license);

  const traceBox = $('[data-trace-box]');
  const diagnostics = section('diagnostics', 'Diagnostics', settingsForm(FORMS.diagnostics), traceBox);

  const head = title || screen.firstChild;
  const parts = [storeFaultLine, traceFaultLine, attention, line, yourline, measuring, accuracy, lan, app, diagnostics];
  if (head && head.nextSibling) {
    let at = head;
    for (const p of parts) {
      at.after(p);
      at = p;
    }
  } else screen.append(...parts);
  showAutostartWhere();
  fillStoreFault();
  fillTraceFault();
  attachSetupListeners(screen);
}

// ---------- filling and reading ----------

function fieldFor(key) {
  return $(`[data-setup="${key}"]`);
}

export function fillSetup(setup) {
  const first = lastSetup === null;
  lastSetup = Object.assign({}, isPlainObject(setup) ? setup : {});
  for (const [k, v] of Object.entries(lastSetup)) {
    const f = fieldFor(k);
    if (!f) continue;
    if (f.type === 'checkbox') f.checked = v === true;
    else if (f.hasAttribute('data-optional')) f.value = typeof v === 'number' && v > 0 ? String(v) : '';
    else f.value = v == null ? '' : String(v);
  }
  renderAdapter();
  fillCaps();
  lineLabelsChanged();
  renderLabelsAttention();
  if (first && config.screen === 'setup') attendLabels();
}

export function fieldValue(f) {
  if (f.type === 'checkbox') return f.checked;
  if (f.type === 'number') {
    const t = f.value.trim();
    if (t === '') return f.hasAttribute('data-optional') ? 0 : undefined;
    const n = Number(t);
    return Number.isFinite(n) ? n : undefined;
  }
  return f.value.trim();
}

export function readSetupForm() {
  const rec = Object.assign({}, lastSetup || {});
  for (const f of $$('[data-setup]')) {
    const v = fieldValue(f);
    if (v !== undefined) rec[f.getAttribute('data-setup')] = v;
  }
  return rec;
}

function sendSetupNow() {
  clearTimeout(sendTimer);
  sendTimer = 0;
  if (lastSetup) bus.send('set-setup', { setup: Object.assign({}, lastSetup) });
}

function onSetupInput(ev) {
  const f = ev.target;
  if (!f || !f.hasAttribute || !f.hasAttribute('data-setup')) return;
  const key = f.getAttribute('data-setup');
  if (key === 'etw_elevate') return; // the elevation row has its own road
  const base = lastSetup || readSetupForm();
  const v = fieldValue(f);
  lastSetup = v === undefined ? Object.assign({}, base) : Object.assign({}, base, { [key]: v });
  renderAdapter();
  clearTimeout(sendTimer);
  sendTimer = setTimeout(sendSetupNow, SEND_DELAY_MS);
  if (LINE_LABEL_KEYS.includes(key)) {
    lineLabelsChanged();
    renderLabelsAttention();
  }
}

// ---------- advanced measurement ----------

const CAPS_SENTENCE = {
  grant_declined: 'Administrator permission was declined \u2014 advanced measurement stays off.',
  probe_failed: 'The system did not allow the statistics session, so advanced measurement stays off. Measuring with counters only.',
  not_in_group: 'Not granted yet \u2014 the system asks once for administrator approval.',
  not_consented: 'Off \u2014 measuring with counters only.',
};

export function capsView(caps, wanted, waiting, declined) {
  const c = isPlainObject(caps) ? caps : {};
  if (waiting) return { state: 'wait', glyph: '\u2026', text: 'Waiting for the administrator prompt\u2026', button: null };
  if (c.etw_tier === 'on') return { state: 'on', glyph: '\u2713', text: 'Active \u2014 advanced measurement is running.', button: null };
  if (c.etw_tier === 'pending') {
    return { state: 'pending', glyph: '!', text: 'Enabled \u2014 active after you sign out and back in.', button: null };
  }
  const reason = declined ? 'grant_declined' : c.etw_reason;
  let text = CAPS_SENTENCE[reason];
  if (!text) text = wanted ? CAPS_SENTENCE.not_in_group : CAPS_SENTENCE.not_consented;
  let button = null;
  if (declined) button = 'Try again';
  else if (wanted && c.can_grant !== false) button = 'Enable\u2026';
  return { state: 'off', glyph: declined ? '\u2715' : '\u25cb', text, button };
}

function stopWatchdog() {
  clearTimeout(capsWatchdog);
  capsWatchdog = 0;
}

export function adoptCaps(c) {
  if (!isPlainObject(c)) return;
  lastCaps = c;
  capsWaiting = false;
  stopWatchdog();
  if (c.etw_reason === 'grant_declined') {
    if (!capsDeclined) capsRevertOwed = true;
    capsDeclined = true;
  } else if (!(c.etw_tier === 'off' && c.etw_reason === 'not_consented')) {
    capsDeclined = false;
    capsRevertOwed = false;
  }
}

function setInactive(row, inactive, noteAttr) {
  if (!row) return;
  row.classList.toggle('srow--inactive', inactive);
  const ctl = row.querySelector('[data-setup]');
  if (ctl) ctl.disabled = inactive;
  const note = noteAttr ? row.querySelector(`[${noteAttr}]`) : null;
  if (note) note.hidden = !inactive;
}

export function fillCaps(caps) {
  if (caps !== undefined) adoptCaps(caps);
  const box = fieldFor('etw_elevate');
  const wanted = !!(box && box.checked);
  if (capsRevertOwed) {
    capsRevertOwed = false;
    if (box && box.checked) {
      box.checked = false;
      if (lastSetup) {
        lastSetup = Object.assign({}, lastSetup, { etw_elevate: false });
        sendSetupNow();
      }
    }
  }
  const v = capsView(lastCaps, box ? box.checked : wanted, capsWaiting, capsDeclined);
  const row = $('[data-caps]');
  if (row) {
    row.setAttribute('data-tier', v.state);
    $('[data-caps-icon]').textContent = v.glyph;
    $('[data-caps-text]').textContent = v.text;
    const btn = $('[data-caps-btn]');
    btn.hidden = !v.button;
    btn.textContent = v.button || '';
  }
  const superseded = isPlainObject(lastCaps) && lastCaps.flow_source === 'etw_per_flow';
  const group = $('[data-setup-group="counters_only"]');
  if (group) {
    group.classList.toggle('sgroup--inactive', superseded);
    const note = group.querySelector('[data-counters-only-why]');
    if (note) note.hidden = !superseded;
  }
  const rowOf = (k) => $(`[data-row-key="${k}"]`);
  setInactive(rowOf('lan_veto'), superseded, 'data-lan-veto-why');
  setInactive(rowOf('lan_veto_neighbour'), superseded, 'data-lan-neighbour-why');
  setInactive(rowOf('hwm'), superseded, 'data-hwm-why');
  setInactive(rowOf('lan_ignore_below_rx_kbit'), !superseded, 'data-lan-ignore-rx-why');
  setInactive(rowOf('lan_ignore_below_tx_kbit'), !superseded, 'data-lan-ignore-tx-why');
}

export function requestElevation(enable) {
  capsDeclined = false;
  capsRevertOwed = false;
  const box = fieldFor('etw_elevate');
  if (enable && box && !box.checked) {
    box.checked = true;
    if (lastSetup) {
      lastSetup = Object.assign({}, lastSetup, { etw_elevate: true });
      sendSetupNow();
    }
  }
  capsWaiting = true;
  stopWatchdog();
  capsWatchdog = setTimeout(() => {
    capsWatchdog = 0;
    capsWaiting = false;
    fillCaps();
  }, ELEVATION_WATCHDOG_MS);
  bus.send('elevate-request', { on: !!enable });
  fillCaps();
}

function onElevateChange(box) {
  const on = box.checked;
  const base = lastSetup || readSetupForm();
  lastSetup = Object.assign({}, base, { etw_elevate: on });
  if (on) {
    sendSetupNow();
    requestElevation(true);
  } else {
    requestElevation(false);
    clearTimeout(sendTimer);
    sendTimer = setTimeout(sendSetupNow, SEND_DELAY_MS);
  }
}

// ---------- line details attention ----------

function speedsMissing() {
  const r = lastSetup || {};
  return !(num(r.line_down_mbit) > 0 && num(r.line_up_mbit) > 0);
}

function needsAttention() {
  const consent = isPlainObject(config.consent) ? config.consent : {};
  return consent.dumpUpload === true && lastSetup !== null && speedsMissing();
}

export function renderLabelsAttention(screen = config.screen) {
  const need = needsAttention();
  const onSetup = screen === 'setup';
  const dot = $('[data-labels-dot]');
  if (dot) dot.hidden = !(need && !onSetup);
  for (const sel of ['[data-labels-flag]', '[data-labels-hint]', '.setup__attention']) {
    const e = $(sel);
    if (e) e.hidden = !need;
  }
  const sec = $('[data-setup-sec="yourline"]');
  if (sec) sec.toggleAttribute('data-attention', need);
  const sw = $('[data-cmd="toggle-screen"]');
  if (sw) {
    const suffix = need && !onSetup ? ': your line speeds are missing' : '';
    sw.title = onSetup ? 'Dashboard' : 'Setup' + suffix;
    sw.setAttribute('aria-label', onSetup ? 'Show dashboard' : 'Open setup' + suffix);
  }
}

export function attendLabels() {
  if (config.screen !== 'setup' || !needsAttention()) return;
  const sec = $('[data-setup-sec="yourline"]');
  if (sec) sec.open = true;
}

export function onSharingEnabled() {
  if (!lastSetup) bus.send('query-setup');
  renderLabelsAttention();
}

// Opens the "Your line" section and, on the next frame, scrolls it to the top
// and focuses one of its fields (the caller has made the setup screen current).
export function openLineLabels(fieldKey) {
  const section = $('[data-setup-sec="yourline"]');
  if (section && 'open' in section) section.open = true;
  requestAnimationFrame(() => {
    if (section) section.scrollIntoView({ block: 'start' });
    const field = $(`[data-setup="${fieldKey}"]`);
    if (field) field.focus();
  });
}

function goToMissingSpeed() {
  openLineLabels(num((lastSetup || {}).line_down_mbit) > 0 ? 'line_up_mbit' : 'line_down_mbit');
}

// ---------- adapter view ----------

function kb(bytes) {
  return String(Math.round(num(bytes) / 1024)).replace(/\B(?=(\d{3})+(?!\d))/g, ' ') + ' KB';
}

function peakText(peak, method, lo, hi) {
  const parts = [];
  if (num(peak) > 0) {
    parts.push(method === 'bound' ? 'bursts \u2265 ' + fmtMbit(peak) + ' Mbit/s (lower bound)' : 'bursts ~' + fmtMbit(peak) + ' Mbit/s');
  }
  if (num(lo) > 0 && num(hi) > 0) parts.push(num(hi) > num(lo) ? 'bucket ' + kb(lo) + '\u2013' + kb(hi) : 'bucket \u2248 ' + kb(lo));
  return parts.join(' \u00b7 ');
}

const REGIME = {
  octet_continuous_pkt_batched: 'octets continuous, packets batched',
  grid_batched: 'fixed grid (batched)',
  quantum_serialized: 'fixed byte quantum',
  unknown: 'not established',
};
function regimeText(regime, reason) {
  if (typeof regime !== 'string' || !regime) return null;
  let t = REGIME[regime] || regime;
  if (regime === 'unknown' && typeof reason === 'string' && reason && reason !== 'ok') t += ' (' + reason.replace(/_/g, ' ') + ')';
  return t;
}

const dash = (v) => (v === undefined || v === null || v === '' ? '\u2014' : String(v));

const LINE_ROW_TITLE = 'The line as the dashboard shows it: its capacity as last measured, and how long ago. ' +
  'In parentheses: a ballpark or lower bound, not a measurement.';

let adapterCardKey = '';

export function renderAdapter() {
  const dl = $('[data-adapter]');
  const latest = latestSample(); // the dashboard's newest sample
  const haveSample = isPlainObject(latest);
  if (!dl || (!isPlainObject(lastAdapter) && !haveSample)) return;
  const a = isPlainObject(lastAdapter) ? lastAdapter : {};
  const rows = [];
  const add = (label, value, title) => rows.push([label, value, title]);
  // First the values the dashboard shows, so the card never contradicts it.
  add('Download line', haveSample ? lineValueText(latest, 'rx') : '—', LINE_ROW_TITLE);
  add('Upload line', haveSample ? lineValueText(latest, 'tx') : '—', LINE_ROW_TITLE);
  if (!isPlainObject(lastAdapter)) {
    fillRows(dl, rows);
    return;
  }
  add('Card', dash(a.name));
  add('Interface', dash(a.interface));
  if (a.teqo_present === true) {
    let v = a.teqo_version ? 'v' + a.teqo_version + (a.teqo_build ? ' build ' + a.teqo_build : '') : 'installed';
    if (a.teqo_service === false) v += ' \u00b7 service not running';
    v += ' \u00b7 ' + (a.teqo_shape === 1 ? 'traffic shaping ON' : a.teqo_shape === 0 ? 'traffic shaping off'
      : 'traffic shaping unknown' + (a.teqo_detail ? ' (' + a.teqo_detail + ')' : ''));
    add('Veltrac', v, a.teqo_shape === 1
      ? "Veltrac's traffic shaper is on, so it paces this PC's traffic \u2014 measured rates reflect the shaper's configured rate, not the raw line. Turn shaping off to measure the line itself."
      : 'Whether Veltrac is installed on this PC and whether its traffic shaper is active. Shown for context only \u2014 nothing in the measurement depends on it.');
  }
  add('Gateway', dash(a.gateway) + (a.gateway_mac ? ' \u00b7 ' + a.gateway_mac : ''));
  add('TE', a.te_ttl ? 'ttl-' + a.te_ttl : '\u2014');
  add('Rate limit bucket', dash(a.rate_bucket) + ', \u03c4: ' + (typeof a.tau_us === 'number' ? Math.round(a.tau_us) : '\u2014') + '\u00b5s');
  add('Pkt counters', a.pkt_counters === 'batched' ? 'batched \u00b7 octet ACK cadence' : a.pkt_counters === 'live' ? 'per-packet' : '\u2014',
    a.pkt_counters === 'batched' ? 'Driver flushes packet counters in coarse batches; tx uses octet-derived ACK cadence' : null);
  const rx = regimeText(a.regime_rx, a.regime_rx_reason);
  const tx = regimeText(a.regime_tx, a.regime_tx_reason);
  add('Counter delivery', rx || tx ? '\u2193 ' + (rx || '\u2014') + ' \u00b7 \u2191 ' + (tx || '\u2014') : '\u2014',
    rx || tx ? 'The regime is measured per direction; "not established" is an abstention, not a claim that none applies.' : null);
  if (!lastSetup || num(lastSetup.share_idle_secs) > 0) {
    add('Path RTT', 'hop ' + dash(a.icmp_hop) + ', ' + dash(a.icmp_ip) + ', idle: ' +
      (typeof a.icmp_idle_ms === 'number' ? Math.round(a.icmp_idle_ms) : '\u2014') + ' ms');
  } else add('Share-Monitor', 'off');
  const prx = peakText(a.rx_peak, a.rx_peak_method, a.rx_knee_lo_b, a.rx_knee_hi_b);
  const ptx = peakText(a.tx_peak, a.tx_peak_method, a.tx_knee_b, a.tx_knee_b);
  const peak = [];
  if (prx) peak.push('\u2193 download ' + prx);
  if (ptx) peak.push('\u2191 upload ' + ptx);
  add('Peak class', peak.length ? peak.join('\n') : 'not measured yet', peak.length
    ? 'The burst allowance (token bucket), not the line speed; a range means the size is bracketed; "lower bound" means the measurement could not reach the peak.'
    : 'Not measured yet: it fills in from ordinary traffic as bursts of different sizes are observed.');
  const hwmTitle = 'The highest rate the line ever carried, kept only while "Historic floor (hwm)" is on ' +
    '(or the advanced measurement runs); not the line\u2019s speed, which the rows above show.';
  add('Ever seen \u2193', num(a.rx_hwm) > 0 ? fmtMbit(a.rx_hwm) + ' Mbit/s \u00b7 ' + formatAgo(a.rx_hwm_ts) : '\u2014', hwmTitle);
  add('Ever seen \u2191', num(a.tx_hwm) > 0 ? fmtMbit(a.tx_hwm) + ' Mbit/s \u00b7 ' + formatAgo(a.tx_hwm_ts) : '\u2014', hwmTitle);
  fillRows(dl, rows);
}

// Rebuilds the card only when a row changed (the line rows follow every sample).
function fillRows(dl, rows) {
  const key = JSON.stringify(rows);
  if (key === adapterCardKey && dl.firstChild) return;
  adapterCardKey = key;
  const kids = [];
  for (const [label, value, title] of rows) {
    const dd = el('dd', { text: value, title });
    kids.push(el('dt', { text: label }), dd);
  }
  dl.replaceChildren(...kids);
}

export function fillAdapterView() {
  renderAdapter();
}

// ---------- title, preferences, sections ----------

export function fillVersion(version) {
  const t = $('[data-app-version]');
  if (!t) return;
  let text = 'Teqo Ledrix';
  if (isPlainObject(version) && typeof version.name === 'string' && version.name) {
    text += ' v' + version.name + (version.build != null && version.build !== '' ? ' (build ' + version.build + ')' : '');
  } else if (typeof version === 'string' && version) text += ' v' + version;
  t.textContent = text;
}

export function applyPrefForm() {
  for (const box of $$('[data-pref]')) {
    const k = box.getAttribute('data-pref');
    if (k === 'dumpUpload') box.checked = isPlainObject(config.consent) && config.consent.dumpUpload === true;
    else if (k === 'startMinimized') box.checked = config.startMinimized === true;
    else box.checked = config[k] !== false;
  }
}

function onPrefChange(ev) {
  const box = ev.target;
  const k = box && box.getAttribute && box.getAttribute('data-pref');
  if (!k) return;
  const on = box.checked;
  if (k === 'dumpUpload') {
    const consent = Object.assign({}, isPlainObject(config.consent) ? config.consent : {}, { dumpUpload: on, telemetry: on });
    config.consent = consent;
    bus.send('consent', Object.assign({}, consent)); // the record's members, as the first-run dialog sends them
    if (on) onSharingEnabled();
    else renderLabelsAttention();
  } else if (k === 'alwaysOnTop') {
    config.alwaysOnTop = on;
    bus.send('set-always-on-top', { on });
  } else if (k === 'startAtLogin') {
    config.startAtLogin = on;
    bus.send('set-autostart', { on });
  } else if (k === 'startMinimized') {
    config.startMinimized = on;
  }
  saveConfig();
}

export function applySetupSections() {
  const open = Array.isArray(config.setupOpen) ? config.setupOpen : ['line'];
  for (const d of $$('[data-setup-sec]')) d.open = open.includes(d.getAttribute('data-setup-sec'));
}

// The toggles caused by applying the stored list find it unchanged and store nothing.
function onSectionToggle() {
  const open = $$('[data-setup-sec]').filter((d) => d.open).map((d) => d.getAttribute('data-setup-sec'));
  const stored = Array.isArray(config.setupOpen) ? config.setupOpen : ['line'];
  if (open.join(',') === stored.join(',')) return;
  config.setupOpen = open;
  saveConfig();
}

const CLEAR_ALL_QUESTION =
  'Clear all learned line settings and re-measure this line from scratch (fresh fingerprint)? ' +
  'The trace log is kept, and the old settings file goes to the Trash.';

function attachSetupListeners(screen) {
  for (const form of $$('[data-setup-form]')) {
    form.addEventListener('input', onSetupInput);
    form.addEventListener('change', (ev) => {
      if (ev.target && ev.target.getAttribute && ev.target.getAttribute('data-setup') === 'etw_elevate') {
        onElevateChange(ev.target);
      }
    });
    form.addEventListener('submit', (ev) => ev.preventDefault());
  }
  for (const form of $$('[data-pref-form]')) form.addEventListener('change', onPrefChange);
  for (const d of $$('[data-setup-sec]')) d.addEventListener('toggle', onSectionToggle);
  screen.addEventListener('click', (ev) => {
    const t = ev.target instanceof Element ? ev.target : null;
    if (!t) return;
    const info = t.closest('.srow__info');
    if (info) {
      const open = info.getAttribute('aria-expanded') !== 'true';
      info.setAttribute('aria-expanded', String(open));
      const p = document.getElementById(info.getAttribute('aria-controls'));
      if (p) p.hidden = !open;
      return;
    }
    if (t.closest('[data-caps-btn]')) requestElevation(true);
    else if (t.closest('[data-cmd="labels-goto"]')) goToMissingSpeed();
    else if (t.closest('[data-cmd="deep-cal"]')) pressDeepCal();
    else if (t.closest('[data-cmd="clear-all"]')) {
      if (!window.confirm(CLEAR_ALL_QUESTION)) return;
      bus.send('clear-all');
      bus.send('read-trace');
    }
  });
}
