// Runs `work` for every item with at most `limit` at a time, in order of
// start; reports each finished item. Resolves with every outcome (a failure
// is an outcome, never an early end) once all are done.
export async function runLimited(items, limit, work, onSettled = () => {}) {
  const outcomes = new Array(items.length);
  let next = 0;
  let done = 0;
  async function lane() {
    while (next < items.length) {
      const i = next++;
      try {
        outcomes[i] = { ok: true, value: await work(items[i], i) };
      } catch (error) {
        outcomes[i] = { ok: false, error };
      }
      done += 1;
      await onSettled(done, items.length, outcomes[i], i);
    }
  }
  await Promise.all(Array.from({ length: Math.max(1, Math.min(limit, items.length)) }, lane));
  return outcomes;
}
