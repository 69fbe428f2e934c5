// The one readiness gate of the background: what earlier backgrounds left
// in storage (held downloads' records, the headers of requests that may
// become downloads, form POSTs, the keys held at recent clicks), the settings and the open tabs are read
// once as it starts, and every listener waits for that before it acts, so
// that no event that wakes the background is handled against an empty
// memory. Once open, the gate costs a listener nothing.
import { cachedSettingsAndManaged } from "../browser/settings.js";
import { loadStoredClicks } from "./clicks.js";
import { seedTabs } from "./contexts.js";
import * as formPosts from "./form-posts.js";
import { start } from "./owner.js";
import * as sentHeaders from "./sent-headers.js";

let ready = null;
let open = false;

// Each store's own loader, where it has one.
function loaders() {
  return [
    cachedSettingsAndManaged(),
    seedTabs(),
    sentHeaders.loadStoredRequests?.(),
    formPosts.loadStoredPosts?.(),
    loadStoredClicks(),
  ];
}

export function whenReady() {
  ready ??= Promise.allSettled(loaders())
    // The held downloads last: giving one back may decide about a download
    // started again, which needs the settings.
    .then(() => start())
    .catch(() => {})
    .then(() => {
      open = true;
    });
  return ready;
}

// Runs `work` now where the gate is open, else once it opens (in the order
// the events came).
export function once(work) {
  if (open) return work();
  return whenReady().then(work);
}

// A listener that waits for the gate.
export function gated(listener) {
  return (...args) => {
    const out = once(() => listener(...args));
    if (out instanceof Promise) out.catch(() => {});
  };
}

// For the tests: a background that has just started.
export function closeGateForTests() {
  ready = null;
  open = false;
}
