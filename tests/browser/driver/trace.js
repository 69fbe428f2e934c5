// The browser test's copy of background/trace.js (the test puts it in that
// file's place): each step of a download's decision at the time it was
// reached, in milliseconds since the epoch, kept in storage.session as
// "trace.<id>" once the decision has ended, for the driver page to read.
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
