// A storage area whose calls take turns at random (a fixed seed): each one
// waits a moment before it reads or writes and again before it answers, as
// the browser's storage does between the extension's awaits. With `full`
// set, every write is refused as the browser refuses one past its quota; a
// write that would take the area past `quotaBytes` (counted as each item's
// key and its value's JSON in UTF-8, less than either browser counts) is
// refused too. `quick`: the calls take turns without waiting for the clock,
// for tests of many calls.
export function interleavingArea(seed = 1, { quotaBytes = Infinity, quick = false } = {}) {
  const data = {};
  const area = { data, full: false, quotaBytes };
  const sizes = {}; // key -> what it takes
  let used = 0;
  const sizeOf = (key, value) => new TextEncoder().encode(key + JSON.stringify(value)).length;
  let state = seed;
  const random = () => {
    state = (state * 1103515245 + 12345) % 2147483648;
    return state / 2147483648;
  };
  const turns = async (n) => {
    for (let i = 0; i < n; i += 1) await new Promise((resolve) => setImmediate(resolve));
  };
  const pause = quick ? () => turns(Math.floor(random() * 3)) : () => new Promise((resolve) => setTimeout(resolve, Math.floor(random() * 4)));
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
      const added = Object.fromEntries(Object.entries(items).map(([k, v]) => [k, sizeOf(k, v)]));
      const after = used + Object.entries(added).reduce((sum, [k, n]) => sum + n - (sizes[k] ?? 0), 0);
      if (after > area.quotaBytes) throw new Error("Resource::kQuotaBytes quota exceeded");
      Object.assign(data, clone(items));
      Object.assign(sizes, added);
      used = after;
      await pause();
    },
    async remove(keys) {
      await pause();
      for (const k of [].concat(keys)) {
        used -= sizes[k] ?? 0;
        delete sizes[k];
        delete data[k];
      }
      await pause();
    },
  });
}
