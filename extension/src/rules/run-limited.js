// Runs `work` for every item with at most `limit` at a time, in order of
// start; reports each finished item. Resolves with every outcome (a failure
// is an outcome, never an early end) once all are done. A limit that is not
// a positive whole number is refused at once. A progress callback that fails
// stops nothing: the items all run, and its failure is ignored.
export async function runLimited(items, limit, work, onSettled = () => {}) {
  if (!Number.isInteger(limit) || limit < 1) throw new RangeError(`runLimited: the limit must be a positive whole number, not ${limit}`);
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
      try {
        await onSettled(done, items.length, outcomes[i], i);
      } catch {
        // progress is only shown; the work goes on
      }
    }
  }
  await Promise.all(Array.from({ length: Math.min(limit, items.length) }, lane));
  return outcomes;
}
