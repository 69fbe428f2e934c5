// The Cookie and User-Agent headers the browser sent with each request that
// may become a download (or a media entry), kept in memory for a minute and
// matched to the download by the request itself (captured.js). Ordinary
// requests write nothing to storage: only a response that looks like a file
// keeps its request's record in storage.session, for a background that
// restarts before the browser reports the download. What is kept has a
// budget (budget.js), in memory and in storage, counted across restarts:
// the stored records an earlier background left are read before one is
// written or forgotten, and the oldest go first.
import { isFirefox } from "../browser/api.js";
import { BUDGETS, itemSize, overBudget } from "../rules/budget.js";
import {
  CAPTURE_TTL_MS, capturedFrom, isKeptRecord, looksLikeDownload, requestOf, withoutFragment, withRecord,
} from "../rules/captured.js";
import { carriableHeader } from "../rules/cookies.js";
import { forgetSent, noteSent, PREFIX, readSent, sessionArea } from "../browser/storage.js";
import { tabContext, tabContextNow } from "./contexts.js";
import { notePostedForm } from "./form-posts.js";

// What onSendHeaders must be asked for to see the Cookie header: Chromium
// hides it unless "extraHeaders" is asked for too; Firefox shows it anyway.
export function sendHeadersOptions() {
  return isFirefox() ? ["requestHeaders"] : ["requestHeaders", "extraHeaders"];
}

// The browser reports a request's headers and the download it became on
// separate channels, in either order: a download reported first waits this
// long for its request's headers before they are worked out instead.
export const SENT_WAIT_MS = 300;
// At most this many records are kept in storage (the newest).
export const MAX_STORED_SENT = BUDGETS.storedRequests.count;

const byAddress = new Map(); // address -> its records, newest last
const byRequest = new Map(); // request id -> its latest record
const kept = new Map(); // every record in memory -> its size, in the order noted
let keptBytes = 0;
const waiters = new Map(); // address -> those waiting for a record of it
const stored = new Map(); // request id -> { time, size, incognito } of the records in storage
let noted = 0;
let loaded = null;

const sizeOf = (record) => itemSize(PREFIX.sent + record.requestId, record);

function unkeep(record) {
  if (!kept.has(record)) return;
  keptBytes -= kept.get(record);
  kept.delete(record);
  if (byRequest.get(record.requestId) === record) byRequest.delete(record.requestId);
  const left = (byAddress.get(record.url) ?? []).filter((r) => r !== record);
  if (left.length) byAddress.set(record.url, left);
  else byAddress.delete(record.url);
}

// Forgets what is older than a minute, now and then rather than each time.
function sweep(now) {
  for (const record of [...kept.keys()]) if (now - record.time > CAPTURE_TTL_MS) unkeep(record);
}

// A record in memory: an address's newest few, the oldest of all going
// first past the budget.
function keep(record) {
  const before = byAddress.get(record.url) ?? [];
  const after = withRecord(before, record);
  byAddress.set(record.url, after);
  for (const r of before) if (!after.includes(r)) unkeep(r);
  const size = sizeOf(record);
  kept.set(record, size);
  keptBytes += size;
  if (record.requestId !== null) byRequest.set(record.requestId, record);
  const budget = BUDGETS.requests;
  for (const oldest of kept.keys()) {
    if (kept.size <= budget.count && keptBytes <= budget.bytes) break;
    unkeep(oldest);
  }
  for (const wake of waiters.get(record.url) ?? []) wake(record);
}

export function onSendHeaders(details) {
  if (details.method && details.method !== "GET") {
    // A POST's answer is never caught; a page's or frame's is remembered.
    if (details.method === "POST" && (details.type === "main_frame" || details.type === "sub_frame"))
      notePostedForm(details).catch(() => {});
    return;
  }
  const now = Date.now();
  const context = tabContext(details.tabId);
  const record = capturedFrom(details, now, context ? context.incognito : null);
  if (!record) return;
  if (record.cookieStoreId === null && context?.cookieStoreId) record.cookieStoreId = context.cookieStoreId;
  keep(record);
  if ((noted += 1) % 256 === 0) sweep(now);
}

// The stored records to remove at `now`: stale ones, then the oldest past
// the budget. Taken out of the index at once.
function storedToForget(now) {
  const stale = [...stored].filter(([, s]) => now - s.time > CAPTURE_TTL_MS).map(([id]) => id);
  for (const id of stale) stored.delete(id);
  const items = [...stored].map(([id, s]) => ({ key: id, time: s.time, size: s.size }));
  const over = overBudget(items, BUDGETS.storedRequests);
  for (const id of over) stored.delete(id);
  return [...stale, ...over];
}

async function forgetStored(ids) {
  await forgetSent(sessionArea(), ids);
}

