// The browser test's copy of background/trace.js (the test puts it in that
// file's place): each step of a download's decision at the time it was
// reached, in milliseconds since the epoch, kept in storage.session as
// "trace.<id>" once the decision has ended; and the time spent in each
// listener every request passes through, in total with its number of calls,
// kept as "listenerTimes" once the requests pause. The driver page reads both.
// It also keeps the listeners the background registers for notification
// buttons, so that the driver can press a button as a user does (headless
// Chromium shows no notification to click).
import { api } from "../browser/api.js";

const ns = globalThis.browser ?? globalThis.chrome;
const buttonListeners = [];
const buttons = ns?.notifications?.onButtonClicked;
if (buttons) {
  const add = buttons.addListener.bind(buttons);
  buttons.addListener = (listener) => {
    buttonListeners.push(listener);
    add(listener);
  };
}
// {testNotificationButton: n}: button n of every held downloads'
// notification shown, pressed; answers with their ids.
ns.runtime.onMessage.addListener((message, sender, respond) => {
  if (!message || !("testNotificationButton" in message)) return undefined;
  ns.notifications.getAll().then((all) => {
    const ids = Object.keys(all ?? {}).filter((id) => id.startsWith("qav-bridge-held"));
    for (const id of ids) for (const listener of buttonListeners) listener(id, message.testNotificationButton);
    respond({ pressed: ids });
  });
  return true;
});

const marks = new Map(); // download -> { url, steps }

export function mark(id, step, url) {
  const m = marks.get(id) ?? { url: url ?? "", steps: {} };
  if (!(step in m.steps)) m.steps[step] = performance.timeOrigin + performance.now();
  marks.set(id, m);
}

export function done(id) {
  const m = marks.get(id);
  marks.delete(id);
  if (m) api.storage.session.set({ [`trace.${id}`]: m }).catch(() => {});
}

// Written once no listener has run for this long: the writes stay out of
// the pages' loads that the benchmark times.
const QUIET_MS = 400;
const totals = {}; // listener -> { calls, ms }
let pending = null;

function keepTotals() {
  clearTimeout(pending);
  pending = setTimeout(() => api.storage.session.set({ listenerTimes: totals }).catch(() => {}), QUIET_MS);
}

export function timed(name, listener) {
  return (...args) => {
    const start = performance.now();
    try {
      return listener(...args);
    } finally {
      const t = (totals[name] ??= { calls: 0, ms: 0 });
      t.calls += 1;
      t.ms += performance.now() - start;
      keepTotals();
    }
  };
}
