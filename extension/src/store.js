// What the bridge keeps in the browser's storage, one key per item: a
// pending hand-over, an address fetched with a form POST, a history entry,
// the headers of a request. Writers never read and rewrite a shared list,
// so hand-overs that run at once cannot lose each other's records. Every
// function takes the storage area it works on (storage.session or
// storage.local, or a stand-in in tests).
import { HISTORY_LENGTH, historyEntry } from "./history.js";

export const PREFIX = Object.freeze({
  pending: "pending.",
  post: "post.",
  history: "history.",
  sent: "sent.",
  media: "media.",
});

// The value of one key, or null.
export async function readOne(area, key) {
  return (await area.get(key))[key] ?? null;
}

async function entriesWith(area, prefix) {
  const all = await area.get(null);
  return Object.entries(all ?? {}).filter(([key]) => key.startsWith(prefix));
}

// ---- downloads held for a hand-over ---------------------------------------

export async function putPending(area, id, record) {
  await area.set({ [PREFIX.pending + id]: record });
}

export async function dropPending(area, id) {
  await area.remove(PREFIX.pending + id);
}

export async function getPending(area, id) {
  return readOne(area, PREFIX.pending + id);
}

// Every held download: { id: record }.
export async function allPending(area) {
  const out = {};
  for (const [key, record] of await entriesWith(area, PREFIX.pending)) out[key.slice(PREFIX.pending.length)] = record;
  return out;
}

// ---- addresses fetched with a form POST -----------------------------------

export const POST_MEMORY_MS = 2 * 60 * 1000;

export async function notePost(area, url, now = Date.now()) {
  await area.set({ [PREFIX.post + url]: now });
}

export async function postedUrls(area, now = Date.now()) {
  const fresh = new Set();
  const stale = [];
  for (const [key, time] of await entriesWith(area, PREFIX.post)) {
    if (now - time < POST_MEMORY_MS) fresh.add(key.slice(PREFIX.post.length));
    else stale.push(key);
  }
  if (stale.length) await area.remove(stale);
  return fresh;
}

// ---- the recent hand-overs ------------------------------------------------

let serial = 0;

// A key that sorts by time: the time in fixed width, then something unique
// to this writer.
function historyKey(time) {
  serial = (serial + 1) % 1e6;
  const unique = `${Math.random().toString(36).slice(2, 8)}${serial.toString(36)}`;
  return `${PREFIX.history}${String(Math.max(0, Math.floor(time))).padStart(15, "0")}.${unique}`;
}

// Adds an entry (see history.js) and drops the oldest beyond the list's
// length.
export async function addHistory(area, { time = Date.now(), url, outcome, why = "" }) {
  await area.set({ [historyKey(time)]: historyEntry({ time, url, outcome, why }) });
  const keys = (await entriesWith(area, PREFIX.history)).map(([key]) => key).sort().reverse();
  if (keys.length > HISTORY_LENGTH) await area.remove(keys.slice(HISTORY_LENGTH));
}

// The entries of one or more areas, newest first, at most the list's length.
export async function readHistory(...areas) {
  const all = [];
  for (const area of areas) for (const [key, entry] of await entriesWith(area, PREFIX.history)) all.push([key, entry]);
  return all
    .sort(([a], [b]) => (a < b ? 1 : a > b ? -1 : 0))
    .slice(0, HISTORY_LENGTH)
    .map(([, entry]) => entry);
}

// ---- the headers of requests that may become downloads ---------------------

export async function noteSent(area, record) {
  await area.set({ [PREFIX.sent + record.url]: record });
}

export async function getSent(area, url) {
  return readOne(area, PREFIX.sent + url);
}

// Removes records of `prefix` whose time (the value, or its `time`) is older
// than `maxAgeMs`.
export async function pruneOlder(area, prefix, maxAgeMs, now = Date.now()) {
  const stale = [];
  for (const [key, value] of await entriesWith(area, prefix)) {
    const time = typeof value === "number" ? value : value?.time;
    if (!(now - time < maxAgeMs)) stale.push(key);
  }
  if (stale.length) await area.remove(stale);
}