// What an earlier background kept, read once a start (a readiness gate may
// await it as the background starts; every use here awaits it too): its
// records count against the budget, and those stale, of a kind no longer
// kept, or past the budget go.
export function loadStoredRequests() {
  loaded ??= readSent(sessionArea()).then(
    async (records) => {
      const now = Date.now();
      const unfit = [];
      for (const [id, r] of records) {
        if (!isKeptRecord(r) || r.requestId !== id) {
          unfit.push(id);
          continue;
        }
        if (!stored.has(id)) stored.set(id, { time: r.time, size: sizeOf(r), incognito: r.incognito ?? null });
        if (!byRequest.has(id) && now - r.time <= CAPTURE_TTL_MS) keep(r);
      }
      await forgetStored([...unfit, ...storedToForget(now)]).catch(() => {});
    },
    () => {
      loaded = null; // read again by the next that needs it
    },
  );
  return loaded;
}

// A response to a request that may become a download: where it looks like a
// file, its request's record goes to storage too (with its Cookie header:
// one whose header is not known has nothing a restarted background could
// not work out). Stale records, and the oldest past the budget, go as it is
// written; a record the storage refuses stays in memory only.
export async function onDownloadResponse(details) {
  if (!looksLikeDownload(details)) return;
  const record = byRequest.get(String(details.requestId));
  if (!record || record.cookie === null) return;
  await loadStoredRequests();
  if (stored.has(record.requestId) || byRequest.get(record.requestId) !== record) return;
  const now = Date.now();
  stored.set(record.requestId, { time: record.time, size: sizeOf(record), incognito: record.incognito });
  const gone = storedToForget(now);
  if (!gone.includes(record.requestId)) {
    try {
      await noteSent(sessionArea(), record);
    } catch {
      stored.delete(record.requestId);
    }
  }
  await forgetStored(gone);
}

// The record of a request by its own id (a media entry's), or null.
export function sentByRequest(requestId) {
  return byRequest.get(String(requestId)) ?? null;
}

// Records whose context nothing told when they were noted (a tab the
// background did not know yet) are given their tab's, where it is open.
async function withContexts(records) {
  for (const r of records ?? []) {
    if (r.incognito !== null || r.tabId < 0) continue;
    const context = await tabContextNow(r.tabId);
    if (context) r.incognito = context.incognito;
  }
  return records;
}

// The download's own request, as noted now (no waiting), or null.
export function requestNoted(item, reportedAt) {
  return requestOf(byAddress.get(withoutFragment(item.finalUrl || item.url)), item, reportedAt);
}

// The first record of `url` that is the download's, noted within
// SENT_WAIT_MS, or null.
function nextRequestOf(url, item, reportedAt) {
  return new Promise((resolve) => {
    const wake = (record) => {
      if (!requestOf([record], item, reportedAt)) return;
      done(record);
    };
    const done = (record) => {
      clearTimeout(timer);
      const left = (waiters.get(url) ?? []).filter((w) => w !== wake);
      if (left.length) waiters.set(url, left);
      else waiters.delete(url);
      resolve(record);
    };
    const timer = setTimeout(() => done(null), SENT_WAIT_MS);
    waiters.set(url, [...(waiters.get(url) ?? []), wake]);
  });
}

// The Cookie and User-Agent headers the browser sent with the download's
// own request, and the tab it came from; null when it was not seen. The
// Cookie header is null where the request was seen but its header is not
// known (see capturedFrom): it is worked out then.
export async function sentFor(item, reportedAt = Date.now()) {
  const url = withoutFragment(item.finalUrl || item.url);
  let record = requestOf(await withContexts(byAddress.get(url)), item, reportedAt);
  if (!record) {
    await loadStoredRequests();
    record = requestOf(await withContexts(byAddress.get(url)), item, reportedAt);
  }
  record ??= await nextRequestOf(url, item, reportedAt);
  if (!record) return null;
  return {
    cookieHeader: record.cookie === null ? null : carriableHeader(record.cookie),
    userAgent: record.userAgent,
    tabId: record.tabId,
  };
}

// Forgets what private windows sent (their last one closed), in memory and
// in storage, the records an earlier background stored included. A record
// whose context was never known may be a private window's: it goes too (at
// worst a download of a normal window then has its cookies worked out).
export async function forgetPrivateRequests() {
  await loadStoredRequests();
  for (const record of [...kept.keys()]) if (record.incognito !== false) unkeep(record);
  const gone = [...stored].filter(([, s]) => s.incognito !== false).map(([id]) => id);
  for (const id of gone) stored.delete(id);
  await forgetStored(gone);
}

// How much the records in memory hold: { count, bytes } (budget.js).
export function keptRequests() {
  return { count: kept.size, bytes: keptBytes };
}

// For the tests: as a background that has just started.
export function forgetAllRequests() {
  byAddress.clear();
  byRequest.clear();
  kept.clear();
  keptBytes = 0;
  waiters.clear();
  stored.clear();
  loaded = null;
}
