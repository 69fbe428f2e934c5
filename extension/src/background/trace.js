// Step times of a download's decision, for the browser tests' timing runs:
// mark(id, step, url) as each step is reached, done(id) at its end. Here
// nothing is recorded; the tests' copy of the extension puts a module in
// this file's place that records each step and keeps the steps of each
// download where its driver page can read them.
export function mark() {}

export function done() {}
