// The bus: everything the page shows arrives as JSON messages with a "type" key
// over one object, window.chrome.webview inside the desktop host, the preview
// estimator (preview.js) in a plain browser. This module holds the bus and the
// few things the host said over it that several screens read; the dispatcher
// that routes each message to its screen is dispatch.js. Every module that
// sends imports this one; it imports only page.js.

import { isPlainObject } from './page.js';

export let lastAdapter = null; // last "adapter-info"
export let appBuild = null; // host build number from "config"
export let configApplied = false; // the configuration was applied (applyConfigOnce)

export function keepAdapter(m) {
  lastAdapter = m;
}
export function keepBuild(build) {
  appBuild = build;
}
export function markConfigApplied() {
  configApplied = true;
}

export function makeHostBus() {
  const wv = window.chrome.webview;
  return {
    send(type, payload) {
      const msg = { type };
      if (isPlainObject(payload)) {
        for (const [k, v] of Object.entries(payload)) if (k !== 'type') msg[k] = v;
      }
      wv.postMessage(msg);
    },
    on(handler) {
      wv.addEventListener('message', (ev) => handler(ev && ev.data != null ? ev.data : {}));
    },
  };
}

export let bus = null;

export function setBus(b) {
  bus = b;
}
