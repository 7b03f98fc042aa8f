// Browser tests of the burst buttons: their state and blocked sentence follow the
// estimator's verdict in each sample, and a press posts its message and shows
// the burst until the host reports it over. The page runs against a stand-in
// for the host bridge, so every message it posts is seen.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { sharedBrowser, fakeBridge, missingPrerequisite } from './harness.mjs';

const missing = missingPrerequisite();
const skip = missing ? `skipped: ${missing}` : false;

const shared = sharedBrowser(missing);

async function openHostPage({ clock = false } = {}) {
  const page = await shared.browser.context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.addInitScript(fakeBridge);
  if (clock) await page.clock.install({ time: new Date('2026-01-01T12:00:00Z') });
  await page.goto(shared.server.base + 'index.html');
  await page.evaluate(() => window.__deliver({
    type: 'config', build: 2112, assets: 'embedded', group: 'graphs', geom: { graphs: null, panel: null },
    prefs: { labelsSeen: true, consent: { licenseAccepted: true, telemetry: false, dumpUpload: false, version: 1 } },
  }));
  page.errors = errors;
  return page;
}

const OPEN = { rx_burst_avail: true, rx_burst_block: '', tx_burst_avail: true, tx_burst_block: '', active_meas: '', max_rx: 40000 };

function sample(page, fields) {
  return page.evaluate((f) => window.__deliver(Object.assign({ type: 'telemetry', timestamp: Date.now() }, f)), fields);
}

async function state(page, dir) {
  return page.evaluate((d) => {
    const b = document.querySelector(`[data-burst="${d}"]`);
    return {
      disabled: b.getAttribute('aria-disabled'),
      reason: document.getElementById(`${d}-burst-reason`).textContent,
      title: b.title,
      bursting: b.classList.contains('is-bursting'),
    };
  }, dir);
}

const RX_TITLE = 'rx burst \u2014 measure the download line';
const TX_TITLE = 'tx burst \u2014 measure the upload line';

