// The media each tab has played (media.js decides what counts, and keeps a
// tab's list to its newest entries), kept in memory and, an item per entry,
// in storage.session (never beyond the browser's session, so nothing of a
// private window lasts), with the Cookie and User-Agent headers the browser
// sent with each one's own request; gone when the tab navigates or closes.
import { api } from "../browser/api.js";
import { addMedia, classifyMedia } from "../rules/media.js";
import { mediaKey, readAllMedia, removeMediaEntries, writeMediaEntry } from "../browser/storage.js";

const lists = new Map(); // tab -> [{ key, entry }]
const turns = new Map(); // tab -> the last change queued for it
let counter = 0; // the entries' keys: unique in this background
let loaded = null;

// One change of a tab's list at a time: a playlist and its variant arrive
// moments apart, and two changes that both read the list before either
// wrote it would keep only the later entry.
function inTurn(tabId, change) {
  const next = (turns.get(tabId) ?? Promise.resolve()).then(change, change);
  const settled = next.catch(() => {});
  turns.set(tabId, settled);
  settled.then(() => {
    if (turns.get(tabId) === settled) turns.delete(tabId);
  });
  return next;
}

// What an earlier background kept: read once a start.
function loadStored() {
  loaded ??= readAllMedia().then(
    (stored) => {
      for (const [tab, entries] of Object.entries(stored)) {
        if (!lists.has(Number(tab))) lists.set(Number(tab), entries.map(([key, entry]) => ({ key, entry })));
      }
    },
    () => {},
  );
  return loaded;
}

async function listOf(tabId) {
  await loadStored();
  if (!lists.has(tabId)) lists.set(tabId, []);
  return lists.get(tabId);
}

export async function mediaOf(tabId) {
  return (await listOf(tabId)).map((m) => m.entry);
}

// onHeadersReceived (not blocking): `sent` gives the headers the browser sent
// with that very request (captured.js), where they were seen.
export async function noteResponse(details, sent) {
  if (details.tabId === undefined || details.tabId < 0) return;
  const entry = classifyMedia(details);
  if (!entry) return;
  const seen = { ...entry, time: Date.now(), cookie: sent?.cookie ?? null, userAgent: sent?.userAgent ?? "" };
  await inTurn(details.tabId, async () => {
    const list = await listOf(details.tabId);
    const change = addMedia(list.map((m) => m.entry), seen);
    if (!change.added) return;
    const key = mediaKey(details.tabId, `${Date.now().toString(36)}${(counter += 1).toString(36).padStart(4, "0")}`);
    const dropped = new Set(change.dropped);
    const gone = list.filter((m) => dropped.has(m.entry)).map((m) => m.key);
    const kept = list.filter((m) => !dropped.has(m.entry));
    kept.push({ key, entry: change.added });
    lists.set(details.tabId, kept);
    await writeMediaEntry(key, change.added).catch(() => {}); // a full storage: kept in memory
    await removeMediaEntries(gone).catch(() => {});
    await api.action.setBadgeText({ tabId: details.tabId, text: String(kept.length) }).catch(() => {});
  });
}

// The tab went to another page, or closed: its media go.
export async function forgetTab(tabId) {
  await inTurn(tabId, async () => {
    const list = await listOf(tabId);
    lists.delete(tabId);
    await removeMediaEntries(list.map((m) => m.key));
  });
}
