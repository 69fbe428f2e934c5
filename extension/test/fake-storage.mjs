// A storage area whose calls take turns at random (a fixed seed): each one
// waits a moment before it reads or writes and again before it answers, as
// the browser's storage does between the extension's awaits. With `full`
// set, every write is refused as the browser refuses one past its quota.
// `quick`: no waits (the model-based test runs thousands of calls).
export function interleavingArea(seed = 1, { quick = false } = {}) {
  const data = {};
  const area = { data, full: false };
  let state = seed;
  const random = () => {
    state = (state * 1103515245 + 12345) % 2147483648;
    return state / 2147483648;
  };
  const pause = () => (quick ? Promise.resolve() : new Promise((resolve) => setTimeout(resolve, Math.floor(random() * 4))));
  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  return Object.assign(area, {
    async get(keys) {
      await pause();
      const out = {};
      const wanted = keys === null ? Object.keys(data) : [].concat(keys);
      for (const k of wanted) if (k in data) out[k] = clone(data[k]);
      await pause();
      return out;
    },
    async set(items) {
      await pause();
      if (area.full) throw new Error("Resource::kQuotaBytes quota exceeded");
      Object.assign(data, clone(items));
      await pause();
    },
    async remove(keys) {
      await pause();
      for (const k of [].concat(keys)) delete data[k];
      await pause();
    },
  });
}