test('each button state and its blocked sentence come from the sample', { skip }, async () => {
  const page = await openHostPage();
  const cases = [
    { what: 'both open', s: OPEN, rx: '', tx: '' },
    { what: 'another measurement', s: { ...OPEN, rx_burst_avail: false, rx_burst_block: 'active', tx_burst_avail: false, tx_burst_block: 'active', active_meas: 'tx_burst' },
      rx: 'Another measurement is running, available when it finishes', tx: 'Another measurement is running, available when it finishes' },
    { what: 'automatic download burst named', s: { ...OPEN, rx_burst_avail: false, rx_burst_block: 'active', tx_burst_avail: false, tx_burst_block: 'active', active_meas: 'rx_timer' },
      rx: 'An automatic download burst is running, available when it finishes', tx: 'An automatic download burst is running, available when it finishes' },
    { what: 'shared line', s: { ...OPEN, rx_burst_avail: false, rx_burst_block: 'shared', tx_burst_avail: false, tx_burst_block: 'shared' },
      rx: 'The line is shared right now \u2014 a burst would measure the share, not the line', tx: 'The line is shared right now \u2014 a burst would measure the share, not the line' },
    { what: 'lan traffic', s: { ...OPEN, rx_burst_avail: false, rx_burst_block: 'lan', tx_burst_avail: false, tx_burst_block: 'lan' },
      rx: 'LAN traffic present \u2014 the adapter counters would include it', tx: 'LAN traffic present \u2014 the adapter counters would include it' },
    { what: 'no te path, rx open', s: { ...OPEN, tx_burst_avail: false, tx_burst_block: 'no_te' },
      rx: '', tx: 'No probe path on this line yet (no hop answers our TTL-limited probes)' },
    { what: 'rx needs a tx line', s: { ...OPEN, rx_burst_avail: false, rx_burst_block: 'no_tx' }, rx: 'Available once an upload (tx) line is measured', tx: '' },
    { what: 'rx calibration', s: { ...OPEN, rx_burst_avail: false, rx_burst_block: 'calibration' },
      rx: 'Not enough calibration yet to tell whether this line can be measured this way', tx: '' },
    { what: 'rx calibration before any download line', s: { ...OPEN, rx_burst_avail: false, rx_burst_block: 'calibration', max_rx: 0, calib_rx_pct: 100 },
      rx: 'Available once a download has been measured: without it a short burst cannot tell the line from a router that lets bursts through faster', tx: '' },
    { what: 'rx calibration beside a chip at 100 %', s: { ...OPEN, rx_burst_avail: false, rx_burst_block: 'calibration', calib_rx_pct: 100 },
      rx: 'The line is calibrated, but no burst has shown yet whether it can be measured this way', tx: '' },
    { what: 'rx closed without a token', s: { ...OPEN, rx_burst_avail: false, rx_burst_block: '' },
      rx: 'Not enough calibration yet to tell whether this line can be measured this way', tx: '' },
    { what: 'rx bucket', s: { ...OPEN, rx_burst_avail: false, rx_burst_block: 'bucket' }, rx: 'Token bucket detected \u2014 a short burst would measure the bucket, not the line', tx: '' },
    { what: 'rx no reflector', s: { ...OPEN, rx_burst_avail: false, rx_burst_block: 'no_reflector' }, rx: 'No hop on this route answers our fragmented pings, so there is nothing to measure against', tx: '' },
    { what: 'too fast with its ceiling', s: { ...OPEN, rx_burst_avail: false, rx_burst_block: 'too_fast', rx_burst_max: 340983 },
      rx: 'This line is faster than the echo ladder resolves on this adapter (resolves up to 341 Mbit/s here)', tx: '' },
    { what: 'too fast without a ceiling', s: { ...OPEN, rx_burst_avail: false, rx_burst_block: 'too_fast', rx_burst_max: 0 },
      rx: 'This line is faster than the echo ladder resolves on this adapter', tx: '' },
    { what: 'unknown tokens, empty tx token', s: { ...OPEN, rx_burst_avail: false, rx_burst_block: 'brand_new', tx_burst_avail: false, tx_burst_block: '' },
      rx: 'Not enough calibration yet to tell whether this line can be measured this way', tx: 'Not available on this line right now' },
    { what: 'calibrating outranks an open verdict', s: { ...OPEN, line_cal_running: true },
      rx: 'Calibrating the line, available when it finishes', tx: 'Calibrating the line, available when it finishes' },
  ];
  for (const c of cases) {
    await sample(page, c.s);
    for (const [dir, want, title] of [['rx', c.rx, RX_TITLE], ['tx', c.tx, TX_TITLE]]) {
      const got = await state(page, dir);
      assert.equal(got.reason, want, `${c.what}: ${dir} reason`);
      assert.equal(got.disabled, want ? 'true' : 'false', `${c.what}: ${dir} disabled`);
      assert.equal(got.title, want ? `${title} \u2014 ${want}` : title, `${c.what}: ${dir} title`);
    }
  }
  // An automatic burst animates and blocks its button with no reason text.
  await sample(page, { ...OPEN, rx_burst_avail: false, rx_burst_block: 'active', tx_burst_avail: false, tx_burst_block: 'active', active_meas: 'rx_timer', rx_active_burst: true });
  assert.deepEqual(await state(page, 'rx'), { disabled: 'true', reason: '', title: RX_TITLE, bursting: true });
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('before the first sample both buttons are drawn blocked and a click sends nothing', { skip }, async () => {
  const page = await openHostPage();
  const sent = () => page.evaluate(() => window.__sent.map((m) => m.type).filter((t) => t.endsWith('-burst')));
  const look = (dir) => page.locator(`[data-burst="${dir}"]`).evaluate((b) => ({
    disabled: b.getAttribute('aria-disabled'),
    dim: b.classList.contains('is-disabled'),
  }));
  for (const dir of ['rx', 'tx']) {
    assert.deepEqual(await look(dir), { disabled: 'true', dim: true }, `${dir} before any sample`);
    await page.locator(`[data-burst="${dir}"]`).click({ force: true });
  }
  assert.deepEqual(await sent(), []);
  await sample(page, OPEN);
  for (const dir of ['rx', 'tx']) assert.deepEqual(await look(dir), { disabled: 'false', dim: false }, `${dir} once open`);
  await page.locator('[data-burst="tx"]').click();
  assert.deepEqual(await sent(), ['tx-burst']);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a press posts once, shows the burst and ends on the host\'s report; a blocked click sends nothing', { skip }, async () => {
  const page = await openHostPage({ clock: true });
  const sent = () => page.evaluate(() => window.__sent.map((m) => m.type).filter((t) => t.endsWith('-burst')));
  await sample(page, { ...OPEN, rx_burst_avail: false, rx_burst_block: 'calibration' });
  await page.locator('[data-burst="rx"]').click({ force: true });  // aria-disabled: not "enabled" to Playwright
  assert.deepEqual(await sent(), [], 'blocked rx click');
  assert.equal(await page.locator('[data-burst="rx"]').evaluate((b) => document.activeElement === b), true, 'stays focusable');

  await page.locator('[data-burst="tx"]').click();
  assert.deepEqual(await sent(), ['tx-burst']);
  let tx = await state(page, 'tx');
  assert.equal(tx.bursting, true);
  assert.equal(tx.disabled, 'true');
  await page.locator('[data-burst="tx"]').dispatchEvent('click');
  assert.deepEqual(await sent(), ['tx-burst'], 'no second press while busy');

  // Running, then over: the first sample without the flag after one with it ends the press.
  await sample(page, { ...OPEN, tx_burst_avail: false, tx_burst_block: 'active', active_meas: 'tx_burst', tx_active_burst: true });
  assert.equal((await state(page, 'tx')).bursting, true);
  await sample(page, { ...OPEN, tx_burst_avail: true, tx_active_burst: false });
  tx = await state(page, 'tx');
  assert.equal(tx.bursting, false);
  assert.equal(tx.disabled, 'false');

  // A host that never reports the burst frees the button after 8 s.
  await page.locator('[data-burst="tx"]').click();
  assert.equal((await state(page, 'tx')).bursting, true);
  await page.clock.runFor(7900);
  assert.equal((await state(page, 'tx')).bursting, true);
  await page.clock.runFor(200);
  assert.equal((await state(page, 'tx')).bursting, false);
  assert.deepEqual(await sent(), ['tx-burst', 'tx-burst']);

  // The rx button the same way: an open press posts "rx-burst" once and shows
  // the burst until the host reports it over.
  await sample(page, OPEN);
  await page.locator('[data-burst="rx"]').click();
  await page.locator('[data-burst="rx"]').dispatchEvent('click');
  assert.deepEqual(await sent(), ['tx-burst', 'tx-burst', 'rx-burst']);
  assert.equal((await state(page, 'rx')).bursting, true);
  await sample(page, { ...OPEN, rx_burst_avail: false, rx_burst_block: 'active', active_meas: 'rx_burst', rx_active_burst: true });
  assert.equal((await state(page, 'rx')).bursting, true);
  await sample(page, { ...OPEN, rx_active_burst: false });
  assert.deepEqual(await state(page, 'rx'), { disabled: 'false', reason: '', title: RX_TITLE, bursting: false });
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a press ends with one sentence of its result; no network is said as such', { skip }, async () => {
  const page = await openHostPage({ clock: true });
  const notice = () => page.locator('[data-notice]').evaluate((e) => (e.hidden ? null : e.textContent));
  // A result already there when the page starts is old news.
  await sample(page, { ...OPEN, press: { dir: 'tx', out: 'committed', act: 'up', kbit: 8000, line_kbit: 8000, t_ms: 1 } });
  assert.equal(await notice(), null);
  const cases = [
    [{ dir: 'tx', out: 'committed', act: 'up', kbit: 8010, line_kbit: 8010 }, 'Upload line measured: 8.01 Mbit/s.'],
    [{ dir: 'tx', out: 'committed', act: 'up', kbit: 510, line_kbit: 510, line_ballpark: true },
      'Upload burst: about 0.51 Mbit/s, an estimate, not a measurement.'],
    [{ dir: 'tx', out: 'committed', act: 'hold', kbit: 9500, line_kbit: 10000 },
      'Upload burst read 9.50 Mbit/s; the line stays at 10.0 Mbit/s.'],
    [{ dir: 'tx', out: 'no_reading' }, 'Upload burst gave no reading; the line stays as it was.'],
    [{ dir: 'rx', out: 'gate_fail', why: 'calibration' },
      'Download burst could not tell the line from the router\u2019s burst allowance, so it gave no value.'],
    [{ dir: 'rx', out: 'abstain', why: 'busy_host' }, 'Download burst gave no value: the computer was too busy to time its echoes.'],
    [{ dir: 'rx', out: 'refused', why: 'too_slow' },
      'Download burst did not run: the download line is too slow for an echo ladder within the burst\u2019s share of it.'],
    [{ dir: 'tx', out: 'refused', why: 'shared' },
      'Upload burst did not run: the line is shared right now \u2014 a burst would measure the share, not the line.'],
  ];
  let t = 100;
  for (const [press, want] of cases) {
    await sample(page, { ...OPEN, press: { why: '', act: '', kbit: 0, line_kbit: 0, line_ballpark: false, ...press, t_ms: ++t } });
    assert.equal(await notice(), want, JSON.stringify(press));
  }
  // The same result again is no new sentence; it goes after 30 s.
  await page.clock.runFor(31000);
  await sample(page, { ...OPEN, press: { dir: 'tx', out: 'no_reading', t_ms: t } });
  assert.equal(await notice(), null);
  // No network wins over a press result, and goes when the network is back.
  await sample(page, { ...OPEN, last_rx: 0, no_network: true, press: { dir: 'tx', out: 'no_reading', t_ms: ++t } });
  assert.match(await notice(), /^No network: this computer has no route to the internet/);
  await sample(page, { ...OPEN, no_network: false, press: { dir: 'tx', out: 'no_reading', t_ms: t } });
  assert.equal(await notice(), 'Upload burst gave no reading; the line stays as it was.');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('deep calibration: a press posts once, shows the host\'s progress, then the report path until setup is left', { skip }, async () => {
  const page = await openHostPage({ clock: true });
  await page.locator('[data-cmd="toggle-screen"]').click();
  const sent = () => page.evaluate(() => window.__sent.map((m) => m.type).filter((t) => t === 'deep-cal'));
  const view = () => page.evaluate(() => ({
    disabled: document.querySelector('[data-cmd="deep-cal"]').getAttribute('aria-disabled'),
    reason: document.getElementById('deepcal-reason').textContent,
    progress: !document.querySelector('[data-deepcal-progress]').hidden,
    label: document.querySelector('[data-deepcal-label]').textContent,
    done: !document.querySelector('[data-deepcal-done]').hidden,
    report: document.querySelector('[data-deepcal-report]').textContent,
  }));
  const REPORT = '/home/u/.config/teqo_ledrix/deepcal_report.json';

  // Another measurement blocks the button with its sentence; a click sends nothing.
  await sample(page, { ...OPEN, active_meas: 'startup_cal', deepcal: null });
  assert.deepEqual(await view(), { disabled: 'true', reason: 'Calibrating the line, available when it finishes', progress: false,
    label: 'starting\u2026', done: false, report: '' });
  await page.locator('[data-cmd="deep-cal"]').click({ force: true });
  assert.deepEqual(await sent(), []);

  // Free: a press disables the button and shows "starting…" before the host confirms; a second click sends nothing.
  await sample(page, { ...OPEN, deepcal: null });
  assert.equal((await view()).disabled, 'false');
  await page.locator('[data-cmd="deep-cal"]').click();
  await page.locator('[data-cmd="deep-cal"]').dispatchEvent('click');
  assert.deepEqual(await sent(), ['deep-cal']);
  assert.deepEqual(await view(), { disabled: 'true', reason: '', progress: true, label: 'starting\u2026', done: false, report: '' });

  // The host's progress, then the end of the run with its report.
  const running = { running: true, stage: 3, stages: 15, label: '3/15 tau', report: null };
  await sample(page, { ...OPEN, active_meas: 'deepcal', deepcal: running });
  await page.clock.runFor(6000);  // confirmed: the 5 s press timer no longer matters
  assert.deepEqual(await view(), { disabled: 'true', reason: '', progress: true, label: '3/15 tau', done: false, report: '' });
  await sample(page, { ...OPEN, deepcal: { running: false, stage: 0, stages: 15, label: '', report: REPORT } });
  assert.deepEqual(await view(), { disabled: 'false', reason: '', progress: false, label: 'starting\u2026', done: true, report: REPORT });

  // Leaving setup drops the notice.
  await page.locator('[data-cmd="toggle-screen"]').click();
  await page.locator('[data-cmd="toggle-screen"]').click();
  assert.equal((await view()).done, false);

  // A host that never confirms frees the button after 5 s.
  await page.locator('[data-cmd="deep-cal"]').click();
  assert.equal((await view()).progress, true);
  await page.clock.runFor(5100);
  assert.deepEqual(await view(), { disabled: 'false', reason: '', progress: false, label: 'starting\u2026', done: false, report: '' });
  assert.deepEqual(await sent(), ['deep-cal', 'deep-cal']);
  assert.deepEqual(page.errors, []);
  await page.close();
});
