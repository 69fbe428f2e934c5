// The media each tab has played (media.js decides what counts), kept in
// memory and in storage.session (never beyond the browser's session, so
// nothing of a private window lasts), with the Cookie and User-Agent
// headers the browser sent for each; gone when the tab navigates or closes.
import { api } from "../browser/api.js";
import { addMedia, classifyMedia } from "../rules/media.js";
import { dropMedia, readMedia, writeMedia } from "../browser/storage.js";

const lists = new Map(); // tab -> entries
const turns = new Map(); // tab -> the last change queued for it

// One change of a tab's list at a time: a playlist and its variant arrive
// moments apart, and two changes that both read the list before either
// wrote it would keep only the later entry.
function inTurn(tabId, change) {
  const next = (turns.get(tabId) ?? Promise.resolve()).then(change, change);
  const settled = next.catch(() => {});
  turns.set(tabId, settled);
  settled.then(() => { if (turns.get(tabId) === settled) turns.delete(tabId); });
  return next;
}

async function save(tabId, list) {
  lists.set(tabId, list);
  await writeMedia(tabId, list);
  await api.action.setBadgeText({ tabId, text: list.length ? String(list.length) : "" }).catch(() => {});
}

export async function mediaOf(tabId) {
  if (lists.has(tabId)) return lists.get(tabId);
  const stored = (await readMedia(tabId)) ?? [];
  lists.set(tabId, stored);
  return stored;
}

// onHeadersReceived (not blocking): `sent` gives the headers the browser sent
// for that address (captured.js), when they were seen.
export async function noteResponse(details, sent) {
  if (details.tabId === undefined || details.tabId < 0) return;
  const entry = classifyMedia(details);
  if (!entry) return;
  const seen = { ...entry, time: Date.now(), cookie: sent?.cookie ?? null, userAgent: sent?.userAgent ?? "" };
  await inTurn(details.tabId, async () => {
    const list = await mediaOf(details.tabId);
    const next = addMedia(list, seen);
    if (next !== list) await save(details.tabId, next);
  });
}

// The tab went to another page, or closed: its media go.
export async function forgetTab(tabId) {
  await inTurn(tabId, async () => {
    lists.delete(tabId);
    await dropMedia(tabId);
  });
}
