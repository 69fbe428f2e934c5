// The browser test's copy of background/trace.js (the test puts it in that
// file's place): each step of a download's decision at the time it was
// reached, in milliseconds since the epoch, kept in storage.session as
// "trace.<id>" once the decision has ended; and the time spent in each
// listener every request passes through, in total with its number of calls,
// kept as "listenerTimes" once the requests pause. The driver page reads both.
import { api } from "../browser/api.js";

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
