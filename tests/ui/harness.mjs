// Shared pieces of the page's browser tests: a static file server on
// loopback for the ui/ folder, and a headless Chromium from the system
// package (no browser download), started with background traffic off; both
// started once per test file; and a stand-in for the host's bridge.
import { before, after } from 'node:test';
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const UI_DIR = path.resolve(HERE, '..', '..', 'ui');
export const CHROMIUM = process.env.TEQO_CHROMIUM || '/usr/bin/chromium';
export const ARTIFACT_DIR = process.env.TEQO_ARTIFACT_DIR || path.resolve(HERE, '..', '..', 'build', 'artifacts');

const MIME = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
};

// Serves only the files directly inside UI_DIR: no traversal, no listing.
export function startServer() {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const name = url.pathname === '/' ? 'index.html' : url.pathname.slice(1);
    if (!/^[A-Za-z0-9_.-]+$/.test(name) || name.startsWith('.')) {
      res.writeHead(404).end();
      return;
    }
    const file = path.join(UI_DIR, name);
    fs.readFile(file, (err, body) => {
      if (err) {
        res.writeHead(404).end();
        return;
      }
      res.writeHead(200, {
        'Content-Type': MIME[path.extname(name)] || 'application/octet-stream',
        'Cache-Control': 'no-store',
      });
      res.end(body);
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({ base: `http://127.0.0.1:${port}/`, close: () => new Promise((r) => server.close(r)) });
    });
  });
}

export const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--disable-default-apps',
  '--disable-extensions',
  '--no-default-browser-check',
];

export async function launchBrowser() {
  const { chromium } = await import('playwright-core');
  // launchPersistentContext is the way to hand Chromium a fresh profile folder.
  const profile = fs.mkdtempSync(path.join((await import('node:os')).tmpdir(), 'teqo-ui-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: { width: 380, height: 240 },
    deviceScaleFactor: 2,
  });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

export function missingPrerequisite() {
  if (!fs.existsSync(CHROMIUM)) return `${CHROMIUM} not found (install the chromium package)`;
  try {
    fs.accessSync(path.join(HERE, 'node_modules', 'playwright-core', 'package.json'));
  } catch (_) {
    return 'tests/ui/node_modules missing (run: npm ci --prefix tests/ui)';
  }
  return '';
}

// The server and the browser of a test file: started before its first test
// unless a prerequisite is missing (then its tests skip), closed after its last.
export function sharedBrowser(missing) {
  const shared = { server: null, browser: null };
  before(async () => {
    if (missing) return;
    shared.server = await startServer();
    shared.browser = await launchBrowser();
  });
  after(async () => {
    if (shared.browser) await shared.browser.close();
    if (shared.server) await shared.server.close();
  });
  return shared;
}

// A stand-in for the bridge the host injects before the page loads (an init
// script): what the page posts is kept in window.__sent, and
// window.__deliver(obj) hands the page a message from the host.
export const fakeBridge = () => {
  const listeners = [];
  window.__sent = [];
  window.chrome = window.chrome || {};
  window.chrome.webview = {
    postMessage: (m) => window.__sent.push(JSON.parse(JSON.stringify(m))),
    addEventListener: (type, fn) => { if (type === 'message') listeners.push(fn); },
    removeEventListener: () => {},
  };
  window.__deliver = (obj) => listeners.forEach((fn) => fn({ data: obj }));
};
