// Step times of a download's decision, and the time spent in the listeners
// every request passes through, for the browser tests' timing runs:
// mark(id, step, url) as each step is reached, done(id) at its end, and
// timed(name, listener) around a listener as it is registered. Here nothing
// is recorded and a listener is registered as it is; the tests' copy of the
// extension puts a module in this file's place that records them where its
// driver page can read them.
export function mark() {}

export function done() {}

export function timed(name, listener) {
  return listener;
}
