// Browser tests of the widget page: the page is served from the ui/ folder on
// loopback and driven in headless Chromium. Most tests run the page in its
// frozen demonstration mode (fixed clock, deterministic preview estimator) and
// drive extra states through window.__teqoBus; one runs it against a fake
// host bridge to check the messages the page sends inside the host.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { sharedBrowser, fakeBridge, missingPrerequisite, ARTIFACT_DIR } from './harness.mjs';
import { SENDERS_TABLE } from '../../ui/senders.js';

const missing = missingPrerequisite();
const FROZEN_NOW_MS = 1718700000000;

const shared = sharedBrowser(missing);

// A fresh page; fails the test on any uncaught page error. The stored
// preferences start empty apart from accepted licence terms (the dashboard
// lies behind the first-run dialog otherwise); firstRun: true leaves them
// empty. html: a function that rewrites index.html on its way to the page.
async function openPage(query, { colorScheme = 'dark', init = null, clock = false, firstRun = false, html = null } = {}) {
  const page = await shared.browser.context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.emulateMedia({ colorScheme, reducedMotion: 'no-preference' });
  if (init) await page.addInitScript(init);
  if (clock) await page.clock.install({ time: new Date('2026-01-01T12:00:00Z') });
  if (html) {
    await page.route(/\/index\.html(\?.*)?$/, async (route) => {
      const response = await route.fetch();
      await route.fulfill({ response, body: html(await response.text()) });
    });
  }
  // Start from known preferences: the browser profile is shared by all tests.
  await page.goto(shared.server.base + 'index.html?frozen=1');
  await page.evaluate((fresh) => {
    localStorage.clear();
    if (!fresh) {
      localStorage.setItem('teqoledrix.config', JSON.stringify({
        consent: { licenseAccepted: true, telemetry: false, dumpUpload: false, version: 1 },
      }));
    }
  }, firstRun);
  await page.goto(shared.server.base + 'index.html' + (query ? '?' + query : ''));
  page.errors = errors;
  return page;
}

const rowText = (page, row, sel) => page.locator(`[data-row="${row}"] ${sel}`).innerText();

// Pixels of a chart canvas that are clearly painted (more than the faint grid).
function paintedPixels(page, row) {
  return page.evaluate((r) => {
    const c = document.querySelector(`[data-row="${r}"] [data-canvas]`);
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let n = 0;
    for (let i = 3; i < d.length; i += 4) if (d[i] > 200) n++;
    return { n, w: c.width, h: c.height };
  }, row);
}

async function nextFrames(page) {
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

// Height the widget would be fitted to in the host.
function contentHeight(page) {
  return page.evaluate(() => {
    const bar = document.querySelector('.titlebar').getBoundingClientRect().height;
    const scr = getComputedStyle(document.querySelector('[data-screen="graphs"]'));
    const block = document.querySelector('[data-graphs]').getBoundingClientRect().height;
    return Math.ceil(bar + parseFloat(scr.paddingTop) + parseFloat(scr.paddingBottom) + block + 12);
  });
}

const skip = missing ? `skipped: ${missing}` : false;

// Words (runs of non-blanks up to 30 characters) of an element's text that are
// split across two lines.
function brokenWords(page, selector) {
  return page.locator(selector).evaluate((root) => {
    const out = [];
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      for (const m of n.data.matchAll(/\S{2,30}/g)) {
        const r = document.createRange();
        r.setStart(n, m.index);
        r.setEnd(n, m.index + m[0].length);
        const tops = new Set([...r.getClientRects()].map((x) => Math.round(x.top)));
        if (tops.size > 1) out.push(m[0]);
      }
    }
    return out;
  });
}

test('frozen demo renders three charts, numbers and subtitles', { skip }, async () => {
  const page = await openPage('frozen=240');
  await nextFrames(page);
  await page.setViewportSize({ width: 380, height: await contentHeight(page) });
  await nextFrames(page);

  for (const row of ['rx', 'tx', 'ping']) {
    const px = await paintedPixels(page, row);
    assert.ok(px.w > 100 && px.h > 20, `${row} canvas sized (${px.w}x${px.h})`);
    // The stroke runs across the 240 filled slots of 300: well over one row of pixels.
    assert.ok(px.n > px.w * 0.8, `${row} chart painted (${px.n} strong pixels)`);
  }
  assert.match(await rowText(page, 'rx', '[data-val]'), /^\d+\.\d\d$/);
  assert.match(await rowText(page, 'tx', '[data-val]'), /^\d+\.\d\d$/);
  assert.match(await rowText(page, 'ping', '[data-val]'), /^\d+\.\d$/);
  // Start-up ballpark (not yet measured) reads in parentheses; the tx line is committed.
  assert.equal(await rowText(page, 'rx', '.sub__left'), 'line (318 Mbit/s) · now');
  assert.equal(await rowText(page, 'rx', '.sub__right'), 'latest (318) · now');
  assert.equal(await rowText(page, 'tx', '.sub__left'), 'line 157 Mbit/s · now');
  assert.match(await rowText(page, 'ping', '.sub__right'), /^min RTT \d+\.\d ms$/);
  assert.equal(await page.locator('[data-calib-pct]').innerText(), '40%');
  assert.equal(await page.locator('[data-calov]').isHidden(), true, 'line calibration over after five ticks');
  assert.equal(await page.locator('[data-tx3-btn]').isVisible(), true, 'upload summary offered');
  assert.equal(await page.locator('[data-devdock]').isHidden(), true, 'no developer dock when frozen');
  assert.equal(await page.evaluate(() => typeof window.__teqoBus.pushTelemetry), 'function');

  fs.mkdirSync(ARTIFACT_DIR, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACT_DIR, 'dashboard-frozen-dark.png') });
  await page.emulateMedia({ colorScheme: 'light' });
  // Buttons fade their background over 120 ms: capture the settled light look.
  await page.waitForFunction(() => getComputedStyle(document.querySelector('.burst')).backgroundColor === 'rgb(230, 234, 237)');
  await nextFrames(page);
  await page.screenshot({ path: path.join(ARTIFACT_DIR, 'dashboard-frozen-light.png') });

  // The same picture every time: a second load shows the same numbers.
  const first = await page.locator('[data-graphrows]').innerText();
  const again = await openPage('frozen=240');
  assert.equal(await again.locator('[data-graphrows]').innerText(), first);
  assert.deepEqual(page.errors.concat(again.errors), []);
  await again.close();
  await page.close();
});

test('frozen with ten ticks: calibration over after five, trace stamped at 0.0 s', { skip }, async () => {
  const page = await openPage('frozen=10');
  const trace = await page.evaluate(() => {
    const got = [];
    window.__teqoBus.on((m) => { if (m.type === 'trace') got.push(...m.lines); });
    window.__teqoBus.send('read-trace');
    return got;
  });
  assert.ok(trace.length >= 1);
  for (const line of trace) assert.match(line, /^\[ {3}0\.0\] /);
  assert.equal(await page.locator('[data-calov]').isHidden(), true);
  await page.close();
});

