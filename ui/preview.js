// The browser preview estimator: plays the host's side when no host answers (a
// plain browser, or the frozen demonstration): answers requests and pushes a
// once-a-second "telemetry" stream of one plausible line, in the host's message
// shapes. It decides nothing: the burst availability is a fixed demo outcome.
// app.js loads this module only then, and exposes the bus it makes as
// window.__teqoBus so scripts can drive states the demo cycle does not reach.

import { isPlainObject, nowMs } from './page.js';
import { SETUP_DEFAULTS } from './setup_defaults.js';

const MOCK_SEED = 0x9e3779b9;
const MOCK_TICK_MS = 1000;
const MOCK_RX_LINE_KBPS = 335000;
const MOCK_TX_LINE_KBPS = 165000;
const MOCK_START_FRACTION = 0.95; // the preview starts from a ballpark a little under the line
const MOCK_ACTIVE_BURST_MS = 2500;
const MOCK_PASSIVE_CYCLE_MS = 16000;
const MOCK_PASSIVE_WARMUP_MS = 1500;
const MOCK_SHARE_PHASE_MS = 8000;
const MOCK_PING_EVERY_TICKS = 10;
const MOCK_CAL_STEPS = 5;
const MOCK_TRACE_MAX = 1000;
const MOCK_DC_STEP_MS = 700;
const MOCK_RX_BURST_MAX_KBPS = 340983;
const MOCK_REPORT_PATH = '~/.config/teqo_ledrix/deepcal_report.json';

const DC_STAGES = [
  { id: 'preflight', name: 'preflight', result: 'ok: adapter up, gateway answers, budget 25.0MB' },
  { id: 'env', name: 'env probes', result: 'ok: wired, link 2500 Mbit/s, no shaper' },
  { id: 'tau', name: 'tau+batchgap', result: 'tau=55us batchgap=0.12ms' },
  { id: 'dprtt', name: 'ttl+dp-rtt', result: 'hop2 100.127.0.1 rtt=3.9ms dp=0.4ms' },
  { id: 'nicfp', name: 'fingerprint v2', result: 'law=per_packet conf=0.92' },
  { id: 'burstpass', name: 'burst tolerance', result: 'passed 64 pkt x 1472B' },
  { id: 'tx_cbs', name: 'tx cbs knee', result: 'knee=40960B' },
  { id: 'tx_ramp', name: 'paced offer ramp', result: 'plateau=158.2 Mbit/s at 6/8 steps' },
  { id: 'rx_cbs', name: 'rx tolerance bound', result: 'bound>=45056B' },
  { id: 'tx_ball', name: 'tx ballparks', result: 'ballpark=160.4 Mbit/s n=3' },
  { id: 'tx_timeline', name: 'tx marker timeline', result: 'markers 24/24 answered, slope=157.9 Mbit/s' },
  { id: 'uburst', name: 'micro-burst tracker', result: 'no micro-bursts over 2.0ms' },
  { id: 'echoslope', name: 'echo ladder fit', result: 'fit r2=0.97 rate=331.5 Mbit/s' },
  { id: 'organic', name: 'organic window', label: 'organic window — optionally start a download now', result: 'organic peak rx=318.0 Mbit/s' },
  { id: 'arming', name: 'arming summary', skip: 'not yet implemented' },
];

