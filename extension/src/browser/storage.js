// Everything the extension writes to the browser's storage goes through
// here. One key per item: a pending hand-over, an address fetched with a
// form POST, a history entry, the headers of a request, a tab's media.
// Writers never read and rewrite a shared list, so hand-overs that run at
// once cannot lose each other's records. The item functions take the storage
// area they work on (storage.session or storage.local, or a stand-in in
// tests); the rest work on the bound browser's areas.
import { HISTORY_LENGTH, historyEntry } from "../rules/history.js";
import { api } from "./api.js";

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

// Whether a POST made at `time` is still remembered at `now`.
export function postIsFresh(time, now) {
  return now - time < POST_MEMORY_MS;
}

export async function notePost(area, url, now = Date.now()) {
  await area.set({ [PREFIX.post + url]: now });
}

// The addresses fetched with a form POST not long ago, each with its time:
// { url: time }; the stale ones are removed.
export async function postTimes(area, now = Date.now()) {
  const fresh = {};
  const stale = [];
  for (const [key, time] of await entriesWith(area, PREFIX.post)) {
    if (postIsFresh(time, now)) fresh[key.slice(PREFIX.post.length)] = time;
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

// ---- the areas ---------------------------------------------------------------

// Where a record of something seen in a private window may be kept: never
// beyond the browser's session.
export function areaFor(incognito) {
  return incognito ? api.storage.session : api.storage.local;
}

export const sessionArea = () => api.storage.session;

// ---- the settings ------------------------------------------------------------

// The user's own settings (storage.sync, so they follow the user's browser
// profile), as stored.
export async function readUserSettings() {
  return (await api.storage.sync.get(null)) ?? {};
}

export async function writeUserSettings(own) {
  await api.storage.sync.set(own);
}

// What an organisation set for the extension (Chromium's policy for it,
// Firefox's "3rdparty" policy): {} where nothing is set, or where the
// browser has no managed storage for it.
export async function readManagedSettings() {
  try {
    return (await api.storage.managed.get(null)) ?? {};
  } catch {
    return {};
  }
}

// ---- the history of hand-overs, and hand-overs still waiting ---------------------

export async function remember(url, outcome, why = "", { incognito = false } = {}) {
  await addHistory(areaFor(incognito), { time: Date.now(), url, outcome, why });
}

export async function recentHandOvers() {
  return readHistory(api.storage.local, api.storage.session);
}

// A hand-over the host has not answered for this long is shown as waiting.
export const WAIT_NOTICE_MS = 3000;

// Downloads held for a hand-over that has not ended: those the host has
// not answered for a while, and those whose host's answer was lost with a
// restart of the background (the user is asked about them).
export async function waitingHandOvers(now = Date.now()) {
  const out = [];
  for (const [id, record] of Object.entries(await allPending(api.storage.session))) {
    if (record.ask || now - record.time >= WAIT_NOTICE_MS) out.push({ id: Number(id), ...record });
  }
  return out.sort((a, b) => a.time - b.time);
}

// ---- what the badge and the notifications show -----------------------------------

// The last problem of the bridge, in the user's words ("" when none).
export async function readProblem() {
  return (await api.storage.local.get("problem")).problem ?? "";
}

export async function writeProblem(what) {
  await api.storage.local.set({ problem: what });
}

export async function clearStoredProblem() {
  await api.storage.local.remove("problem");
}

export async function noteNotification(id) {
  await api.storage.local.set({ lastNotification: id });
}

export async function noteNotice(notice) {
  await api.storage.session.set({ lastNotice: notice });
}

// The progress of a selection being sent (storage.session: a restart of
// the browser leaves no stale count behind); "" clears it.
export async function readProgress() {
  return (await api.storage.session.get("progress")).progress ?? "";
}

export async function writeProgress(text) {
  if (text) await api.storage.session.set({ progress: text });
  else await api.storage.session.remove("progress");
}

// ---- a tab's media ---------------------------------------------------------------

export async function readMedia(tabId) {
  return readOne(api.storage.session, PREFIX.media + tabId);
}

export async function writeMedia(tabId, list) {
  await api.storage.session.set({ [PREFIX.media + tabId]: list });
}

export async function dropMedia(tabId) {
  await api.storage.session.remove(PREFIX.media + tabId);
}
