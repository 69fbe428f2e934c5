// Everything the extension writes to the browser's storage goes through
// here. One key per item: a held download's record, an address fetched with
// a form POST, a history entry, the headers of a request, one media entry of
// a tab. Writers never read and rewrite a shared list, so hand-overs that
// run at once cannot lose each other's records, and nothing a page controls
// makes one write grow. The item functions take the storage area they work
// on (storage.session or storage.local, or a stand-in in tests); the rest
// work on the bound browser's areas. An area is read whole only once per
// start of the background (the records it left), never for each change.
import { HISTORY_LENGTH, historyEntry } from "../rules/history.js";
import { settingsFromItems } from "../rules/settings.js";
import { api } from "./api.js";

export const PREFIX = Object.freeze({
  pending: "pending.",
  post: "post.",
  history: "history.",
  sent: "sent.",
  media: "media.",
  retry: "retry.",
  click: "click.",
});

// The value of one key, or null.
export async function readOne(area, key) {
  return (await area.get(key))[key] ?? null;
}

// Every item of a kind: [key, value] pairs. Reads the whole area: only for
// what a background loads once as it starts.
export async function entriesWith(area, prefix) {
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

// The records of held downloads (see background/owner.js): a normal
// window's in storage.local, so that a browser that restarts still finds
// it; a private window's in storage.session, never beyond the browser's
// session.
export async function putRecord(id, record) {
  await putPending(areaFor(record.incognito), id, record);
  // One an earlier version kept in storage.session goes from there.
  if (!record.incognito) await dropPending(api.storage.session, id);
}

// Both areas' records: [[id, record]].
export async function allRecords() {
  const out = [];
  for (const area of [api.storage.local, api.storage.session]) {
    for (const [id, record] of Object.entries(await allPending(area))) out.push([id, record]);
  }
  return out;
}

export async function dropRecordEverywhere(id) {
  await Promise.all([dropPending(api.storage.local, id), dropPending(api.storage.session, id)]);
}

// The browser's session, marked in storage.session: a start that finds no
// mark is the first of a new browser session.
export async function readSessionMark() {
  return readOne(api.storage.session, "session");
}

export async function writeSessionMark(mark) {
  await api.storage.session.set({ session: mark });
}

// ---- addresses fetched with a form POST -----------------------------------

export async function notePost(area, url, time, incognito = false) {
  await area.set({ [PREFIX.post + url]: { time, incognito } });
}

export async function forgetPosts(area, urls) {
  if (urls.length) await area.remove(urls.map((url) => PREFIX.post + url));
}

// The addresses noted: { url: { time, incognito } } (an earlier version kept
// the time alone).
export async function readPosts(area) {
  const out = {};
  for (const [key, value] of await entriesWith(area, PREFIX.post))
    out[key.slice(PREFIX.post.length)] = typeof value === "number" ? { time: value, incognito: false } : value;
  return out;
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

// The history of one area: its entries loaded once, then kept beside the
// area's items, so that adding one writes one item and removes the oldest
// beyond the list's length without reading the area again.
const histories = new WeakMap(); // area -> Promise of Map(key -> entry)

function historyOf(area) {
  if (!histories.has(area)) {
    const loaded = entriesWith(area, PREFIX.history).then((entries) => new Map(entries));
    loaded.catch(() => histories.delete(area));
    histories.set(area, loaded);
  }
  return histories.get(area);
}

// Adds an entry (see history.js) and drops the oldest beyond the list's
// length.
export async function addHistory(area, { time = Date.now(), url, outcome, why = "", incognito = false, retry = null }) {
  const entries = await historyOf(area);
  const key = historyKey(time);
  const entry = historyEntry({ time, url, outcome, why, incognito, retry });
  entries.set(key, entry);
  const gone = [...entries.keys()].sort().reverse().slice(HISTORY_LENGTH);
  for (const k of gone) entries.delete(k);
  await area.set({ [key]: entry });
  if (gone.length) await area.remove(gone);
}

// The entries of one or more areas, newest first, at most the list's length.
export async function readHistory(...areas) {
  const all = [];
  for (const area of areas) for (const [key, entry] of await historyOf(area)) all.push([key, entry]);
  return all
    .sort(([a], [b]) => (a < b ? 1 : a > b ? -1 : 0))
    .slice(0, HISTORY_LENGTH)
    .map(([, entry]) => entry);
}

// Removes the entries of private windows from an area.
export async function forgetPrivateHistory(area) {
  const entries = await historyOf(area);
  const gone = [...entries].filter(([, entry]) => entry.incognito).map(([key]) => key);
  for (const k of gone) entries.delete(k);
  if (gone.length) await area.remove(gone);
}

// Where a record of something seen in a private window may be kept: never
// beyond the browser's session.
export function areaFor(incognito) {
  return incognito ? api.storage.session : api.storage.local;
}

export const sessionArea = () => api.storage.session;

export async function remember(url, outcome, why = "", { incognito = false, retry = null } = {}) {
  await addHistory(areaFor(incognito), { time: Date.now(), url, outcome, why, incognito, retry });
}

// The recent hand-overs a page shows: those of private windows only to a
// page of a private window.
export async function recentHandOvers({ incognito = false } = {}) {
  const all = await readHistory(api.storage.local, api.storage.session);
  return incognito ? all : all.filter((entry) => !entry.incognito);
}

// ---- the headers of requests that may become downloads ---------------------

export async function noteSent(area, record) {
  await area.set({ [PREFIX.sent + record.requestId]: record });
}

export async function forgetSent(area, requestIds) {
  if (requestIds.length) await area.remove(requestIds.map((id) => PREFIX.sent + id));
}

// Every stored record: [request id, record] pairs.
export async function readSent(area) {
  return (await entriesWith(area, PREFIX.sent)).map(([key, record]) => [key.slice(PREFIX.sent.length), record]);
}

// ---- the settings ------------------------------------------------------------

// The user's own settings (storage.sync, so they follow the user's browser
// profile), as stored: every setting an item, each site rule an item.
export async function readUserItems() {
  return (await api.storage.sync.get(null)) ?? {};
}

export async function readUserSettings() {
  return settingsFromItems(await readUserItems());
}

// Writes what changed. A write the browser refuses (its storage for
// settings is full) is reported by the error it raises.
export async function writeUserItems({ set, remove }) {
  if (remove.length) await api.storage.sync.remove(remove);
  if (Object.keys(set).length) await api.storage.sync.set(set);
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

// Chromium answers storage.managed only once its policy for extensions is
// loaded, which as a browser starts again with downloads held has taken it
// half a minute and more; the background's readiness gate, and every
// download with it, would wait that long. So what the organisation set is
// waited for at most `ms` where it was read before: meanwhile the copy kept
// of the last reading (storage.local "managedCopy") applies, and `later`
// resolves with the browser's own answer once it comes. Never read before
// (a new installation), it is waited for, however long.
// Resolves with { managed, later } (`later` null where `managed` is the
// browser's answer).
export async function readManagedSettingsWithin(ms) {
  const read = readManagedSettings().then((managed) => {
    api.storage.local.set({ managedCopy: managed }).catch(() => {});
    return managed;
  });
  let timer;
  const bound = new Promise((resolve) => {
    timer = setTimeout(() => resolve(null), ms);
  });
  const first = await Promise.race([read, bound]);
  clearTimeout(timer);
  if (first) return { managed: first, later: null };
  const copy = (await api.storage.local.get("managedCopy").catch(() => ({})))?.managedCopy;
  if (!copy || typeof copy !== "object") return { managed: await read, later: null };
  return { managed: copy, later: read };
}

// ---- named items of one kind in storage.session --------------------------------

// Items "<prefix><name>" in storage.session only: put, dropped by name, and
// read back as [name, value] pairs.
function sessionItems(prefix) {
  return {
    async put(name, value) {
      await api.storage.session.set({ [prefix + name]: value });
    },
    async drop(names) {
      if (names.length) await api.storage.session.remove(names.map((name) => prefix + name));
    },
    async read() {
      return (await entriesWith(api.storage.session, prefix)).map(([key, value]) => [key.slice(prefix.length), value]);
    },
  };
}

// A link the user sent that did not reach Tarnwick, with its whole address
// ("retry.<name>"): never kept beyond the browser's session, and only as
// long as the popup may offer it (see retry-links.js).
const retryLinks = sessionItems(PREFIX.retry);
export const putRetryLink = retryLinks.put;
export const dropRetryLinks = retryLinks.drop;
export const readRetryLinks = retryLinks.read;

// A click's note (clicks.js, "click.<name>"), for the few seconds it counts:
// a background stopped between a click and its download still knows the
// keys.
const clickNotes = sessionItems(PREFIX.click);
export const putClick = clickNotes.put;
export const dropClicks = clickNotes.drop;
export const readClicks = clickNotes.read;

// ---- whether the bridge can be reached ------------------------------------------

// As the last replies showed (bridge-state.js); "" where none said.
export async function readBridgeState() {
  return (await api.storage.local.get("bridgeState")).bridgeState ?? "";
}

export async function writeBridgeState(state) {
  await api.storage.local.set({ bridgeState: state });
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

// Each entry an item of its own, "media.<tab>.<n>" (n sorts in the order
// entries were added): a new entry writes one item, one that goes removes
// one, and the list is never written whole.
export function mediaKey(tabId, n) {
  return `${PREFIX.media}${tabId}.${n}`;
}

export async function writeMediaEntry(key, entry) {
  await api.storage.session.set({ [key]: entry });
}

export async function removeMediaEntries(keys) {
  if (keys.length) await api.storage.session.remove(keys);
}

// Every tab's stored entries: { tab: [[key, entry], ...] } in the order they
// were added.
export async function readAllMedia() {
  const out = {};
  for (const [key, entry] of await entriesWith(api.storage.session, PREFIX.media)) {
    const [tab, n] = key.slice(PREFIX.media.length).split(".");
    (out[tab] ??= []).push([n, key, entry]);
  }
  for (const tab of Object.keys(out))
    out[tab] = out[tab].sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0)).map(([, key, entry]) => [key, entry]);
  return out;
}