function mulberry32(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function mbitText(rateKbps) {
  return (rateKbps / 1000).toFixed(1) + ' Mbit/s';
}

function copyTextInPage(text) {
  const fallback = () => {
    const ta = document.createElement('textarea');
    ta.value = text;
    ta.setAttribute('readonly', '');
    ta.style.position = 'fixed';
    ta.style.top = '0';
    ta.style.left = '0';
    ta.style.opacity = '0';
    document.body.appendChild(ta);
    ta.select();
    try {
      document.execCommand('copy');
    } catch (_) {
      // nothing more to try
    }
    ta.remove();
  };
  try {
    if (navigator.clipboard && navigator.clipboard.writeText) {
      return navigator.clipboard.writeText(text).catch(fallback);
    }
  } catch (_) {
    // fall through
  }
  fallback();
  return Promise.resolve();
}

export function createMockBus() {
  const rand = mulberry32(MOCK_SEED);
  const t0 = nowMs();
  const handlers = [];
  const st = {
    lastRx: 0,
    lastTx: 0,
    minRtt: 4,
    minRttTs: t0,
    lastPing: 11,
    lastPingTs: t0,
    pingTicks: 0,
    maxRx: MOCK_RX_LINE_KBPS * MOCK_START_FRACTION,
    maxRxTs: t0,
    rxCand: MOCK_RX_LINE_KBPS * MOCK_START_FRACTION,
    rxCandTs: t0,
    maxTx: MOCK_TX_LINE_KBPS * MOCK_START_FRACTION,
    maxTxTs: t0,
    txCand: MOCK_TX_LINE_KBPS * MOCK_START_FRACTION,
    txCandTs: t0,
    rxActiveUntil: 0,
    txActiveUntil: 0,
    wasRx: false,
    wasTx: false,
    rxCommitted: false,
    calTicks: 0,
    setup: Object.assign({}, SETUP_DEFAULTS),
    caps: { etw_tier: 'off', etw_reason: 'not_in_group', flow_source: 'counters', can_grant: true },
    dc: null,
    dcStep: 0,
    dcTimer: 0,
    trace: [],
    lastTick: null, // flags of the last tick, for pushTelemetry's base
  };
  let tickTimer = 0;

  function emit(m) {
    for (const h of handlers) h(m);
  }

  function trace(text) {
    const secs = ((nowMs() - t0) / 1000).toFixed(1).padStart(6);
    const line = '[' + secs + '] ' + text;
    st.trace.push(line);
    if (st.trace.length > MOCK_TRACE_MAX) st.trace.splice(0, st.trace.length - MOCK_TRACE_MAX);
    emit({ type: 'trace-append', line });
  }

  function runningMeas(now) {
    if (st.calTicks < MOCK_CAL_STEPS) return 'startup_cal';
    if (now < st.rxActiveUntil) return 'rx_burst';
    if (now < st.txActiveUntil) return 'tx_burst';
    if (st.dc && st.dc.running) return 'deepcal';
    return '';
  }

  function burstDemo() {
    const rxOk = st.maxTx > 0;
    return {
      rx_burst_avail: rxOk,
      rx_burst_block: rxOk ? '' : 'no_tx',
      rx_burst_max: MOCK_RX_BURST_MAX_KBPS,
    };
  }

  function pressDemo(meas) {
    if (meas) {
      return { rx_burst_avail: false, rx_burst_block: 'active', tx_burst_avail: false, tx_burst_block: 'active', active_meas: meas };
    }
    return { tx_burst_avail: true, tx_burst_block: '', active_meas: '' };
  }

  function lineCalFields() {
    const running = st.calTicks < MOCK_CAL_STEPS;
    return { line_cal_running: running, line_cal_step: running ? st.calTicks : 0, line_cal_steps: running ? MOCK_CAL_STEPS : 0 };
  }

  function baseSample(now) {
    return {
      type: 'telemetry',
      timestamp: now,
      last_rx: st.lastRx,
      last_tx: st.lastTx,
      last_ping: st.lastPing,
      last_ping_ts: st.lastPingTs,
      min_rtt: st.minRtt,
      min_rtt_ts: st.minRttTs,
      max_rx: st.maxRx,
      max_rx_ts: st.maxRxTs,
      max_tx: st.maxTx,
      max_tx_ts: st.maxTxTs,
      rx_cand: st.rxCand,
      rx_cand_ts: st.rxCandTs,
      tx_cand: st.txCand,
      tx_cand_ts: st.txCandTs,
      tx_slope: 158000,
      tx_slope_ts: now - 4000,
      tx_slope_lo: 148000,
      tx_slope_n: 9,
      max_rx_ballpark: !st.rxCommitted,
      max_tx_ballpark: false,
      log_tail: st.trace.slice(-3),
      deepcal: st.dc ? Object.assign({}, st.dc) : null,
    };
  }

  function calibFields() {
    return st.rxCommitted
      ? { calib_rx_pct: 100, calib_rx_reason: 'measured rx line committed' }
      : { calib_rx_pct: 40, calib_rx_reason: '1/3 onset epochs' };
  }

  const QUIET_FLAGS = {
    shared: false, lan_shared: false, housemate_shared: false,
    rx_burst: false, tx_burst: false, rx_active_burst: false, tx_active_burst: false,
  };

  function tick() {
    const now = nowMs();
    const rxA = now < st.rxActiveUntil;
    const txA = now < st.txActiveUntil;
    const el = now - t0;
    const w = el % MOCK_PASSIVE_CYCLE_MS;
    const rxP = el > MOCK_PASSIVE_WARMUP_MS && w >= 2000 && w < 5000;
    const txP = el > MOCK_PASSIVE_WARMUP_MS && w >= 9000 && w < 12000;
    const rxHot = rxA || rxP;
    const txHot = txA || txP;

    const rxTarget = rxHot ? MOCK_RX_LINE_KBPS : 1500 + 6000 * rand();
    const txTarget = txHot ? MOCK_TX_LINE_KBPS : 800 + 3000 * rand();
    st.lastRx = Math.max(0, 0.6 * st.lastRx + 0.4 * rxTarget + (rand() - 0.5) * 2 * (rxHot ? 8000 : 600));
    st.lastTx = Math.max(0, 0.6 * st.lastTx + 0.4 * txTarget + (rand() - 0.5) * 2 * (txHot ? 4000 : 300));

    if (rxHot && st.lastRx >= st.rxCand) {
      st.rxCand = st.lastRx;
      st.rxCandTs = now;
    } else if (rxHot) {
      st.rxCandTs = now;
    }
    if (txHot && st.lastTx >= st.txCand) {
      st.txCand = st.lastTx;
      st.txCandTs = now;
    } else if (txHot) {
      st.txCandTs = now;
    }
    if (st.wasRx && !rxHot) {
      st.maxRx = st.rxCand;
      st.maxRxTs = now;
      st.rxCommitted = true;
      trace('committed rx line = ' + mbitText(st.maxRx));
    }
    if (st.wasTx && !txHot) {
      st.maxTx = st.txCand;
      st.maxTxTs = now;
      trace('committed tx line = ' + mbitText(st.maxTx));
    }
    st.wasRx = rxHot;
    st.wasTx = txHot;

    const phase = Math.floor(el / MOCK_SHARE_PHASE_MS) % 3;
    const shared = phase === 1 || phase === 2;
    const lanShared = phase === 2;

    const pingCand = 11 + (rand() - 0.5) * 2.4 + (txHot ? 6 : 0) + (phase === 1 ? 9 : 0);
    if (st.pingTicks % MOCK_PING_EVERY_TICKS === 0 || rxHot || txHot) {
      st.lastPing = pingCand;
      st.lastPingTs = now;
      if (pingCand < st.minRtt) {
        st.minRtt = pingCand;
        st.minRttTs = now;
      }
    }
    st.pingTicks += 1;

    const meas = runningMeas(now);
    const s = Object.assign(baseSample(now), calibFields(), {
      shared,
      lan_shared: lanShared,
      housemate_shared: phase === 1,
      rx_burst: rxP,
      tx_burst: txP,
      rx_active_burst: rxA,
      tx_active_burst: txA,
    }, burstDemo(), pressDemo(meas), lineCalFields());
    emit(s);
    st.calTicks += 1;
  }

  function adapterInfo(patch) {
    const now = t0;
    const a = {
      type: 'adapter-info',
      name: 'Intel(R) Ethernet Controller I225-V',
      interface: 'Ethernet',
      gateway: '192.168.1.1',
      gateway_mac: 'a0:b1:c2:d3:e4:f5',
      te_ttl: 2,
      rate_bucket: '48',
      tau_us: 55,
      pkt_counters: 'live',
      regime_rx: 'quantum_serialized',
      regime_rx_reason: 'ok',
      regime_tx: 'unknown',
      regime_tx_reason: 'too_few_byte_ticks',
      icmp_hop: 2,
      icmp_ip: '100.127.0.1',
      icmp_idle_ms: 11,
      teqo_present: true,
      teqo_service: true,
      teqo_version: '2.4.1',
      teqo_build: '318',
      teqo_shape: 0,
      teqo_detail: '',
      rx_hwm: 335000,
      rx_hwm_ts: now - 3 * 86400000,
      tx_hwm: 165000,
      tx_hwm_ts: now - 5 * 3600000,
      rx_peak: 400000,
      rx_peak_method: 'onset',
      rx_knee_lo_b: 45056,
      rx_knee_hi_b: 2252800,
      tx_peak: 940000,
      tx_peak_method: 'bound',
      tx_knee_b: 40960,
    };
    if (isPlainObject(patch)) Object.assign(a, patch, { type: 'adapter-info' });
    emit(a);
  }

  function deepCalSample() {
    const now = nowMs();
    const meas = st.dc && st.dc.running ? 'deepcal' : runningMeas(now);
    emit(Object.assign(baseSample(now), QUIET_FLAGS, burstDemo(), pressDemo(meas), lineCalFields()));
  }

  function deepCalStep() {
    const k = st.dcStep;
    if (k < DC_STAGES.length) {
      const stage = DC_STAGES[k];
      st.dc = {
        running: true,
        stage: k,
        stages: DC_STAGES.length,
        label: k + '/' + DC_STAGES.length + ' ' + (stage.label || stage.name),
        report: null,
      };
      trace('[deepcal] ' + stage.id + ': ' + (stage.skip ? 'SKIPPED (' + stage.skip + ')' : stage.result));
      trace('[deepcal] ' + stage.id + ': cost tx=' + (30000 + 45000 * k) + 'B rx=' + (12000 + 15000 * k) + 'B elapsed=0.7s');
      deepCalSample();
      st.dcStep = k + 1;
      return;
    }
    clearInterval(st.dcTimer);
    st.dcTimer = 0;
    trace('[deepcal] done: report=' + MOCK_REPORT_PATH + ' total tx=2.1MB rx=1.4MB elapsed=10s');
    st.dc = { running: false, stage: 0, stages: DC_STAGES.length, label: '', report: MOCK_REPORT_PATH };
    deepCalSample();
  }

  function startDeepCal() {
    if (st.dcTimer) return;
    trace('[deepcal] start: v1 budget=25.0MB est=2-4min stages=' + DC_STAGES.length);
    st.dcStep = 0;
    st.dcTimer = setInterval(deepCalStep, MOCK_DC_STEP_MS);
    deepCalStep();
  }

  function send(type, payload) {
    const p = isPlainObject(payload) ? payload : {};
    const now = nowMs();
    switch (type) {
      case 'rx-burst':
        st.rxActiveUntil = now + MOCK_ACTIVE_BURST_MS;
        trace('rx burst: armed UDP flood + TTL-2 probe');
        break;
      case 'tx-burst':
        st.txActiveUntil = now + MOCK_ACTIVE_BURST_MS;
        trace('tx burst: armed UDP flood + TTL-2 probe');
        break;
      case 'deep-cal':
        startDeepCal();
        break;
      case 'query-adapter':
        adapterInfo(null);
        break;
      case 'query-setup':
        emit({
          type: 'setup',
          version: { name: '0.9', build: 100 },
          setup: Object.assign({}, st.setup),
          caps: Object.assign({}, st.caps),
        });
        break;
      case 'set-setup': {
        const wasElevate = st.setup.etw_elevate;
        if (isPlainObject(p.setup)) {
          for (const [k, v] of Object.entries(p.setup)) if (k !== '__proto__') st.setup[k] = v;
        }
        trace('setup updated: trigger=' + st.setup.trigger_mbit + 'mbit hwm=' + (st.setup.hwm ? 1 : 0));
        // As the host: a changed consent to advanced measurement recomputes the block.
        if (st.setup.etw_elevate !== wasElevate) {
          if (st.caps.etw_tier === 'off') st.caps.etw_reason = st.setup.etw_elevate === true ? 'not_in_group' : 'not_consented';
          st.caps.can_grant = st.setup.etw_elevate === true && st.caps.etw_tier === 'off';
          emit({ type: 'caps', caps: Object.assign({}, st.caps) });
        }
        break;
      }
      case 'elevate-request':
        if (p.on !== false) {
          st.caps.etw_tier = 'pending';
          st.caps.etw_reason = 'needs_sign_in';
          trace('elevate: added to teqo-capture — active after the next sign-in');
        } else {
          st.caps.etw_tier = 'off';
          st.caps.etw_reason = 'not_consented';
          st.caps.flow_source = 'counters';
          trace('elevate: removed from teqo-capture');
        }
        emit({ type: 'caps', caps: Object.assign({}, st.caps) });
        break;
      case 'read-trace':
        emit({ type: 'trace', lines: st.trace.slice(-MOCK_TRACE_MAX) });
        break;
      case 'copy-trace': {
        const lines = st.trace.slice();
        const scope = p.scope === 'today' ? 'today' : 'all';
        copyTextInPage(lines.join('\n')).then(() => emit({ type: 'trace-copied', scope, lines: lines.length }));
        break;
      }
      case 'clear-all':
        st.maxRx = 0;
        st.maxTx = 0;
        trace('user cleared the data: historical line settings reset (trace kept)');
        break;
      case 'clear-trace':
        st.trace = [];
        break;
      default:
        break; // window, consent, preference and group messages have no effect here
    }
  }

  const api = {
    send,
    on(handler) {
      if (typeof handler === 'function') handlers.push(handler);
    },
    startTick() {
      if (!tickTimer) tickTimer = setInterval(tick, MOCK_TICK_MS);
    },
    frozenFill(n) {
      for (let i = 0; i < n; i++) tick();
    },
    pushAdapter(patch) {
      adapterInfo(patch);
    },
    push(msg) {
      emit(msg);
    },
    pushCaps(patch) {
      if (isPlainObject(patch)) Object.assign(st.caps, patch);
      emit({ type: 'caps', caps: Object.assign({}, st.caps) });
    },
    pushTelemetry(patch) {
      const now = nowMs();
      const s = Object.assign(baseSample(now), calibFields(), QUIET_FLAGS, burstDemo(), pressDemo(''), lineCalFields());
      if (isPlainObject(patch)) Object.assign(s, patch);
      s.type = 'telemetry';
      emit(s);
    },
  };

  trace('startup: ballpark rx=' + mbitText(st.maxRx) + ' tx=' + mbitText(st.maxTx) + ' (committed)');
  return api;
}
