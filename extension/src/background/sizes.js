// The sizes the servers gave for answers that may become downloads (their
// Content-Length), by address: Firefox reports a download before it knows
// its size, and a minimum size (the organisation's above all) must still
// hold. A few hundred, for a minute each.
import { withoutFragment } from "../rules/captured.js";

const SIZE_TTL_MS = 60_000;
const MAX_SIZES = 256;
const sizes = new Map(); // address -> { size, time }, oldest first
const waiters = new Map(); // address -> those waiting for its size

// onHeadersReceived of a navigation's or a download's answer.
export function noteResponseSize(details, now = Date.now()) {
  const header = (details.responseHeaders ?? []).find((h) => String(h.name).toLowerCase() === "content-length");
  const size = Number(header?.value);
  if (!Number.isSafeInteger(size) || size <= 0) return;
  const url = withoutFragment(details.url);
  sizes.delete(url);
  sizes.set(url, { size, time: now });
  for (const wake of waiters.get(url) ?? []) wake(size);
  waiters.delete(url);
  for (const [key, entry] of sizes) {
    if (sizes.size <= MAX_SIZES && now - entry.time <= SIZE_TTL_MS) break;
    sizes.delete(key);
  }
}

// The size the server gave for a download's address, or null.
export function responseSize(item, now = Date.now()) {
  const entry = sizes.get(withoutFragment(item.finalUrl || item.url));
  return entry && now - entry.time <= SIZE_TTL_MS ? entry.size : null;
}

// The size the server gave, waiting up to `ms` for its answer's headers
// (Firefox may tell the extension of the download before them), or null.
export function responseSizeSoon(item, ms) {
  const known = responseSize(item);
  if (known !== null) return Promise.resolve(known);
  const url = withoutFragment(item.finalUrl || item.url);
  return new Promise((resolve) => {
    const wake = (size) => {
      clearTimeout(timer);
      resolve(size);
    };
    const timer = setTimeout(() => {
      waiters.set(url, (waiters.get(url) ?? []).filter((w) => w !== wake));
      if (!waiters.get(url).length) waiters.delete(url);
      resolve(null);
    }, ms);
    waiters.set(url, [...(waiters.get(url) ?? []), wake]);
  });
}