test('theme cycles light, dark, auto and the auto theme follows the system', { skip }, async () => {
  const page = await openPage('frozen=20', { colorScheme: 'light' });
  const state = () => page.evaluate(() => ({
    attr: document.documentElement.getAttribute('data-theme'),
    surface: getComputedStyle(document.querySelector('.panel')).backgroundImage,
    text: getComputedStyle(document.body).color,
    title: document.querySelector('[data-theme-cycle]').title,
    icons: [...document.querySelectorAll('[data-theme-icon]')]
      .filter((i) => i.style.display !== 'none').map((i) => i.dataset.themeIcon),
  }));
  const btn = page.locator('[data-theme-cycle]');
  const autoLight = await state();
  assert.equal(autoLight.attr, null);
  assert.deepEqual(autoLight.icons, ['auto']);
  assert.equal(autoLight.title, 'Theme: System (click for Light)');

  await btn.click();
  const light = await state();
  assert.equal(light.attr, 'light');
  assert.deepEqual(light.icons, ['light']);
  assert.equal(light.title, 'Theme: Light (click for Dark)');
  assert.equal(light.text, 'rgb(26, 39, 51)');

  await btn.click();
  const dark = await state();
  assert.equal(dark.attr, 'dark');
  assert.equal(dark.text, 'rgb(234, 241, 248)');
  assert.notEqual(dark.surface, light.surface);

  await btn.click();
  const auto = await state();
  assert.equal(auto.attr, null);
  assert.equal(auto.text, 'rgb(26, 39, 51)', 'auto on a light system is light');
  await page.emulateMedia({ colorScheme: 'dark' });
  assert.equal((await state()).text, 'rgb(234, 241, 248)', 'auto follows the system to dark');

  // The chart colours are resolved again: the rx stroke is the dark-theme orange.
  await nextFrames(page);
  const rxStroke = await page.evaluate(() => {
    const c = document.querySelector('[data-row="rx"] [data-canvas]');
    const d = c.getContext('2d').getImageData(c.width - 3, 0, 1, c.height).data;
    for (let i = d.length - 4; i >= 0; i -= 4) if (d[i + 3] === 255) return [d[i], d[i + 1], d[i + 2]];
    return null;
  });
  assert.deepEqual(rxStroke, [253, 126, 20]);

  // Persisted (debounced) in the browser's storage.
  await page.waitForFunction(() => JSON.parse(localStorage.getItem('teqoledrix.config') || '{}').theme === 'auto');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('values read "—" before the first sample', { skip }, async () => {
  const page = await openPage('', { clock: true });
  for (const row of ['rx', 'tx', 'ping']) assert.equal(await rowText(page, row, '[data-val]'), '—');
  assert.equal(await page.locator('[data-calib-pct]').innerText(), '—');
  assert.equal(await page.locator('[data-devdock]').isHidden(), true, 'no developer dock in a browser without ?dev');
  await page.clock.runFor(1100);
  assert.match(await rowText(page, 'rx', '[data-val]'), /^\d/);
  assert.deepEqual(page.errors, []);
  await page.close();
  const dev = await openPage('dev');
  assert.equal(await dev.locator('[data-devdock]').isVisible(), true, 'the developer dock with ?dev');
  assert.deepEqual(dev.errors, []);
  await dev.close();
});

test('numbers, ages, ballpark parentheses and candidate freshness', { skip }, async () => {
  const page = await openPage('frozen=5');
  const show = (patch) => page.evaluate((p) => window.__teqoBus.pushTelemetry(p), patch);
  const cases = [
    // [why, patch, row, selector, expected]
    ['two decimals below 10', { last_rx: 1500 }, 'rx', '[data-val]', '1.50'],
    ['one decimal from 10', { last_rx: 16500 }, 'rx', '[data-val]', '16.5'],
    ['decimals chosen before rounding', { last_rx: 99960 }, 'rx', '[data-val]', '100.0'],
    ['none from 100', { last_tx: 335000 }, 'tx', '[data-val]', '335'],
    ['ping from 100 rounds', { last_ping: 123.4 }, 'ping', '[data-val]', '123'],
    ['ping 0 keeps a decimal', { last_ping: 0 }, 'ping', '[data-val]', '0.0'],
    ['ballpark in parentheses',
      { max_rx: 100000, max_rx_ballpark: true, max_rx_ts: FROZEN_NOW_MS - 270000 }, 'rx', '.sub__left', 'line (100 Mbit/s) · 4.5m ago'],
    ['measured line bare, 59.6 s reads as seconds',
      { max_rx: 100000, max_rx_ballpark: false, max_rx_ts: FROZEN_NOW_MS - 59600 }, 'rx', '.sub__left', 'line 100 Mbit/s · 60s ago'],
    ['twelve hours', { max_tx: 20000, max_tx_ts: FROZEN_NOW_MS - 12 * 3600000 }, 'tx', '.sub__left', 'line 20.0 Mbit/s · 12h ago'],
    ['no candidate', { rx_cand: 0 }, 'rx', '.sub__right', 'latest (—)'],
    ['candidate with age', { tx_cand: 150000, tx_cand_ts: FROZEN_NOW_MS - 2900 }, 'tx', '.sub__right', 'latest (150) · 2.9s ago'],
    ['a reading that was a lower bound shows as one',
      { tx_cand: 9000, tx_cand_bound: true, tx_cand_ts: FROZEN_NOW_MS - 2900 }, 'tx', '.sub__right', 'latest (≥ 9.00) · 2.9s ago'],
    ['a ping never measured (no timestamp) is no value', { last_ping: 0, last_ping_ts: 0 }, 'ping', '[data-val]', '—'],
    ['... also in its subtitle', { last_ping: 0, last_ping_ts: 0 }, 'ping', '.sub__left', '— ms · —'],
    ['no min RTT seen yet', { min_rtt: 0 }, 'ping', '.sub__right', 'min RTT — ms'],
  ];
  for (const [why, patch, row, sel, want] of cases) {
    await show(patch);
    assert.equal(await rowText(page, row, sel), want, why);
  }
  const muted = async (ageMs) => {
    await show({ rx_cand: 200000, rx_cand_ts: FROZEN_NOW_MS - ageMs });
    return page.locator('[data-row="rx"] .sub__right').evaluate((e) => e.classList.contains('muted'));
  };
  assert.equal(await muted(2900), false, 'a 2.9 s old candidate is fresh');
  assert.equal(await muted(3000), true, 'a 3.0 s old candidate is muted');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a telemetry message with null numbers does not break the page', { skip }, async () => {
  const page = await openPage('frozen=30');
  await page.evaluate(() => {
    const nulls = {};
    for (const k of ['timestamp', 'last_rx', 'last_tx', 'last_ping', 'last_ping_ts', 'min_rtt', 'min_rtt_ts',
      'max_rx', 'max_rx_ts', 'max_tx', 'max_tx_ts', 'rx_cand', 'rx_cand_ts', 'tx_cand', 'tx_cand_ts',
      'tx_slope', 'tx_slope_ts', 'tx_slope_lo', 'tx_slope_n', 'calib_rx_pct', 'line_cal_step',
      'line_cal_steps', 'rx_burst_max']) nulls[k] = null;
    window.__teqoBus.pushTelemetry(nulls);
    window.__teqoBus.push({ type: 'telemetry' });
    window.__teqoBus.push({ type: 'telemetry', log_tail: null, deepcal: 7, shared: 'yes' });
    window.__teqoBus.push(null);
    window.__teqoBus.push({ type: 'adapter-info', tx_hwm: null });
  });
  await nextFrames(page);
  assert.equal(await rowText(page, 'rx', '[data-val]'), '—');
  assert.equal(await rowText(page, 'ping', '[data-val]'), '—');
  assert.equal(await rowText(page, 'rx', '.sub__left'), 'line not measured yet');
  assert.equal(await rowText(page, 'ping', '.sub__left'), '— ms · —');
  assert.equal(await page.locator('[data-calib-pct]').innerText(), '0%');
  assert.equal(await page.locator('[data-tx3-btn]').isHidden(), true, 'no upload readings: no summary');
  assert.equal(await page.locator('[data-shared]').getAttribute('aria-label'), 'Line not shared', 'only true shares');
  // The next good sample renders normally and the charts still draw.
  await page.evaluate(() => window.__teqoBus.pushTelemetry({ last_rx: 250000, last_ping: 9.5 }));
  await nextFrames(page);
  assert.equal(await rowText(page, 'rx', '[data-val]'), '250');
  assert.equal(await rowText(page, 'ping', '[data-val]'), '9.5');
  assert.ok((await paintedPixels(page, 'rx')).n > 0);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a value never measured reads as no value, never as zero', { skip }, async () => {
  const page = await openPage('frozen=5');
  const cases = [
    // [why, patch, row, selector, expected]
    ['no committed line (0 means none)', { max_rx: 0, max_rx_ts: 0, max_rx_ballpark: true }, 'rx', '.sub__left', 'line not measured yet'],
    ['committed line missing', { max_tx: undefined, max_tx_ts: undefined }, 'tx', '.sub__left', 'line not measured yet'],
    ['committed line NaN', { max_rx: NaN }, 'rx', '.sub__left', 'line not measured yet'],
    ['committed line negative', { max_tx: -5 }, 'tx', '.sub__left', 'line not measured yet'],
    ['live rate NaN', { last_rx: NaN }, 'rx', '[data-val]', '—'],
    ['live rate null', { last_tx: null }, 'tx', '[data-val]', '—'],
    ['a measured idle rate of 0 is a value', { last_rx: 0 }, 'rx', '[data-val]', '0.00'],
    ['a measured line after none', { max_rx: 2000, max_rx_ballpark: false, max_rx_ts: FROZEN_NOW_MS - 5000 }, 'rx', '.sub__left', 'line 2.00 Mbit/s · 5.0s ago'],
  ];
  for (const [why, patch, row, sel, want] of cases) {
    await page.evaluate((p) => window.__teqoBus.pushTelemetry(p), patch);
    assert.equal(await rowText(page, row, sel), want, why);
  }
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('share indicator, calibration chip and overlay, upload summary', { skip }, async () => {
  const page = await openPage('frozen=10');
  const show = (patch) => page.evaluate((p) => window.__teqoBus.pushTelemetry(p), patch);
  const share = () => page.locator('[data-shared]').evaluate((b) => ({
    wan: b.classList.contains('is-wan'), lan: b.classList.contains('is-lan'),
    label: b.getAttribute('aria-label'), word: b.querySelector('[data-shared-text]').textContent,
  }));
  await show({ shared: true });
  assert.deepEqual(await share(), { wan: true, lan: false, label: 'Line is shared with other hosts (contended)', word: 'shared' });
  await show({ shared: true, lan_shared: true });
  assert.deepEqual(await share(), { wan: false, lan: true, label: 'Local (LAN-to-LAN) traffic active on this network', word: 'LAN' });
  await show({});
  assert.deepEqual(await share(), { wan: false, lan: false, label: 'Line not shared', word: 'not shared' });
  assert.equal(await page.locator('[data-a11y-live]').textContent(), 'Line no longer shared');

  const bar = () => page.locator('[data-calov-bar]').evaluate((b) => [b.max, b.value, b.getAttribute('aria-valuetext')]);
  await show({ line_cal_running: true, line_cal_step: 4, line_cal_steps: 5 });
  assert.equal(await page.locator('[data-calov]').isVisible(), true);
  assert.deepEqual(await bar(), [5, 4.5, 'Step 5 of 5']);
  await show({ line_cal_running: true, line_cal_step: 3, line_cal_steps: 0 });
  assert.deepEqual(await bar(), [1, 0.5, 'Step 1 of 1']);
  await show({ line_cal_running: false });
  assert.equal(await page.locator('[data-calov]').isHidden(), true);
  assert.equal(await page.locator('[data-a11y-live]').textContent(), 'Calibration finished');

  await show({ calib_rx_pct: 100, calib_rx_reason: 'measured rx line committed' });
  const chip = page.locator('[data-calib="rx"]');
  assert.equal(await chip.getAttribute('aria-label'), 'Download calibration 100 percent, measured rx line committed');
  assert.equal(await chip.evaluate((c) => c.classList.contains('is-done')), true);
  await show({ calib_rx_pct: 140 });
  assert.equal(await page.locator('[data-calib-pct]').innerText(), '100%');

  // Upload summary: the three readings with ages, hidden when there is none.
  await page.evaluate(() => window.__teqoBus.pushAdapter({}));
  await show({});
  const pop = page.locator('[data-tx3-pop]');
  assert.equal(await pop.isVisible(), false, 'popover closed until hovered or focused');
  await page.locator('[data-tx3-btn]').hover();
  assert.equal(await pop.isVisible(), true);
  assert.deepEqual(await pop.locator('dt').allInnerTexts(), ['sustained', 'burst', 'floor']);
  assert.deepEqual(await pop.locator('dd').allInnerTexts(),
    ['165 Mbit/s · 5.0h ago', '158 Mbit/s · 4.0s ago', '148 Mbit/s · 9 reads']);
  await page.evaluate(() => window.__teqoBus.pushAdapter({ tx_hwm: 0 }));
  await show({ tx_slope: 0, tx_slope_lo: 0 });
  assert.equal(await page.locator('[data-tx3-btn]').isHidden(), true);

  // The log panel shows the last three trace lines when switched on.
  await page.locator('[data-show-log]').check();
  await show({ log_tail: ['a', 'b', 'c', 'd'] });
  assert.equal(await page.locator('[data-logpanel]').innerText(), 'b\nc\nd');
  // Three short lines fit exactly: nothing is cut off and nothing scrolls.
  const fit = await page.locator('[data-logpanel]').evaluate((p) => [p.scrollHeight, p.clientHeight, p.scrollTop]);
  assert.ok(fit[0] <= fit[1] && fit[2] === 0, `three lines fit the panel (scroll ${fit[0]} in ${fit[1]}, at ${fit[2]})`);
  // Entries that wrap: the panel starts at an entry, shows whole entries only and
  // breaks lines between words.
  const long = (n) => `[12:00:0${n}] entry ${n} ` + 'measured queueoccupancy downloadcapacity '.repeat(2);
  await show({ log_tail: [long(1), long(2), long(3)] });
  const view = await page.locator('[data-logpanel]').evaluate((p) => {
    const box = p.getBoundingClientRect();
    const entries = [...p.children].map((e) => e.getBoundingClientRect());
    return { texts: [...p.children].map((e) => e.textContent), firstTop: entries[0].top - box.top - p.clientTop,
      padTop: parseFloat(getComputedStyle(p).paddingTop), allInside: entries.every((r) => r.bottom <= box.bottom + 0.5) };
  });
  assert.ok(view.texts.length >= 1 && view.texts.every((t) => t.startsWith('[12:00:0')), 'whole entries: ' + view.texts);
  assert.equal(view.texts[view.texts.length - 1], long(3), 'the newest entry is shown');
  assert.ok(Math.abs(view.firstTop - view.padTop) < 1 && view.allInside, JSON.stringify(view));
  assert.deepEqual(await brokenWords(page, '[data-logpanel]'), [], 'no word broken across lines');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('keyboard focus reaches every control and shows a focus ring', { skip }, async () => {
  const page = await openPage('frozen=30');
  const controls = await page.evaluate(() => {
    const all = [...document.querySelectorAll('button, input, select, a[href], [tabindex]:not([tabindex="-1"])')];
    return all.filter((e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden')
      .map((e, i) => { e.dataset.focusProbe = String(i); return String(i); });
  });
  assert.ok(controls.length >= 10, `controls found: ${controls.length}`);
  const reached = new Set();
  for (let i = 0; i < controls.length + 3; i++) {
    await page.keyboard.press('Tab');
    const got = await page.evaluate(() => {
      const e = document.activeElement;
      const cs = getComputedStyle(e);
      return { id: e.dataset.focusProbe, outline: cs.outlineStyle + ' ' + cs.outlineWidth };
    });
    if (got.id !== undefined) {
      reached.add(got.id);
      assert.equal(got.outline, 'solid 2px', `focus ring on control ${got.id}`);
    }
  }
  assert.deepEqual([...reached].sort(), [...controls].sort());
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('inside the host: messages through window.chrome.webview', { skip }, async () => {
  const page = await openPage('', { init: fakeBridge });
  const sent = () => page.evaluate(() => window.__sent.map((m) => m.type));
  assert.deepEqual(await sent(), ['ui-ready']);
  // Before the settings arrive the theme button shows one icon, not all three.
  const themeIcons = () => page.locator('[data-theme-icon]').evaluateAll((all) =>
    all.filter((e) => e.getClientRects().length > 0).map((e) => e.dataset.themeIcon));
  assert.deepEqual(await themeIcons(), ['auto']);
  assert.equal(await page.evaluate(() => typeof window.__teqoBus), 'undefined', 'no preview bus in the host');
  assert.equal(await page.locator('[data-devdock]').isHidden(), true, 'no developer dock without ?dev');

  await page.evaluate(() => window.__deliver({
    type: 'config', build: 2112, assets: 'embedded', group: 'graphs', geom: { graphs: null, panel: null },
    prefs: { theme: 'light', graphs: { ping: false }, alwaysOnTop: false, labelsSeen: true,
      consent: { licenseAccepted: true, telemetry: false, dumpUpload: false, version: 1 } },
  }));
  const types = await sent();
  assert.deepEqual(types.slice(0, 4), ['ui-ready', 'set-always-on-top', 'set-autostart', 'query-adapter']);
  assert.equal(await page.evaluate(() => window.__sent[1].on), false);
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'light');
  assert.equal(await page.evaluate(() => document.documentElement.dataset.assets), 'embedded');
  assert.equal(await page.locator('[data-row="ping"]').isHidden(), true);
  assert.deepEqual(await themeIcons(), ['light']);
  const close = page.locator('[data-cmd="close"]');
  assert.equal(await close.getAttribute('title'), 'Hide to tray');
  // Without a tray icon the host minimises instead, and the button says so.
  await page.evaluate(() => window.__deliver({ type: 'config', tray: false }));
  assert.equal(await close.getAttribute('title'), 'Minimize');
  assert.equal(await close.getAttribute('aria-label'), 'Minimize window');
  // The setup screen's login start row says which entry it writes and what it starts.
  await page.evaluate(() => window.__deliver({ type: 'config',
    autostart: { file: '~/.config/autostart/Teqo-Ledrix.desktop', program: '/usr/local/bin/teqo_ledrix' } }));
  assert.equal(await page.locator('[data-autostart-where]').textContent(),
    'Entry ~/.config/autostart/Teqo-Ledrix.desktop, starts /usr/local/bin/teqo_ledrix');

  await page.evaluate(() => window.__deliver({ type: 'telemetry', timestamp: Date.now(), last_rx: 42000, last_ping: null }));
  assert.equal(await rowText(page, 'rx', '[data-val]'), '42.0');

  // Theme change persists to the host, whole, without the retired keys.
  await page.locator('[data-theme-cycle]').click();
  await page.waitForFunction(() => window.__sent.some((m) => m.type === 'set-config'));
  const prefs = await page.evaluate(() => window.__sent.find((m) => m.type === 'set-config').prefs);
  assert.equal(prefs.theme, 'dark');
  assert.equal(prefs.graphs.rx, true);
  assert.equal(prefs.graphs.ping, false);
  assert.equal('labelsSeen' in prefs, false);

  // Escape hides to the tray unless the focus is in a text field.
  await page.evaluate(() => { window.__sent = []; });
  await page.locator('[data-graph-toggle="rx"]').focus();
  await page.keyboard.press('Escape');
  assert.deepEqual(await sent(), ['minimize']);

  // Screen switch: queries and the panel group.
  await page.evaluate(() => { window.__sent = []; });
  await page.locator('[data-cmd="toggle-screen"]').click();
  assert.deepEqual((await sent()).slice(0, 4), ['query-adapter', 'query-setup', 'read-trace', 'switch-group']);
  assert.equal(await page.locator('[data-screen="setup"]').isVisible(), true);
  assert.equal(await page.locator('[data-tools]').isHidden(), true);
  await page.evaluate(() => window.__deliver({ type: 'show-screen', screen: 'graphs' }));
  assert.equal(await page.locator('[data-screen="graphs"]').isVisible(), true);
  assert.deepEqual(page.errors, []);
  await page.close();
});

// The page stays idle when nothing changes and while nobody sees it: a sample
// that repeats the figures on screen writes nothing, and samples that arrive
// while the page is hidden are only kept (the charts' ring fills, nothing is
// written or announced) until it is visible again, which shows the newest.
test('inside the host: unchanged figures are not written again, a hidden page only keeps its samples', { skip }, async () => {
  const page = await openPage('', { init: fakeBridge });
  await page.evaluate(() => window.__deliver({
    type: 'config', build: 2112, group: 'graphs', geom: { graphs: null, panel: null },
    prefs: { showLog: true, consent: { licenseAccepted: true, telemetry: false, dumpUpload: false, version: 1 } },
  }));
  const at = Date.now() - 3 * 86400000; // ages of days: no text changes while the test runs
  const sampleAt = (i, rxKbps) => ({
    type: 'telemetry', timestamp: at + i * 1000, last_rx: rxKbps, last_tx: 2000, last_ping: 12.5, last_ping_ts: at + i * 1000,
    min_rtt: 9, max_rx: 50000, max_rx_ts: at, max_tx: 10000, max_tx_ts: at, rx_cand: 0, tx_cand: 0,
    calib_rx_pct: 40, calib_rx_reason: 'learning', tx_slope: 9000, tx_slope_ts: at, log_tail: ['[12:00:00] one'],
    rx_burst_avail: true, tx_burst_avail: true,
  });
  await page.evaluate((m) => window.__deliver(m), sampleAt(0, 42000));
  assert.equal(await rowText(page, 'rx', '[data-val]'), '42.0');
  const mutationsFor = (m) => page.evaluate((msg) => new Promise((resolve) => {
    const seen = [];
    const obs = new MutationObserver((list) => {
      for (const r of list) seen.push(r.type + ' ' + (r.attributeName || '') + ' ' + (r.target.className || r.target.nodeName));
    });
    obs.observe(document.getElementById('app'),
      { subtree: true, childList: true, characterData: true, attributes: true });
    window.__deliver(msg);
    setTimeout(() => { obs.disconnect(); resolve(seen); }, 50);
  }), m);
  assert.deepEqual(await mutationsFor(sampleAt(0, 42000)), [], 'the same sample again');

  const live = () => page.locator('[data-a11y-live]').textContent();
  const announced = await live();
  await page.evaluate(() => {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
    document.dispatchEvent(new Event('visibilitychange'));
  });
  const whileHidden = [];
  for (let i = 1; i <= 8; i++) whileHidden.push(...await mutationsFor({ ...sampleAt(i, 42000 + i * 1000), shared: true }));
  assert.deepEqual(whileHidden, [], 'nothing is written while hidden');
  assert.equal(await rowText(page, 'rx', '[data-val]'), '42.0');
  assert.equal(await live(), announced, 'nothing is announced while hidden');

  await page.evaluate(() => {
    delete document.hidden;
    document.dispatchEvent(new Event('visibilitychange'));
  });
  assert.equal(await rowText(page, 'rx', '[data-val]'), '50.0', 'the newest sample shows');
  assert.equal(await page.locator('[data-shared]').evaluate((b) => b.classList.contains('is-wan')), true);
  await nextFrames(page);
  // Nine samples in the ring: the line starts 8/299 of the width left of the right edge.
  const firstPainted = await page.evaluate(() => {
    const c = document.querySelector('[data-row="rx"] [data-canvas]');
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    for (let x = 0; x < c.width; x++) {
      for (let y = 0; y < c.height; y++) if (d[(y * c.width + x) * 4 + 3] > 200) return x / c.width;
    }
    return 1;
  });
  assert.ok(firstPainted > 0.95 && firstPainted < 0.985, `line starts at ${firstPainted}`);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('setup: a failed store save or trace write shows at the top until one lands, without touching the settings', { skip }, async () => {
  const page = await openPage('', { init: fakeBridge });
  await page.evaluate(() => window.__deliver({
    type: 'config', build: 2112, assets: 'embedded', group: 'panel', geom: { graphs: null, panel: null },
    prefs: { labelsSeen: true, consent: { licenseAccepted: true, telemetry: false, dumpUpload: false, version: 1 } },
  }));
  await page.evaluate(() => window.__deliver({ type: 'show-screen', screen: 'setup' }));
  const fault = page.locator('[data-store-fault]');
  const why = 'could not be saved (write_failed: Read-only file system); the learned values live on until the program ends';
  await page.evaluate((w) => window.__deliver({ type: 'setup', caps: {}, version: { name: '0.9', build: 2112 },
    setup: { trigger_mbit: 7 }, store_fault: w }), why);
  assert.equal(await fault.isVisible(), true);
  assert.equal(await fault.textContent(), 'Learned line values are not being saved: ' + why);
  assert.equal(await fault.getAttribute('role'), 'alert');
  // A field being edited keeps its value when the fault changes or clears.
  await page.evaluate(() => { document.querySelector('[data-setup="trigger_mbit"]').value = '9'; });
  await page.evaluate(() => window.__deliver({ type: 'store-fault', fault: null }));
  assert.equal(await fault.isHidden(), true);
  assert.equal(await page.locator('[data-setup="trigger_mbit"]').inputValue(), '9');
  await page.evaluate(() => window.__deliver({ type: 'store-fault', fault: 'linespeed_fp.json could not be read at start' }));
  assert.equal(await fault.textContent(), 'Learned line values are not being saved: linespeed_fp.json could not be read at start');
  // A "setup" record without the member (an older host) leaves the line as it is; null clears it.
  await page.evaluate(() => window.__deliver({ type: 'setup', caps: {}, setup: { trigger_mbit: 9 } }));
  assert.equal(await fault.isVisible(), true);
  await page.evaluate(() => window.__deliver({ type: 'setup', caps: {}, setup: { trigger_mbit: 9 }, store_fault: null }));
  assert.equal(await fault.isHidden(), true);
  // Trace lines that miss trace.txt show the same way, beside it.
  const traceFault = page.locator('[data-trace-fault]');
  assert.equal(await traceFault.isHidden(), true);
  const cause = 'trace.txt could not be written (a folder stands in its place)';
  await page.evaluate((w) => window.__deliver({ type: 'setup', caps: {}, setup: { trigger_mbit: 9 }, store_fault: null,
    trace_fault: w }), cause);
  assert.equal(await traceFault.textContent(), 'Trace lines are not being kept: ' + cause);
  assert.equal(await traceFault.getAttribute('role'), 'alert');
  assert.equal(await fault.isHidden(), true);
  await page.evaluate(() => window.__deliver({ type: 'trace-fault', fault: null }));
  assert.equal(await traceFault.isHidden(), true);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the widget zooms with the window width', { skip }, async () => {
  const page = await openPage('frozen=20');
  const cases = [
    // [width px, root font, chart line width, why]
    [270, '10px', '1px', 'width / 27, thin lines below a 12 px font'],
    [324, '12px', '2px', 'from 12 px the lines are 2 px'],
    [200, '9px', '1px', 'the 9 px floor'],
    [760, '28.15px', '2px', 'no upper bound'],
  ];
  for (const [w, font, line, why] of cases) {
    await page.setViewportSize({ width: w, height: 300 });
    await page.waitForFunction((f) => getComputedStyle(document.documentElement).fontSize === f, font, { timeout: 2000 })
      .catch(() => {});
    const got = await page.evaluate(() => [getComputedStyle(document.documentElement).fontSize,
      getComputedStyle(document.documentElement).getPropertyValue('--line-w').trim()]);
    assert.deepEqual(got, [font, line], why);
  }
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('reduced motion, more contrast and forced colours', { skip }, async () => {
  const page = await shared.browser.context.newPage();
  await page.emulateMedia({ colorScheme: 'dark', reducedMotion: 'reduce' });
  await page.goto(shared.server.base + 'index.html?frozen=20');
  await page.evaluate(() => window.__teqoBus.pushTelemetry({ shared: true }));
  await nextFrames(page);
  const ring = await page.locator('.sonar__ring--1').evaluate((r) => {
    const cs = getComputedStyle(r);
    return { dur: parseFloat(cs.animationDuration), opacity: cs.opacity };
  });
  assert.ok(ring.dur < 0.001, `animations finish at once (${ring.dur}s)`);
  assert.equal(ring.opacity, '0.9', 'the resting sonar stays readable');

  const muted = () => page.locator('.row__unit').first().evaluate((e) => getComputedStyle(e).color);
  assert.equal(await muted(), 'rgb(159, 179, 198)');
  await page.emulateMedia({ contrast: 'more' });
  assert.equal(await muted(), 'rgb(200, 214, 228)', 'more contrast lifts muted text');
  const border = await page.locator('.panel').evaluate((e) => getComputedStyle(e).borderTopColor);
  assert.equal(border, 'rgba(255, 255, 255, 0.4)');

  await page.emulateMedia({ contrast: 'no-preference', forcedColors: 'active' });
  assert.equal(await page.locator('.panel').evaluate((e) => getComputedStyle(e).boxShadow), 'none');
  await page.close();
});

test('share replay shows wan, then lan, then the live state', { skip }, async () => {
  const page = await openPage('frozen=10', { clock: true });
  const state = () => page.locator('[data-shared]').evaluate((b) =>
    (b.classList.contains('is-wan') ? 'wan' : b.classList.contains('is-lan') ? 'lan' : 'none') +
    (b.title.endsWith(' (preview)') ? ' preview' : ''));
  assert.equal(await state(), 'none');
  await page.locator('[data-shared]').click();
  assert.equal(await state(), 'wan preview');
  await page.evaluate(() => window.__teqoBus.pushTelemetry({ shared: true, lan_shared: true }));
  assert.equal(await state(), 'wan preview', 'live updates wait for the replay');
  await page.clock.runFor(5000);
  assert.equal(await state(), 'lan preview');
  await page.evaluate(() => window.__teqoBus.pushTelemetry({ shared: true }));
  await page.clock.runFor(5000);
  assert.equal(await state(), 'wan', 'back to the live state recorded meanwhile');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('graph toggles hide rows and persist in the browser', { skip }, async () => {
  const page = await openPage('frozen=20');
  await page.locator('[data-graph-toggle="ping"]').uncheck();
  assert.equal(await page.locator('[data-row="ping"]').isHidden(), true);
  await page.waitForFunction(() => {
    const c = JSON.parse(localStorage.getItem('teqoledrix.config') || '{}');
    return c.graphs && c.graphs.ping === false && c.graphs.rx === true && 'geom' in c;
  });
  await page.reload();
  assert.equal(await page.locator('[data-row="ping"]').isHidden(), true, 'restored from local storage');
  assert.equal(await page.locator('[data-graph-toggle="ping"]').isChecked(), false);
  // A stored value that does not parse is ignored.
  await page.evaluate(() => localStorage.setItem('teqoledrix.config', '{not json'));
  await page.reload();
  assert.equal(await page.locator('[data-row="ping"]').isVisible(), true);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the preview estimator loads only when no host drives the page, and is ready at load', { skip }, async () => {
  const silentBridge = () => {
    window.chrome = window.chrome || {};
    window.chrome.webview = { postMessage: () => {}, addEventListener: () => {}, removeEventListener: () => {} };
  };
  const cases = [
    // [query, in a host, preview expected, why]
    ['', false, true, 'a plain browser'],
    ['frozen=5', false, true, 'the frozen demonstration in a browser'],
    ['', true, false, 'inside the host'],
    ['frozen=5', true, true, 'the frozen demonstration plays its own estimator, even in the host'],
  ];
  for (const [query, host, expected, why] of cases) {
    const page = await openPage(query, { init: host ? silentBridge : null });
    const requested = [];
    page.on('request', (r) => requested.push(new URL(r.url()).pathname));
    await page.reload();
    const got = { loaded: requested.includes('/preview.js'), bus: await page.evaluate(() => typeof window.__teqoBus) };
    assert.deepEqual(got, { loaded: expected, bus: expected ? 'object' : 'undefined' }, why);
    assert.deepEqual(page.errors, [], why);
    await page.close();
  }
});

test('preview estimator answers requests like the host', { skip }, async () => {
  const page = await openPage('frozen=10', { clock: true });
  await page.evaluate(() => {
    window.__got = [];
    window.__teqoBus.on((m) => window.__got.push(m));
  });
  const last = (type) => page.evaluate((t) => window.__got.filter((m) => m.type === t).pop() || null, type);
  const send = (type, payload) => page.evaluate(([t, p]) => window.__teqoBus.send(t, p), [type, payload]);

  await send('query-setup');
  const setup = await last('setup');
  assert.deepEqual(setup.version, { name: '0.9', build: 100 });
  assert.equal(Object.keys(setup.setup).length, 31);
  assert.equal(setup.setup.flood_host, '192.0.2.1');

  // Like the host, a changed advanced-measurement consent answers with a fresh block.
  await send('set-setup', { setup: Object.assign({}, setup.setup, { etw_elevate: false }) });
  assert.deepEqual((await last('caps')).caps, { etw_tier: 'off', etw_reason: 'not_consented', flow_source: 'counters', can_grant: false });
  await send('elevate-request', { on: true });
  assert.equal((await last('caps')).caps.etw_tier, 'pending');
  await page.evaluate(() => window.__teqoBus.pushCaps({ etw_tier: 'on' }));
  assert.equal((await last('caps')).caps.etw_tier, 'on');

  await send('clear-all');
  await page.evaluate(() => window.__teqoBus.pushTelemetry({}));
  const cleared = await last('telemetry');
  assert.equal(cleared.max_rx, 0);
  assert.equal(cleared.rx_burst_avail, false);
  assert.equal(cleared.rx_burst_block, 'no_tx');

  // The demo battery: 15 steps of 700 ms; a second request during the run changes nothing.
  await send('deep-cal');
  await send('deep-cal');
  const running = await last('telemetry');
  assert.equal(running.deepcal.running, true);
  assert.equal(running.deepcal.label, '0/15 preflight');
  assert.equal(running.active_meas, 'deepcal');
  await page.clock.runFor(15 * 700);
  const done = await last('telemetry');
  assert.equal(done.deepcal.running, false);
  assert.match(done.deepcal.report, /deepcal_report\.json$/);
  await send('read-trace');
  const lines = (await last('trace')).lines;
  assert.equal(lines.filter((l) => l.includes('[deepcal] start:')).length, 1);
  assert.ok(lines.some((l) => l.includes('[deepcal] arming: SKIPPED (not yet implemented)')));
  assert.ok(lines.some((l) => l.includes('[deepcal] done: report=')));
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('line-labels banner: shown once on the prompt, gone for good once a label is set, its two buttons', { skip }, async () => {
  const page = await openPage('frozen=10');
  const banner = page.locator('[data-labels-banner]');
  const push = (m) => page.evaluate((msg) => window.__teqoBus.push(msg), m);
  const prompt = () => push({ type: 'usage-labels-prompt' });

  await prompt();
  assert.equal(await banner.isVisible(), true, 'the preview answers query-setup with empty labels');
  await push({ type: 'setup', setup: { line_isp: 'ACME' } });
  assert.equal(await banner.isHidden(), true, 'a label arrives: the banner goes');
  await push({ type: 'setup', setup: {} });
  assert.equal(await banner.isHidden(), true, 'and never comes back by itself');

  await push({ type: 'setup', setup: { line_down_mbit: '0', line_isp: '' } });
  await prompt();
  assert.equal(await banner.isVisible(), true, 'the text "0" counts as empty');
  await page.locator('[data-labels-later]').click();
  assert.equal(await banner.isHidden(), true);
  assert.equal(await page.evaluate(() => document.activeElement.dataset.cmd), 'toggle-screen', '"Not now" focuses the screen switch');

  await prompt();
  await page.locator('[data-labels-add]').click();
  await nextFrames(page);
  assert.equal(await banner.isHidden(), true);
  assert.equal(await page.locator('[data-screen="setup"]').isVisible(), true);
  assert.equal(await page.locator('[data-setup-sec="yourline"]').evaluate((d) => d.open), true, '"Your line" opened');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.setup), 'line_isp');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('charts: grid only for one sample, young rings fill from the right, scale floors', { skip }, async () => {
  const page = await openPage('', { clock: true }); // no tick runs: only pushed samples
  const push = (p) => page.evaluate((patch) => window.__teqoBus.pushTelemetry(patch), p);
  // Strong (stroke) pixels of a chart: their leftmost x and, in the column just inside
  // the right edge, their mean y, both in CSS pixels; plus the y the scale predicts.
  const probe = (row, value, scale) => page.evaluate(([r, v, sc]) => {
    const c = document.querySelector(`[data-row="${r}"] [data-canvas]`);
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    const dpr = c.width / c.getBoundingClientRect().width;
    let minX = Infinity;
    const ys = [];
    for (let y = 0; y < c.height; y++) {
      for (let x = 0; x < c.width; x++) {
        if (d[(y * c.width + x) * 4 + 3] < 200) continue;
        minX = Math.min(minX, x);
        if (x === c.width - 4) ys.push(y);
      }
    }
    const h = c.getBoundingClientRect().height;
    return {
      strong: ys.length > 0 || minX !== Infinity,
      leftCss: minX / dpr,
      widthCss: c.width / dpr,
      yCss: ys.length ? (ys.reduce((a, b) => a + b, 0) / ys.length + 0.5) / dpr : null,
      wantY: h - 3 - (v / sc) * (h - 6),
    };
  }, [row, value, scale]);
  const quiet = { last_rx: 500, last_tx: 500, last_ping: 1, max_rx: 0, rx_cand: 0, max_tx: 0, tx_cand: 0 };

  await push(quiet);
  await nextFrames(page);
  assert.equal((await probe('rx', 0.5, 1.15)).strong, false, 'one sample: grid lines only');

  await push(quiet);
  await nextFrames(page);
  const two = await probe('rx', 0.5, 1.15);
  assert.ok(two.leftCss >= two.widthCss * 298 / 299 - 3, `two samples sit at the right edge (from x=${two.leftCss})`);

  for (let i = 0; i < 8; i++) await push(quiet);
  await nextFrames(page);
  for (const [row, v, scale] of [['rx', 0.5, 1.15], ['tx', 0.5, 1.15], ['ping', 1, 5.75]]) {
    const got = await probe(row, v, scale);
    assert.ok(Math.abs(got.yCss - got.wantY) < 1.5, `${row} scales to ${scale}: line at ${got.yCss}, want ${got.wantY}`);
  }
  assert.deepEqual(page.errors, []);
  await page.close();
});

// Each drawn chart frame costs the host a repaint: a sample that would only scroll
// the lines waits until the scroll adds up to a few device pixels, one that moves
// a line is drawn at once.
test('charts: a changed value draws at once, a sample that only scrolls waits for 4 device pixels', { skip }, async () => {
  const page = await openPage('', { clock: true }); // no tick runs: only pushed samples
  const push = (p) => page.evaluate((patch) => window.__teqoBus.pushTelemetry(patch), p);
  // Frames drawn on the rx chart: each one begins by clearing it.
  await page.evaluate(() => {
    const canvas = document.querySelector('[data-row="rx"] [data-canvas]');
    const clear = CanvasRenderingContext2D.prototype.clearRect;
    window.__rxFrames = 0;
    CanvasRenderingContext2D.prototype.clearRect = function (...args) {
      if (this.canvas === canvas) window.__rxFrames++;
      return clear.apply(this, args);
    };
  });
  const frames = async () => {
    await nextFrames(page);
    return page.evaluate(() => window.__rxFrames);
  };
  const quiet = { last_rx: 500, last_tx: 500, last_ping: 1, max_rx: 0, rx_cand: 0, max_tx: 0, tx_cand: 0 };
  const moved = { ...quiet, last_rx: 900 };
  await push(quiet);
  await push(quiet);
  const start = await frames();
  await push(quiet);
  assert.equal(await frames(), start, 'the same value again: not drawn');
  await push(moved);
  assert.equal(await frames(), start + 1, 'a new value: drawn at once');
  // Samples until the lines have scrolled 4 device pixels, summed as the page sums them.
  const needed = await page.evaluate(() => {
    const step = document.querySelector('[data-row="rx"] [data-canvas]').width / 299;
    let px = 0;
    let n = 0;
    while (px < 4) {
      px += step;
      n++;
    }
    return n;
  });
  for (let i = 1; i < needed; i++) await push(moved);
  assert.equal(await frames(), start + 1, `${needed - 1} samples of scroll only: not drawn yet`);
  await push(moved);
  assert.equal(await frames(), start + 2, `drawn after ${needed} samples`);
  assert.deepEqual(page.errors, []);
  await page.close();
});

// ---------- first-run dialog, licence viewer, usage-data disclosure ----------

const hostConfig = (consent) => ({
  type: 'config', build: 2112, assets: 'embedded', group: 'graphs', geom: { graphs: null, panel: null },
  prefs: { consent },
});

const NOT_ACCEPTED = { licenseAccepted: false, telemetry: false, dumpUpload: false, version: 1 };

// Where keyboard focus is: inside the first-run dialog or not, and which control.
const focusState = (page) => page.evaluate(() => {
  const e = document.activeElement;
  return {
    inside: !!e.closest('[data-onboarding]'),
    mark: Object.keys(e.dataset)[0] || e.tagName.toLowerCase(),
  };
});

test('first run inside the host: shown until accepted, then consent, autostart and the widget', { skip }, async () => {
  const page = await openPage('', { init: fakeBridge });
  const dlg = page.locator('[data-onboarding]');
  const acceptBtn = page.locator('[data-accept]');
  const sent = () => page.evaluate(() => window.__sent);

  await page.evaluate((m) => window.__deliver(m), hostConfig(NOT_ACCEPTED));
  assert.equal(await dlg.isVisible(), true);
  // Accepting switches on the start at login (the setting's default): the dialog says so.
  assert.match(await page.locator('[data-ob-autostart]').innerText(), /starts Teqo Ledrix each time you log in.*Start at login/s);
  // ... and what it sends, as the README and the help text do: the same table, cell by cell.
  const want = SENDERS_TABLE.split('\n').filter((l) => l.startsWith('|') && !/^\|-/.test(l))
    .map((l) => l.slice(1, -1).split('|').map((c) => c.trim()));
  const shown = await page.locator('[data-ob-traffic] table tr').evaluateAll((trs) =>
    trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
  assert.deepEqual(shown, want);
  assert.ok(want.length >= 9 && want[0].length === 7, 'a header and a row per sender, five line columns');
  assert.match(await page.locator('[data-ob-traffic]').innerText(), /Each figure is the\s+program.s own cap/);
  // It opens at its top: the heading and the warning about metered connections in view, focus
  // on the required box without scrolling to it; the host then grows the window to the panel size.
  await nextFrames(page);
  await page.setViewportSize({ width: 560, height: 620 });
  await nextFrames(page);
  assert.equal(await page.locator('[data-onboarding] .modal__body').evaluate((b) => b.scrollTop), 0);
  for (const sel of ['#ob-title', '#ob-desc']) {
    const inView = await page.locator(sel).evaluate((e) => {
      const r = e.getBoundingClientRect();
      const b = e.closest('.modal__body').getBoundingClientRect();
      return r.top >= b.top && r.bottom <= b.bottom;
    });
    assert.equal(inView, true, `${sel} in view`);
  }
  const types = (await sent()).map((m) => m.type);
  assert.deepEqual(types.slice(0, 3), ['ui-ready', 'set-always-on-top', 'switch-group']);
  assert.deepEqual((await sent())[2], { type: 'switch-group', group: 'panel', defW: 560, defH: 620 });
  for (const t of ['set-autostart', 'query-adapter', 'query-setup']) {
    assert.equal(types.includes(t), false, `${t} not sent before consent`);
  }
  assert.equal(await page.evaluate(() => document.documentElement.style.fontSize), '15px', 'panel font');
  assert.deepEqual(await focusState(page), { inside: true, mark: 'acceptLicense' });

  // The accept button follows the required box; the optional box alone does nothing.
  assert.equal(await acceptBtn.isDisabled(), true);
  await page.locator('[data-accept-telemetry]').check();
  assert.equal(await acceptBtn.isDisabled(), true);
  await page.locator('[data-accept-license]').check();
  assert.equal(await acceptBtn.isDisabled(), false);
  await page.locator('[data-accept-license]').uncheck();
  assert.equal(await acceptBtn.isDisabled(), true);
  await acceptBtn.click({ force: true });
  assert.equal(await dlg.isVisible(), true, 'a disabled accept does nothing');

  // Escape never hides the dialog, nor the window behind it.
  await page.evaluate(() => { window.__sent = []; });
  await page.keyboard.press('Escape');
  assert.equal(await dlg.isVisible(), true);
  assert.deepEqual(await sent(), []);

  await page.locator('[data-accept-license]').check();
  await acceptBtn.click();
  assert.equal(await dlg.isHidden(), true);
  const after = await sent();
  assert.deepEqual(after[0], { type: 'consent', licenseAccepted: true, telemetry: true, dumpUpload: true, version: 1, build: 2112 });
  assert.deepEqual(after[1], { type: 'set-autostart', on: true });
  assert.ok(after.some((m) => m.type === 'query-setup'), 'sharing chosen: the settings record is asked for');
  assert.ok(after.some((m) => m.type === 'switch-group' && m.group === 'graphs' && m.defW === 380 && m.defH === 0));
  assert.ok(after.some((m) => m.type === 'query-adapter'));
  assert.equal(await page.locator('[data-screen="graphs"]').isVisible(), true);
  assert.equal(await page.evaluate(() => document.activeElement.dataset.cmd), 'toggle-screen',
    'focus falls back to the screen switch');
  await page.waitForFunction(() => window.__sent.some((m) => m.type === 'set-config'));
  const prefs = (await sent()).find((m) => m.type === 'set-config').prefs;
  assert.deepEqual(prefs.consent, { licenseAccepted: true, telemetry: true, dumpUpload: true, version: 1, build: 2112 });
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('first run: accepted terms show no dialog; Quit removes autostart, then closes', { skip }, async () => {
  const accepted = await openPage('', { init: fakeBridge });
  await accepted.evaluate((m) => window.__deliver(m),
    hostConfig({ licenseAccepted: true, telemetry: false, dumpUpload: false, version: 1, build: 2112 }));
  assert.equal(await accepted.locator('[data-onboarding]').isHidden(), true);
  assert.equal(await accepted.evaluate(() => window.__sent.some((m) => m.type === 'switch-group')), false);
  await accepted.close();

  const page = await openPage('', { init: fakeBridge });
  // An earlier run may have accepted and shared: the boxes show the stored choice.
  await page.evaluate((m) => window.__deliver(m), hostConfig({ licenseAccepted: false, dumpUpload: true, telemetry: true, version: 1 }));
  assert.equal(await page.locator('[data-accept-license]').isChecked(), false);
  assert.equal(await page.locator('[data-accept-telemetry]').isChecked(), true);
  await page.evaluate(() => { window.__sent = []; });
  await page.locator('[data-decline]').click();
  assert.deepEqual(await page.evaluate(() => window.__sent), [{ type: 'set-autostart', on: false }, { type: 'close' }]);
  assert.equal(await page.locator('[data-onboarding]').isVisible(), true, 'quitting is the host\'s');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the frozen demonstration shows the dashboard without asking for the terms', { skip }, async () => {
  const page = await openPage('frozen=240', { firstRun: true });
  assert.equal(await page.locator('[data-onboarding]').isHidden(), true);
  assert.equal(await page.locator('[data-row] [data-canvas]:visible').count(), 3);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('first run in a browser: focus stays in the dialog, disclosure, acceptance is remembered', { skip }, async () => {
  const page = await openPage('', { firstRun: true });
  await page.setViewportSize({ width: 560, height: 620 });
  const dlg = page.locator('[data-onboarding]');
  assert.equal(await dlg.isVisible(), true);
  assert.equal(await dlg.getAttribute('aria-modal'), 'true');
  assert.equal(await page.locator('#ob-title').innerText(), 'Welcome');
  assert.equal(await page.locator('.ob__mark').getAttribute('aria-label'), 'Teqo Ledrix');

  // Tab cycles through the dialog's controls and never leaves it, both ways.
  const seen = new Set();
  for (let i = 0; i < 14; i++) {
    await page.keyboard.press('Tab');
    const f = await focusState(page);
    assert.equal(f.inside, true, `Tab ${i} stays inside (${f.mark})`);
    seen.add(f.mark);
  }
  for (const mark of ['senders', 'acceptLicense', 'acceptTelemetry', 'licenseLang', 'licenseBody', 'decline', 'summary', 'a']) {
    assert.ok(seen.has(mark), `Tab reaches ${mark}: ${[...seen]}`);
  }
  assert.equal(seen.has('accept'), false, 'the disabled accept button is skipped');
  // The first stop is the table of what it sends (a region that may scroll sideways).
  await page.locator('[data-onboarding] [data-senders]').focus();
  await page.keyboard.press('Shift+Tab');
  assert.deepEqual(await focusState(page), { inside: true, mark: 'decline' }, 'Shift+Tab from the first control wraps to the last');
  await page.keyboard.press('Tab');
  assert.deepEqual(await focusState(page), { inside: true, mark: 'senders' }, 'Tab from the last wraps to the first');

  // The disclosure opens and holds the usage-data list.
  const disclosure = page.locator('[data-onboarding] [data-usage-data]');
  assert.equal(await disclosure.evaluate((d) => d.open), false);
  await disclosure.locator('summary').click();
  assert.equal(await disclosure.evaluate((d) => d.open), true);
  assert.match(await disclosure.locator('[data-usage-data-body]').innerText(), /usage dump/);
  const markers = await disclosure.evaluate((d) => ({
    fields: [...d.querySelectorAll('[data-field]')].map((c) => c.dataset.field),
    claims: [...d.querySelectorAll('[data-claim]')].map((c) => c.dataset.claim).sort(),
  }));
  assert.equal(new Set(markers.fields).size, markers.fields.length, 'each marker once');
  for (const f of ['@sys.os.build', '@live.upnp.link_props.down_bps', '@evidence.*.*', 'gwid:ptr', 'rec:f.pid', 'rec:*.dt', 'mark:gap.why']) {
    assert.ok(markers.fields.includes(f), `marker ${f}`);
  }
  assert.deepEqual(markers.claims, ['loopback-verbatim', 'mac-pseudonym', 'own-remote-mapped', 'presses-no-address', 'prog-basename', 'store-no-path']);
  fs.mkdirSync(ARTIFACT_DIR, { recursive: true });
  await disclosure.locator('text=The complete list').scrollIntoViewIfNeeded();
  await page.screenshot({ path: path.join(ARTIFACT_DIR, 'first-run-usage-data.png') });
  await disclosure.locator('summary').click();

  await page.locator('[data-accept-license]').check();
  await page.locator('[data-accept-license]').blur();
  await page.evaluate(() => { document.querySelector('[data-onboarding] .modal__body').scrollTop = 0; });
  await page.screenshot({ path: path.join(ARTIFACT_DIR, 'first-run-dark.png') });
  await page.emulateMedia({ colorScheme: 'light' });
  await nextFrames(page);
  await page.screenshot({ path: path.join(ARTIFACT_DIR, 'first-run-light.png') });

  // In a browser the consent is stored without a build; the next load shows no dialog.
  // (The live preview's developer dock sits above dialogs and covers the button at
  // this size, so the keyboard presses it.)
  await page.locator('[data-accept]').focus();
  await page.keyboard.press('Enter');
  assert.equal(await dlg.isHidden(), true);
  await page.waitForFunction(() => /licenseAccepted":true/.test(localStorage.getItem('teqoledrix.config') || ''));
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('teqoledrix.config')).consent);
  assert.deepEqual(stored, { licenseAccepted: true, telemetry: false, dumpUpload: false, version: 1 });
  await page.reload();
  assert.equal(await page.locator('[data-onboarding]').isHidden(), true);
  assert.deepEqual(page.errors, []);
  await page.close();
});

// A consent table with German and Arabic lines in place of the product's.
const TEST_CONSENT_TABLE = {
  en: { title: 'Welcome', accept: 'Accept & continue', accept_desc: 'Required. See the [Privacy Policy].' },
  de: { title: 'Willkommen', accept: 'Akzeptieren & weiter', accept_desc: 'Erforderlich. Siehe die [Datenschutzerklärung].',
    share_desc: 'Wir teilen **pseudonymisierte** Statistiken.' },
  ar: { title: 'مرحبا', accept: 'قبول ومتابعة' },
};
const withTestTable = (html) => html.replace(
  /(<script type="application\/json" id="consent-i18n">)[\s\S]*?(<\/script>)/,
  (_, open, close) => open + JSON.stringify(TEST_CONSENT_TABLE) + close);

test('first run languages: consent lines follow the display language, the terms their own toggle', { skip }, async () => {
  const page = await openPage('', { init: fakeBridge, html: withTestTable });
  await page.evaluate((m) => window.__deliver(m), hostConfig(NOT_ACCEPTED));
  const state = () => page.evaluate(() => {
    const dlg = document.querySelector('[data-onboarding]');
    const link = dlg.querySelector('[data-i18n="accept_desc"] a');
    return {
      code: dlg.dataset.consentLang,
      title: dlg.querySelector('#ob-title').textContent,
      titleLang: dlg.querySelector('#ob-title').lang,
      formDir: dlg.querySelector('[data-consent]').dir,
      link: link ? [link.textContent, link.getAttribute('href'), link.target, link.rel] : null,
      licence: [...document.querySelectorAll('[data-license-body] .lic')].map((a) => a.lang),
      pressed: [...dlg.querySelectorAll('[data-license-lang][aria-pressed="true"]')].map((b) => b.dataset.licenseLang),
      disclosure: [...document.querySelectorAll('[data-usage-data]')].map((d) => d.lang + '/' + d.dir),
    };
  });

  await page.evaluate(() => window.__deliver({ type: 'locale', ui_lang: 'de-AT', country: 'AT' }));
  let s = await state();
  assert.equal(s.code, 'de');
  assert.equal(s.title, 'Willkommen');
  assert.equal(s.titleLang, 'de');
  assert.deepEqual(s.link, ['Datenschutzerklärung', 'https://www.teqoledrix.example/de/privacy.html', '_blank', 'noopener noreferrer']);
  assert.equal(await page.locator('[data-i18n="share_desc"] strong').innerText(), 'pseudonymisierte');
  assert.equal(await page.locator('[data-accept]').innerText(), 'Akzeptieren & weiter');
  assert.deepEqual(s.licence, ['de', 'de'], 'German terms in the dialog and the viewer');
  assert.deepEqual(s.pressed, ['de']);

  // The licence toggle switches the terms only; a later locale no longer moves them.
  await page.locator('[data-onboarding] [data-license-lang="en"]').click();
  s = await state();
  assert.deepEqual(s.licence, ['en', 'en']);
  assert.deepEqual(s.pressed, ['en']);
  assert.equal(s.title, 'Willkommen', 'consent lines stay in the display language');
  assert.equal(await page.locator('[data-onboarding] [data-license-body]').innerText().then((t) => /supplied with the product/.test(t)), true);

  await page.evaluate(() => window.__deliver({ type: 'locale', ui_lang: 'ar-EG', country: 'DE' }));
  s = await state();
  assert.equal(s.code, 'ar');
  assert.equal(s.formDir, 'rtl');
  assert.equal(s.title, 'مرحبا');
  assert.deepEqual(s.licence, ['en', 'en'], 'the picked licence language stays');
  assert.ok(s.disclosure.length >= 1);
  for (const d of s.disclosure) assert.equal(d, 'en/ltr', 'the usage-data list stays English');

  // A language the table lacks falls back to English.
  await page.evaluate(() => window.__deliver({ type: 'locale', ui_lang: 'nb-NO', country: 'NO' }));
  s = await state();
  assert.equal(s.code, 'en');
  assert.equal(s.formDir, 'ltr');
  assert.equal(s.title, 'Welcome');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('licence viewer: opens from setup, Escape closes it and focus returns', { skip }, async () => {
  const page = await openPage('', { init: fakeBridge });
  await page.evaluate((m) => window.__deliver(m),
    hostConfig({ licenseAccepted: true, telemetry: false, dumpUpload: false, version: 1, build: 2112 }));
  await page.locator('[data-cmd="toggle-screen"]').click();
  await page.locator('[data-setup-sec="app"] > summary').click();
  const viewer = page.locator('[data-license-viewer]');
  const open = page.locator('[data-open-license]');
  for (let round = 0; round < 2; round++) {
    await open.click();
    assert.equal(await viewer.isVisible(), true);
    assert.equal(await page.evaluate(() => document.activeElement.hasAttribute('data-license-body')), true);
    assert.match(await viewer.locator('[data-license-body]').innerText(), /supplied with the product|mit dem Produkt/);
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => !!document.activeElement.closest('[data-license-viewer]')), true, 'Tab stays in the viewer');
    await page.evaluate(() => { window.__sent = []; });
    if (round === 0) await page.keyboard.press('Escape');
    else await page.locator('[data-close-license]').click();
    assert.equal(await viewer.isHidden(), true);
    assert.equal(await page.evaluate(() => document.activeElement.hasAttribute('data-open-license')), true);
    assert.equal(await page.evaluate(() => window.__sent.some((m) => m.type === 'minimize')), false,
      'Escape only closed the viewer');
  }
  assert.equal(await page.locator('[data-screen="setup"]').isVisible(), true);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('trace view: backlog, appends, scrolling, copy, clear and keyboard', { skip }, async () => {
  const page = await openPage('', { init: fakeBridge });
  await page.setViewportSize({ width: 600, height: 470 });
  await page.evaluate((m) => window.__deliver(m),
    hostConfig({ licenseAccepted: true, telemetry: false, dumpUpload: false, version: 1 }));
  const box = page.locator('[data-trace]');
  const shown = () => box.evaluate((el) => (el.textContent === '' ? [] : el.textContent.split('\n')));
  const sentOf = (type) => page.evaluate((t) => window.__sent.filter((m) => m.type === t), type);
  const deliver = (m) => page.evaluate((x) => window.__deliver(x), m);

  // Appends while the dashboard shows are dropped; setup asks for the backlog.
  await deliver({ type: 'trace-append', line: '[10:00:00] dropped' });
  await page.evaluate(() => { window.__sent = []; });
  await page.locator('[data-cmd="toggle-screen"]').click();
  assert.equal((await sentOf('read-trace')).length, 1);
  assert.deepEqual(await shown(), []);
  // The trace box sits in the Diagnostics section.
  assert.equal(await box.evaluate((el) => el.closest('[data-setup-sec]').getAttribute('data-setup-sec')), 'diagnostics');
  await page.locator('[data-setup-sec="diagnostics"] > summary').click();
  const backlog = ['[startup] ballpark rx=50.0 Mbit/s tx=10.0 Mbit/s (committed)',
    '[10:00:01] setup updated: trigger=0mbit hwm=0',
    '[10:00:02] rx burst: armed UDP flood + TTL-2 probe, a long line that has to wrap inside the box instead of scrolling sideways'];
  await deliver({ type: 'trace', lines: backlog });
  assert.deepEqual(await shown(), backlog);

  // One message may carry a block of lines; the list keeps the last 1000.
  await deliver({ type: 'trace-append', line: '[deepcal] done\n  stage a: ok\r\n  stage b: ok' });
  assert.deepEqual((await shown()).slice(-3), ['[deepcal] done', '  stage a: ok', '  stage b: ok']);
  await deliver({ type: 'trace', lines: Array.from({ length: 1200 }, (_, i) => 'line ' + i) });
  assert.equal((await shown()).length, 1000);
  assert.equal((await shown())[0], 'line 200');
  await deliver({ type: 'trace-append', line: 'x1\nx2\nx3' });
  const capped = await shown();
  assert.deepEqual([capped.length, capped[0], capped[999]], [1000, 'line 203', 'x3']);
  assert.equal(await box.evaluate((el) => el.scrollWidth <= el.clientWidth), true, 'long lines wrap');
  await deliver({ type: 'trace', lines: backlog });
  assert.deepEqual(await brokenWords(page, '[data-trace]'), [], 'lines wrap between words');

  // Scrolled up, the view stays put; at the bottom, it follows new lines.
  await box.evaluate((el) => { el.scrollTop = 0; });
  await deliver({ type: 'trace-append', line: 'while reading' });
  assert.equal(await box.evaluate((el) => el.scrollTop), 0);
  await box.evaluate((el) => { el.scrollTop = el.scrollHeight; });
  await deliver({ type: 'trace-append', line: 'follow me' });
  assert.equal(await box.evaluate((el) => el.scrollTop + el.clientHeight >= el.scrollHeight - 4), true);

  // Copy goes through the host; its answer flashes the button, then the label returns.
  await page.evaluate(() => { window.__sent = []; });
  await page.locator('[data-cmd="copy-trace-today"]').click();
  await page.locator('[data-cmd="copy-trace-all"]').click();
  assert.deepEqual(await sentOf('copy-trace'), [{ type: 'copy-trace', scope: 'today' }, { type: 'copy-trace', scope: 'all' }]);
  const today = page.locator('[data-cmd="copy-trace-today"]');
  const all = page.locator('[data-cmd="copy-trace-all"]');
  await deliver({ type: 'trace-copied', scope: 'today', lines: 0 });
  assert.deepEqual([await today.innerText(), await all.innerText()], ['no lines today', 'copy all']);
  await deliver({ type: 'trace-copied', scope: 'all', lines: 812 });
  await deliver({ type: 'trace-copied', scope: 'all', lines: 812 }); // a second flash restarts, keeps the label
  assert.equal(await all.innerText(), 'copied');
  await page.waitForFunction(() => document.querySelector('[data-cmd="copy-trace-all"]').textContent === 'copy all'
    && document.querySelector('[data-cmd="copy-trace-today"]').textContent === 'copy today', null, { timeout: 3000 });

  // Clear asks first; declining sends nothing.
  const questions = [];
  let answer = false;
  page.on('dialog', (d) => { questions.push(d.message()); (answer ? d.accept() : d.dismiss()); });
  await page.evaluate(() => { window.__sent = []; });
  await page.locator('[data-cmd="clear-trace"]').click();
  assert.deepEqual(await page.evaluate(() => window.__sent), []);
  answer = true;
  await page.locator('[data-cmd="clear-trace"]').click();
  assert.deepEqual(await page.evaluate(() => window.__sent.map((m) => m.type)), ['clear-trace', 'read-trace']);
  assert.equal(questions[0],
    'Clear the trace log? The learned line settings are kept, and the old trace.txt goes to the Trash.');

  // Keyboard: the buttons and the block are reachable in order; Enter acts.
  await page.locator('[data-cmd="refresh-trace"]').focus();
  await page.evaluate(() => { window.__sent = []; });
  await page.keyboard.press('Enter');
  assert.deepEqual(await page.evaluate(() => window.__sent.map((m) => m.type)), ['read-trace']);
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.hasAttribute('data-trace')), true);
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('data-cmd')), 'clear-trace');

  await deliver({ type: 'trace', lines: backlog });
  await page.locator('[data-cmd="refresh-trace"]').focus();
  await page.screenshot({ path: path.join(ARTIFACT_DIR, 'setup-trace-dark.png') });
  await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'));
  await page.screenshot({ path: path.join(ARTIFACT_DIR, 'setup-trace-light.png') });
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('window geometry: drag regions move, grips resize by group and release their listeners', { skip }, async () => {
  const page = await openPage('', { init: fakeBridge });
  await page.setViewportSize({ width: 380, height: 230 });
  await page.evaluate((m) => window.__deliver(m),
    hostConfig({ licenseAccepted: true, telemetry: false, dumpUpload: false, version: 1 }));
  await nextFrames(page);
  // Synthetic pointer events on one element: press, moves, then an ending event.
  const gesture = (sel, moves, endType = 'pointerup') => page.evaluate(([s, ms, endT]) => {
    window.__sent = [];
    const el = document.querySelector(s);
    const ev = (type, x, y) => new PointerEvent(type, { button: 0, pointerId: 7, screenX: x, screenY: y, bubbles: true, cancelable: true });
    el.dispatchEvent(ev('pointerdown', 500, 500));
    for (const [dx, dy] of ms) el.dispatchEvent(ev('pointermove', 500 + dx, 500 + dy));
    el.dispatchEvent(ev(endT, 500, 500));
    el.dispatchEvent(ev('pointermove', 900, 900)); // after the end: no listener left
    return window.__sent;
  }, [sel, moves, endType]);

  assert.deepEqual(await page.evaluate(() => {
    window.__sent = [];
    document.querySelector('.brand[data-drag]').dispatchEvent(new PointerEvent('pointerdown',
      { button: 0, screenX: 120, screenY: 45, bubbles: true }));
    return window.__sent;
  }), [{ type: 'drag-start', x: 120, y: 45 }]);

  // Widget: the "s" grip turns height into width at the start aspect ratio, keeps the top-left corner.
  const s = await gesture('[data-resize="s"]', [[0, 27]]);
  assert.equal(s.length, 1);
  assert.deepEqual([s[0].type, s[0].w, s[0].anchor, s[0].group], ['set-window', Math.round(380 + 27 * 380 / 230), 'tl', 'graphs']);
  assert.ok(s[0].h > 0);
  const w = await gesture('[data-resize="w"]', [[300, 0]], 'pointercancel');
  assert.deepEqual([w.length, w[0].w, w[0].anchor], [1, 240, 'br'], 'raised to the minimum width; cancel ends the gesture');

  // Panel (setup): an edge changes one dimension, a corner keeps the start ratio.
  await page.locator('[data-cmd="toggle-screen"]').click();
  await page.setViewportSize({ width: 600, height: 470 });
  const e = await gesture('[data-resize="e"]', [[40, 25]]);
  assert.deepEqual(e, [{ type: 'set-window', w: 640, h: 470, anchor: 'bl', group: 'panel' }]);
  const n = await gesture('[data-resize="n"]', [[0, 400]], 'lostpointercapture');
  assert.deepEqual(n, [{ type: 'set-window', w: 600, h: 200, anchor: 'bl', group: 'panel' }], 'raised to the minimum height');
  const se = await gesture('[data-resize="se"]', [[60, 0], [120, 5]]);
  assert.deepEqual(se.map((m) => [m.w, m.h, m.anchor]), [[660, Math.round(660 / (600 / 470)), 'tl'], [720, Math.round(720 / (600 / 470)), 'tl']]);
  assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).fontSize), '15px');
  assert.deepEqual(page.errors, []);
  await page.close();
});

// ---------- setup screen ----------

// A stored settings record unlike the defaults, so an echo of defaults shows.
const STORED_SETUP = {
  trigger_mbit: 0.5, hwm: false, auto_rx_burst_min: 240, auto_tx_burst_min: 0, fine_onset: true, shared_derate: false,
  max_udp_hops: 3, share_idle_secs: 10, ping_active_secs: 20, flood_host: '198.51.100.7', backoff_max_secs: 300,
  backoff_quiet_secs: 8, upnp: false, lan_veto: true, lan_ignore_list: ':3389', lan_veto_list: '', lan_veto_neighbour: true,
  rx_sat_guard: true, background_cal: true, metered_large: false, wifi_drain_guard: true, wifi_signal_gate: false,
  etw_elevate: true, lan_ignore_below_rx_kbit: 0, lan_ignore_below_tx_kbit: 150, line_isp: 'Acme', line_tech: '',
  line_src: '', line_month: '', line_down_mbit: 0, line_up_mbit: 40, future_key: 'kept',
};
const CAPS_COUNTERS = { etw_tier: 'off', etw_reason: 'not_in_group', flow_source: 'counters', can_grant: true };

// The widget in the host on its setup screen, with a settings record delivered.
async function openSetup({ consent = {}, setup = STORED_SETUP, caps = CAPS_COUNTERS, prefs = {} } = {}) {
  const page = await openPage('', { init: fakeBridge, clock: true });
  await page.setViewportSize({ width: 600, height: 470 });
  await page.evaluate((m) => window.__deliver(m), Object.assign(hostConfig(Object.assign(
    { licenseAccepted: true, telemetry: false, dumpUpload: false, version: 1 }, consent)), {}, { prefs: Object.assign(
    { consent: Object.assign({ licenseAccepted: true, telemetry: false, dumpUpload: false, version: 1 }, consent) }, prefs) }));
  await page.locator('[data-cmd="toggle-screen"]').click();
  if (setup) {
    await page.evaluate((m) => window.__deliver(m), { type: 'setup', setup, caps, version: { name: '0.9', build: 2112 } });
  }
  await page.evaluate(() => { window.__sent = []; });
  page.sent = (type) => page.evaluate((t) => window.__sent.filter((m) => !t || m.type === t), type);
  page.deliver = (m) => page.evaluate((x) => window.__deliver(x), m);
  page.openAll = () => page.evaluate(() => document.querySelectorAll('[data-setup-sec]').forEach((d) => { d.open = true; }));
  return page;
}

test('setup: seven sections, a field for every setting, filled from the host record', { skip }, async () => {
  const page = await openSetup();
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('[data-setup-sec]')].map((d) =>
    [d.getAttribute('data-setup-sec'), d.querySelector('summary h2').textContent, d.open])), [
    ['line', 'Line', true], ['yourline', 'Your line', false], ['measuring', 'Measuring', false],
    ['accuracy', 'Accuracy', false], ['lan', 'LAN', false], ['app', 'App & sharing', false],
    ['diagnostics', 'Diagnostics', false]]);
  assert.equal(await page.locator('[data-app-version]').innerText(), 'Teqo Ledrix v0.9 (build 2112)');
  const keys = await page.evaluate(async () => {
    const { SETUP_DEFAULTS } = await import('./setup_defaults.js');
    return Object.keys(SETUP_DEFAULTS).map((k) => [k, document.querySelectorAll(`[data-setup="${k}"]`).length]);
  });
  for (const [k, n] of keys) assert.equal(n, 1, 'one field for ' + k);
  const shown = await page.evaluate(() => Object.fromEntries([...document.querySelectorAll('[data-setup]')].map((f) =>
    [f.getAttribute('data-setup'), f.type === 'checkbox' ? f.checked : f.value])));
  assert.equal(shown.trigger_mbit, '0.5');
  assert.equal(shown.upnp, false);
  assert.equal(shown.line_down_mbit, '', '0 means not given');
  assert.equal(shown.line_up_mbit, '40');
  assert.equal(shown.flood_host, '198.51.100.7');
  assert.equal(await page.locator('[data-setup="line_down_mbit"]').getAttribute('placeholder'), 'not given');
  assert.deepEqual(page.errors, []);
  await page.close();
});

// Setup's words on background calibration give the tries a day that the
// senders table gives (the first-run dialog and --help show that table), that
// a start of the program allows more, as the table's notes say, and the day's
// megabytes on the fastest line as its last column gives them.
test('setup: background calibration says the senders table\'s tries a day', { skip }, async () => {
  const row = SENDERS_TABLE.split('\n').find((l) => l.startsWith('| Background calibration'));
  const cells = row.split('|').map((c) => c.trim());
  const when = cells[2];
  const tries = when.match(/\d+ tries a day/);
  assert.ok(tries, 'the When column gives the tries a day: ' + when);
  const more = SENDERS_TABLE.replace(/\s+/g, ' ').match(/\(\d+ more after a start of the program\)/);
  assert.ok(more, 'the notes say what a start of the program allows');
  const fastestDay = cells[cells.length - 2];
  const page = await openSetup();
  const texts = await page.evaluate(() => [...document.querySelectorAll(
    '[data-row-key="background_cal"] .srow__desc, [data-row-key="background_cal"] .srow__more, ' +
    '[data-row-key="metered_large"] .srow__more')].map((e) => e.textContent));
  assert.equal(texts.length, 3);
  for (const t of texts) {
    assert.deepEqual(t.match(/\d+ tries a day/g), [tries[0]], t);
    assert.ok(t.includes(tries[0] + ' ' + more[0]) || t.includes(tries[0] + ' on one network ' + more[0]), t);
  }
  for (const t of texts.slice(1)) {
    assert.deepEqual(t.match(/\d+ MB (?:for|in) (?:the|its) \d+ tries/g)?.map((m) => m.split(' ')[0] + ' MB'),
      [fastestDay], t);
  }
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('setup: each section echoes the host record whole with only the edited key changed', { skip }, async () => {
  const page = await openSetup();
  // Paused: the debounce windows below move only with runFor, never with the
  // real time a loaded machine spends between two steps.
  await page.clock.pauseAt(await page.evaluate(() => Date.now()) + 1000);
  await page.openAll();
  const cases = [
    // [section, key, how, value, expected key value]
    ['yourline', 'line_tech', 'select', 'fiber', 'fiber'],
    ['yourline', 'line_up_mbit', 'fill', '', 0],
    ['yourline', 'line_month', 'fill', '2025-11', '2025-11'],
    ['measuring', 'trigger_mbit', 'fill', '12', 12],
    ['measuring', 'fine_onset', 'click', null, false],
    ['accuracy', 'wifi_signal_gate', 'click', null, true],
    ['lan', 'lan_veto_neighbour', 'click', null, false],
    ['lan', 'lan_veto_list', 'fill', ' 192.168.2.1 ', '192.168.2.1'],
    ['diagnostics', 'max_udp_hops', 'fill', '4', 4],
    ['diagnostics', 'flood_host', 'fill', '203.0.113.9', '203.0.113.9'],
  ];
  let expected = Object.assign({}, STORED_SETUP);
  for (const [sec, key, how, value, want] of cases) {
    await page.evaluate(() => { window.__sent = []; });
    const f = page.locator(`[data-setup-sec="${sec}"] [data-setup="${key}"]`);
    if (how === 'select') await f.selectOption(value);
    else if (how === 'click') await f.click();
    else await f.fill(value);
    await page.clock.runFor(200);
    assert.deepEqual(await page.sent('set-setup'), [], key + ': nothing before 250 ms');
    await page.clock.runFor(100);
    expected = Object.assign({}, expected, { [key]: want });
    assert.deepEqual(await page.sent('set-setup'), [{ type: 'set-setup', setup: expected }], key);
  }
  // Three edits within 250 ms send one message; a cleared ordinary number keeps its value.
  await page.evaluate(() => { window.__sent = []; });
  const trig = page.locator('[data-setup="trigger_mbit"]');
  for (const v of ['1', '2', '3']) {
    await trig.fill(v);
    await page.clock.runFor(100);
  }
  await page.clock.runFor(300);
  assert.deepEqual((await page.sent('set-setup')).map((m) => m.setup.trigger_mbit), [3]);
  await page.evaluate(() => { window.__sent = []; });
  await trig.fill('');
  await page.clock.runFor(300);
  assert.deepEqual((await page.sent('set-setup')).map((m) => m.setup.trigger_mbit), [3], 'an emptied field is not 0');
  assert.equal((await page.sent('set-setup'))[0].setup.future_key, 'kept', 'keys without a field ride along');
  // The share monitor row follows the typed value before the host answers.
  await page.deliver({ type: 'adapter-info', name: 'eth0', icmp_hop: 2, icmp_ip: '10.0.0.1', icmp_idle_ms: 4.4,
    rx_peak: 50000, rx_peak_method: 'bound', rx_knee_lo_b: 2252800, rx_knee_hi_b: 2252800 });
  const adapter = () => page.evaluate(() => Object.fromEntries([...document.querySelectorAll('[data-adapter] dt')].map((dt) =>
    [dt.textContent, dt.nextElementSibling.textContent])));
  assert.equal((await adapter())['Path RTT'], 'hop 2, 10.0.0.1, idle: 4 ms');
  assert.equal((await adapter())['Peak class'], '\u2193 download bursts \u2265 50.0 Mbit/s (lower bound) \u00b7 bucket \u2248 2 200 KB');
  await page.locator('[data-setup="share_idle_secs"]').fill('0');
  assert.equal((await adapter())['Share-Monitor'], 'off');
  // The Line card leads with the line values the dashboard shows, and follows each sample.
  assert.equal((await adapter())['Download line'], '\u2014', 'no sample yet: no value');
  await page.evaluate(() => window.__deliver({ type: 'telemetry', timestamp: Date.now(), max_rx: 39300,
    max_rx_ts: Date.now() - 120000, max_tx: 8000, max_tx_ballpark: true, max_tx_ts: Date.now() - 5000 }));
  assert.match((await adapter())['Download line'], /^39\.3 Mbit\/s \u00b7 /);
  assert.equal('line ' + (await adapter())['Download line'], await page.locator('[data-row="rx"] .sub__left').textContent());
  assert.match((await adapter())['Upload line'], /^\(8\.00 Mbit\/s\) \u00b7 /);
  await page.evaluate(() => window.__deliver({ type: 'telemetry', timestamp: Date.now(), max_rx: 0, max_tx: 0 }));
  assert.equal((await adapter())['Download line'], 'not measured yet');
  assert.equal(Object.keys(await adapter())[0], 'Download line');
  assert.deepEqual(page.errors, []);
  // The clock belongs to the shared browser context: let it run again for the tests after this one.
  await page.clock.resume();
  await page.close();
});

test('setup: the elevation row through grant, decline, the latch and the watchdog', { skip }, async () => {
  const page = await openSetup();
  await page.openAll();
  const row = async () => page.evaluate(() => {
    const b = document.querySelector('[data-caps-btn]');
    return [document.querySelector('[data-caps]').getAttribute('data-tier'), document.querySelector('[data-caps-icon]').textContent,
      document.querySelector('[data-caps-text]').textContent, b.hidden ? null : b.textContent,
      document.querySelector('[data-setup="etw_elevate"]').checked];
  });
  const types = async () => (await page.sent()).filter((m) => m.type !== 'set-config').map((m) => m.type + (m.type === 'set-setup' ? ':' + m.setup.etw_elevate
    : m.type === 'elevate-request' ? ':' + m.on : ''));
  assert.deepEqual(await row(), ['off', '\u25cb', 'Not granted yet \u2014 the system asks once for administrator approval.', 'Enable\u2026', true]);

  // A decline unticks the box once and says so; the host's echo keeps the wording.
  await page.deliver({ type: 'caps', caps: { etw_tier: 'off', etw_reason: 'grant_declined', flow_source: 'counters', can_grant: true } });
  const declined = ['off', '\u2715', 'Administrator permission was declined \u2014 advanced measurement stays off.', 'Try again', false];
  assert.deepEqual(await row(), declined);
  await page.deliver({ type: 'caps', caps: { etw_tier: 'off', etw_reason: 'grant_declined', flow_source: 'counters', can_grant: true } });
  await page.deliver({ type: 'caps', caps: { etw_tier: 'off', etw_reason: 'not_consented', flow_source: 'counters', can_grant: false } });
  assert.deepEqual(await row(), declined);
  await page.clock.runFor(1000);
  assert.deepEqual(await types(), ['set-setup:false'], 'one revert per decline');

  // Try again ticks the box, stores the consent first, then asks; the row waits.
  await page.evaluate(() => { window.__sent = []; });
  await page.locator('[data-caps-btn]').click();
  assert.deepEqual(await types(), ['set-setup:true', 'elevate-request:true']);
  assert.deepEqual(await row(), ['wait', '\u2026', 'Waiting for the administrator prompt\u2026', null, true]);
  // A lost answer ends the wait after 240 s with the last known block.
  await page.clock.runFor(239000);
  assert.equal((await row())[0], 'wait');
  await page.clock.runFor(2000);
  assert.deepEqual((await row()).slice(0, 2), ['off', '\u25cb']);
  await page.deliver({ type: 'caps', caps: { etw_tier: 'pending', etw_reason: 'needs_sign_in', flow_source: 'counters', can_grant: false } });
  assert.deepEqual(await row(), ['pending', '!', 'Enabled \u2014 active after you sign out and back in.', null, true]);

  // Unticking asks first and stores 250 ms later; ticking stores at once and asks, with no second send.
  await page.evaluate(() => { window.__sent = []; });
  const box = page.locator('[data-setup="etw_elevate"]');
  await box.click();
  assert.deepEqual(await types(), ['elevate-request:false']);
  await page.clock.runFor(300);
  assert.deepEqual(await types(), ['elevate-request:false', 'set-setup:false']);
  await page.evaluate(() => { window.__sent = []; });
  await box.click();
  await page.clock.runFor(300);
  assert.deepEqual(await types(), ['set-setup:true', 'elevate-request:true']);
  await page.deliver({ type: 'caps', caps: { etw_tier: 'on', etw_reason: 'active', flow_source: 'etw_per_flow', can_grant: false } });
  assert.deepEqual(await row(), ['on', '\u2713', 'Active \u2014 advanced measurement is running.', null, true]);

  // No grant to ask for: the sentence without the button.
  await page.deliver({ type: 'caps', caps: { etw_tier: 'off', etw_reason: 'not_in_group', flow_source: 'counters', can_grant: false } });
  assert.deepEqual(await row(), ['off', '\u25cb', 'Not granted yet \u2014 the system asks once for administrator approval.', null, true]);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('setup: rows the capability makes moot are disabled with their reason, never changed', { skip }, async () => {
  const page = await openSetup();
  await page.openAll();
  const gate = () => page.evaluate(() => Object.fromEntries(['lan_veto', 'lan_veto_neighbour', 'hwm',
    'lan_ignore_below_rx_kbit', 'lan_ignore_below_tx_kbit', 'lan_ignore_list', 'fine_onset'].map((k) => {
    const row = document.querySelector(`[data-row-key="${k}"]`);
    const note = row.querySelector('.srow__note');
    return [k, [row.querySelector('[data-setup]').disabled, row.classList.contains('srow--inactive'), note ? !note.hidden : null]];
  })));
  const group = () => page.evaluate(() => {
    const g = document.querySelector('[data-setup-group="counters_only"]');
    return [g.classList.contains('sgroup--inactive'), !g.querySelector('[data-counters-only-why]').hidden];
  });
  assert.deepEqual(await gate(), {
    lan_veto: [false, false, false], lan_veto_neighbour: [false, false, false], hwm: [false, false, false],
    lan_ignore_below_rx_kbit: [true, true, true], lan_ignore_below_tx_kbit: [true, true, true],
    lan_ignore_list: [false, false, null], fine_onset: [false, false, null],
  });
  assert.deepEqual(await group(), [false, false]);
  await page.deliver({ type: 'caps', caps: { etw_tier: 'on', etw_reason: 'active', flow_source: 'etw_per_flow', can_grant: false } });
  assert.deepEqual(await gate(), {
    lan_veto: [true, true, true], lan_veto_neighbour: [true, true, true], hwm: [true, true, true],
    lan_ignore_below_rx_kbit: [false, false, false], lan_ignore_below_tx_kbit: [false, false, false],
    lan_ignore_list: [false, false, null], fine_onset: [false, false, null],
  });
  assert.deepEqual(await group(), [true, true]);
  assert.equal(await page.locator('[data-setup="lan_ignore_below_tx_kbit"]').inputValue(), '150', 'values stay');
  assert.equal(await page.locator('[data-setup="lan_veto"]').isChecked(), true);
  await page.clock.runFor(1000);
  assert.deepEqual(await page.sent('set-setup'), [], 'gating sends nothing');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('setup: line details attention from the dashboard banner to "Your line"', { skip }, async () => {
  const page = await openSetup({ consent: { dumpUpload: true, telemetry: true },
    setup: Object.assign({}, STORED_SETUP, { line_down_mbit: 100, line_up_mbit: 0 }) });
  const marks = () => page.evaluate(() => ['[data-labels-dot]', '[data-labels-flag]', '[data-labels-hint]', '.setup__attention']
    .map((s) => !document.querySelector(s).hidden).concat(document.querySelector('#your-line').hasAttribute('data-attention')));
  // The first record on setup opens "Your line".
  assert.equal(await page.locator('#your-line').evaluate((d) => d.open), true);
  assert.deepEqual(await marks(), [false, true, true, true, true], 'no dot on the setup screen');
  await page.locator('[data-cmd="toggle-screen"]').click();
  assert.deepEqual((await marks())[0], true, 'the dot on the way to setup');
  assert.equal(await page.locator('[data-cmd="toggle-screen"]').getAttribute('aria-label'), 'Open setup: your line speeds are missing');
  // The dashboard banner's button lands on "Your line", even when it was closed.
  await page.evaluate(() => { document.querySelector('#your-line').open = false; });
  await page.deliver({ type: 'setup', setup: Object.assign({}, STORED_SETUP, { line_down_mbit: 0, line_up_mbit: 0, line_isp: '' }) });
  await page.deliver({ type: 'usage-labels-prompt' });
  await page.locator('[data-labels-add]').click();
  await nextFrames(page);
  assert.equal(await page.locator('[data-screen="setup"]').isVisible(), true);
  assert.equal(await page.locator('#your-line').evaluate((d) => d.open), true);
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('data-setup')), 'line_isp');
  // The attention button leads to the first missing speed; entering both clears every marker.
  await page.locator('.setup__attention').click();
  await nextFrames(page);
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('data-setup')), 'line_down_mbit');
  await page.keyboard.type('100');
  assert.deepEqual(await marks(), [false, true, true, true, true], 'one speed is not enough');
  await page.locator('.setup__attention').click();
  await nextFrames(page);
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('data-setup')), 'line_up_mbit');
  await page.keyboard.type('20');
  assert.deepEqual(await marks(), [false, false, false, false, false]);
  await page.locator('[data-cmd="toggle-screen"]').click();
  assert.equal(await page.locator('[data-labels-dot]').isHidden(), true);
  await page.screenshot({ path: path.join(ARTIFACT_DIR, 'setup-yourline.png') });
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('setup: preference forms and open sections persist through the host', { skip }, async () => {
  const page = await openSetup({ prefs: { setupOpen: ['lan', 'nonsense'] } });
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('[data-setup-sec]')].filter((d) => d.open)
    .map((d) => d.getAttribute('data-setup-sec'))), ['lan']);
  await page.locator('[data-setup-sec="app"] > summary').click();
  await page.waitForFunction(() => window.__sent.some((m) => m.type === 'set-config' && m.prefs.setupOpen.includes('app')));
  const stored = (await page.sent('set-config')).pop();
  assert.deepEqual(stored.prefs.setupOpen, ['lan', 'app']);
  await page.evaluate(() => { window.__sent = []; });
  await page.locator('[data-pref="dumpUpload"]').click();
  await page.locator('[data-pref="alwaysOnTop"]').click();
  await page.locator('[data-pref="startAtLogin"]').click();
  const sent = (await page.sent()).filter((m) => m.type !== 'set-config');
  assert.deepEqual(sent, [
    { type: 'consent', licenseAccepted: true, telemetry: true, dumpUpload: true, version: 1 },
    { type: 'set-always-on-top', on: false },
    { type: 'set-autostart', on: false },
  ]);
  assert.equal(await page.locator('[data-upload-state]').count(), 0, 'uploading works: no "not available" note');
  assert.equal(await page.locator('[data-cmd="deep-cal"]').getAttribute('aria-disabled'), 'false', 'deep calibration can be started');
  await page.openAll();
  await page.screenshot({ path: path.join(ARTIFACT_DIR, 'setup-screen.png'), fullPage: true });
  assert.deepEqual(page.errors, []);
  await page.close();
});
