// The Cookie and User-Agent headers the browser sent with each request that
// may become a download (or a media entry), kept in memory for a minute and
// matched to the download by the request itself (captured.js). Ordinary
// requests write nothing to storage: only a response that looks like a file
// keeps its request's record in storage.session, for a background that
// restarts before the browser reports the download.
import { isFirefox } from "../browser/api.js";
import {
  CAPTURE_TTL_MS, capturedFrom, looksLikeDownload, requestOf, withoutFragment, withRecord,
} from "../rules/captured.js";
import { carriableHeader } from "../rules/cookies.js";
import { forgetSent, noteSent, readSent, sessionArea } from "../browser/storage.js";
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
export const MAX_STORED_SENT = 50;

const byAddress = new Map(); // address -> its records, newest last
const byRequest = new Map(); // request id -> record
const waiters = new Map(); // address -> those waiting for a record of it
const stored = new Map(); // request id -> time, of the records in storage
let noted = 0;
let loaded = null;

// Forgets what is older than a minute, now and then rather than each time.
function sweep(now) {
  for (const [url, records] of byAddress) {
    const fresh = records.filter((r) => now - r.time <= CAPTURE_TTL_MS);
    if (fresh.length) byAddress.set(url, fresh);
    else byAddress.delete(url);
  }
  for (const [id, record] of byRequest) if (now - record.time > CAPTURE_TTL_MS) byRequest.delete(id);
}

function keep(record) {
  byAddress.set(record.url, withRecord(byAddress.get(record.url), record));
  if (record.requestId !== null) byRequest.set(record.requestId, record);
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
  if (record.cookieStoreId === null && context?.cookieStoreId) record.cookieStoreId = context.cookieStoreId;
  keep(record);
  if ((noted += 1) % 256 === 0) sweep(now);
}

// A response to a request that may become a download: where it looks like a
// file, its request's record goes to storage too (expired ones, and the
// oldest beyond MAX_STORED_SENT, go as it is written).
export async function onDownloadResponse(details) {
  if (!looksLikeDownload(details)) return;
  const record = byRequest.get(String(details.requestId));
  if (!record || stored.has(record.requestId)) return;
  const now = Date.now();
  stored.set(record.requestId, record.time);
  const gone = [...stored]
    .filter(([, time]) => now - time > CAPTURE_TTL_MS)
    .concat([...stored].filter(([, time]) => now - time <= CAPTURE_TTL_MS).sort((a, b) => b[1] - a[1]).slice(MAX_STORED_SENT))
    .map(([id]) => id);
  for (const id of gone) stored.delete(id);
  await noteSent(sessionArea(), record);
  await forgetSent(sessionArea(), gone);
}

// What an earlier background kept: read once a start.
function loadStored() {
  loaded ??= readSent(sessionArea()).then(
    (records) => {
      for (const r of records) {
        stored.set(r.requestId, r.time);
        if (!byRequest.has(r.requestId)) keep(r);
      }
    },
    () => {},
  );
  return loaded;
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
// own request, and the tab it came from; null when it was not seen.
export async function sentFor(item, reportedAt = Date.now()) {
  const url = withoutFragment(item.finalUrl || item.url);
  let record = requestOf(await withContexts(byAddress.get(url)), item, reportedAt);
  if (!record) {
    await loadStored();
    record = requestOf(await withContexts(byAddress.get(url)), item, reportedAt);
  }
  record ??= await nextRequestOf(url, item, reportedAt);
  if (!record) return null;
  return { cookieHeader: carriableHeader(record.cookie), userAgent: record.userAgent, tabId: record.tabId };
}

// Forgets what private windows sent (their last one closed).
export async function forgetPrivateRequests() {
  const gone = [];
  for (const [url, records] of byAddress) {
    const kept = records.filter((r) => r.incognito !== true);
    if (kept.length) byAddress.set(url, kept);
    else byAddress.delete(url);
  }
  for (const [id, record] of byRequest) {
    if (record.incognito !== true) continue;
    byRequest.delete(id);
    if (stored.delete(id)) gone.push(id);
  }
  await forgetSent(sessionArea(), gone);
}

// For the tests: as a background that has just started.
export function forgetAllRequests() {
  byAddress.clear();
  byRequest.clear();
  waiters.clear();
  stored.clear();
  loaded = null;
}
