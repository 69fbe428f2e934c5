// The media each tab has played (media.js decides what counts, and keeps a
// tab's list to its newest entries), kept in memory and, an item per entry,
// in storage.session (never beyond the browser's session, so nothing of a
// private window lasts), with the Cookie and User-Agent headers the browser
// sent with each one's own request; gone when the tab navigates or closes.
// What the lists hold has a budget (budget.js): a tab's, and all tabs'
// together, counted with what an earlier background stored; past it the
// oldest entries go.
import { api } from "../browser/api.js";
import { BUDGETS, itemSize, keptText, LONGEST_COOKIE_HEADER, LONGEST_USER_AGENT, overBudget } from "../rules/budget.js";
import { addMedia, classifyMedia, LONGEST_MEDIA_URL } from "../rules/media.js";
import { mediaKey, readAllMedia, removeMediaEntries, writeMediaEntry } from "../browser/storage.js";

const lists = new Map(); // tab -> [{ key, entry, size }], oldest first
let turn = Promise.resolve(); // the last change queued
let counter = 0; // the entries' keys: unique in this background
let loaded = null;

// One change of the lists at a time: a playlist and its variant arrive
// moments apart, and two changes that both read a list before either wrote
// it would keep only the later entry; and the budget of all tabs together
// may take an entry of another tab.
function inTurn(change) {
  const next = turn.then(change, change);
  turn = next.catch(() => {});
  return next;
}

// Whether a stored entry is one this version keeps.
function fits(entry) {
  return Boolean(entry) && typeof entry.url === "string" && entry.url.length <= LONGEST_MEDIA_URL &&
    (entry.cookie === null || keptText(entry.cookie, LONGEST_COOKIE_HEADER) !== null) &&
    keptText(entry.userAgent ?? "", LONGEST_USER_AGENT) !== null;
}

// The entries past the budgets: first the tab's own oldest past its
// budget, then the oldest of all tabs past theirs. Taken out of the lists;
// their keys are returned.
function overBudgets(tabId) {
  const gone = new Set();
  const list = lists.get(tabId) ?? [];
  const items = (l) => l.filter((m) => !gone.has(m.key)).map((m) => ({ key: m.key, time: m.entry.time ?? 0, size: m.size }));
  for (const key of overBudget(items(list), BUDGETS.tabMedia)) gone.add(key);
  for (const key of overBudget([...lists.values()].flatMap(items), BUDGETS.media)) gone.add(key);
  if (gone.size) {
    for (const [tab, l] of lists) lists.set(tab, l.filter((m) => !gone.has(m.key)));
  }
  return [...gone];
}

// The tabs open now, or null where the browser does not say.
async function openTabs() {
  try {
    return new Set((await api.tabs.query({})).map((tab) => tab.id));
  } catch {
    return null;
  }
}

// What an earlier background kept, read once a start (a readiness gate may
// await it as the background starts; every use here awaits it too): the
// entries of tabs closed meanwhile, those of a kind no longer kept, and
// those past the budgets go.
export function loadStoredMedia() {
  loaded ??= Promise.all([readAllMedia(), openTabs()]).then(
    async ([stored, open]) => {
      const gone = [];
      for (const [tab, entries] of Object.entries(stored)) {
        const tabId = Number(tab);
        const keep = !lists.has(tabId) && (open === null || open.has(tabId));
        const list = [];
        for (const [key, entry] of entries) {
          if (keep && fits(entry)) list.push({ key, entry, size: itemSize(key, entry) });
          else gone.push(key);
        }
        if (keep) lists.set(tabId, list);
      }
      for (const tabId of lists.keys()) gone.push(...overBudgets(tabId));
      await removeMediaEntries(gone).catch(() => {});
    },
    () => {
      loaded = null; // read again by the next that needs it
    },
  );
  return loaded;
}

async function listOf(tabId) {
  await loadStoredMedia();
  if (!lists.has(tabId)) lists.set(tabId, []);
  return lists.get(tabId);
}

export async function mediaOf(tabId) {
  return (await listOf(tabId)).map((m) => m.entry);
}

// onHeadersReceived (not blocking): `sent` gives the headers the browser sent
// with that very request (captured.js), where they were seen. A Cookie
// header not known or too long to keep is null: the entry's cookies are
// worked out when it is sent.
export async function noteResponse(details, sent) {
  if (details.tabId === undefined || details.tabId < 0) return;
  const entry = classifyMedia(details);
  if (!entry) return;
  const seen = {
    ...entry, time: Date.now(), cookie: keptText(sent?.cookie ?? null, LONGEST_COOKIE_HEADER),
    userAgent: keptText(sent?.userAgent ?? "", LONGEST_USER_AGENT) ?? "",
  };
  await inTurn(async () => {
    const list = await listOf(details.tabId);
    const change = addMedia(list.map((m) => m.entry), seen);
    if (!change.added) return;
    const key = mediaKey(details.tabId, `${Date.now().toString(36)}${(counter += 1).toString(36).padStart(4, "0")}`);
    const dropped = new Set(change.dropped);
    const gone = list.filter((m) => dropped.has(m.entry)).map((m) => m.key);
    const kept = list.filter((m) => !dropped.has(m.entry));
    kept.push({ key, entry: change.added, size: itemSize(key, change.added) });
    lists.set(details.tabId, kept);
    gone.push(...overBudgets(details.tabId));
    if (!gone.includes(key)) await writeMediaEntry(key, change.added).catch(() => {}); // a full storage: kept in memory
    await removeMediaEntries(gone).catch(() => {});
    await api.action.setBadgeText({ tabId: details.tabId, text: String(lists.get(details.tabId).length) }).catch(() => {});
  });
}

// The tab went to another page, or closed: its media go.
export async function forgetTab(tabId) {
  await inTurn(async () => {
    const list = await listOf(tabId);
    lists.delete(tabId);
    await removeMediaEntries(list.map((m) => m.key));
  });
}

// How much the lists hold: { count, bytes } (budget.js).
export function keptMedia() {
  const all = [...lists.values()].flat();
  return { count: all.length, bytes: all.reduce((sum, m) => sum + m.size, 0) };
}

// For the tests: as a background that has just started.
export function forgetAllMedia() {
  lists.clear();
  turn = Promise.resolve();
  loaded = null;
}
