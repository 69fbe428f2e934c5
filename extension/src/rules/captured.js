// What the browser itself sent with a request that may turn into a
// download: its Cookie and User-Agent headers, noted when the request goes
// out (webRequest.onSendHeaders) and matched to the download once the
// browser reports it. Pure: request details in, records out.
import { keptText, LONGEST_COOKIE_HEADER, LONGEST_KEPT_URL, LONGEST_USER_AGENT } from "./budget.js";

// How long a request's headers are kept for the download it may become.
export const CAPTURE_TTL_MS = 60_000;
// At most this many requests of one address are kept (the newest).
export const RECORDS_PER_ADDRESS = 8;

// The request types a download starts from: a page or frame navigated to a
// file, or a fetch of the browser's own (Chromium's for a link with a
// "download" attribute; Firefox reports that one as a navigation). A page's
// own fetches, images and media never become the browser's downloads: their
// requests are not a download's. Nor does a speculative load (see
// isSpeculative), whatever its type.
export const DOWNLOAD_TYPES = Object.freeze(["main_frame", "sub_frame", "other"]);
// Those, and media and the fetches of a player: the headers that went with
// a stream's playlist, matched to its media entry by the request itself.
export const CAPTURED_TYPES = Object.freeze([...DOWNLOAD_TYPES, "media", "xmlhttprequest"]);

function headerValue(headers, name) {
  const h = (headers ?? []).find((x) => String(x.name).toLowerCase() === name);
  if (!h) return null;
  if (typeof h.value === "string") return h.value;
  if (Array.isArray(h.binaryValue)) return new TextDecoder().decode(new Uint8Array(h.binaryValue));
  return null;
}

// An address without its fragment: a request never carries one.
export function withoutFragment(url) {
  const s = String(url ?? "");
  const hash = s.indexOf("#");
  return hash < 0 ? s : s.slice(0, hash);
}

// Whether a request is a speculative load the browser makes before anyone
// asked for it: a <link rel=prefetch> (Chromium reports it as "other"), a
// speculation rule's prefetch or prerender (as "main_frame"), any page's
// prefetch of any address. Both browsers mark them with Sec-Purpose
// ("prefetch", "prefetch;prerender"); older ones sent Purpose: prefetch,
// Firefox X-Moz: prefetch. Such a request never becomes the download the
// user asked for, and its cookies are not the download's.
export function isSpeculative(details) {
  if (headerValue(details.requestHeaders, "sec-purpose") !== null) return true;
  return ["purpose", "x-purpose", "x-moz"].some((name) =>
    /prefetch|prerender|preview/i.test(headerValue(details.requestHeaders, name) ?? ""));
}

// The record of one request, from its onSendHeaders details, or null where
// nothing of it is kept: a speculative load, or an address longer than
// LONGEST_KEPT_URL. `time` is when the browser sent it (its own time stamp
// where it gives one). `cookie` is the Cookie header as sent, "" when the
// browser sent none, and null where it is not known: longer than
// LONGEST_COOKIE_HEADER, or a request the browser shows without any headers
// (Chromium's own request for a link with a "download" attribute: it sends
// the page's cookies, but adds them after the extension has seen the
// request). `userAgent` is "" where it was not seen or is longer than
// LONGEST_USER_AGENT. `incognito` is the request's context: true or false
// where the browser names it (Firefox) or the extension knows its tab's,
// null where nothing tells.
export function capturedFrom(details, now = Date.now(), incognito = null) {
  const url = String(details.url);
  if (url.length > LONGEST_KEPT_URL || isSpeculative(details)) return null;
  const stamp = Number(details.timeStamp);
  const shown = (details.requestHeaders ?? []).length > 0;
  return {
    requestId: details.requestId === undefined ? null : String(details.requestId),
    url,
    type: String(details.type ?? ""),
    tabId: details.tabId ?? -1,
    time: Number.isFinite(stamp) && stamp > 0 ? stamp : now,
    cookie: shown ? keptText(headerValue(details.requestHeaders, "cookie") ?? "", LONGEST_COOKIE_HEADER) : null,
    userAgent: keptText(headerValue(details.requestHeaders, "user-agent") ?? "", LONGEST_USER_AGENT) ?? "",
    incognito: typeof details.incognito === "boolean" ? details.incognito : incognito,
    cookieStoreId: details.cookieStoreId ?? null,
  };
}

// Whether a stored record is one this version keeps: a request's record
// whose Cookie header is known, every field within its length.
export function isKeptRecord(r) {
  return Boolean(r) && typeof r === "object" && typeof r.requestId === "string" && typeof r.url === "string" &&
    r.url.length <= LONGEST_KEPT_URL && typeof r.type === "string" && Number.isFinite(r.time) &&
    keptText(typeof r.cookie === "string" ? r.cookie : null, LONGEST_COOKIE_HEADER) !== null &&
    typeof r.userAgent === "string" && keptText(r.userAgent, LONGEST_USER_AGENT) !== null;
}

// Whether a record is the request a download came from: a navigation or
// download-type request of the download's final address (after redirects),
// of the download's own context (private or not; Firefox's cookie store,
// container included), sent no later than the download was reported
// (`reportedAt`), and fresh. A request of unknown context is never taken:
// it may be another context's.
export function isRequestOf(record, item, reportedAt = Date.now()) {
  if (!record || !DOWNLOAD_TYPES.includes(record.type)) return false;
  if (record.time > reportedAt || reportedAt - record.time > CAPTURE_TTL_MS) return false;
  if (record.url !== withoutFragment(item.finalUrl || item.url)) return false;
  if (record.incognito === null || record.incognito !== Boolean(item.incognito)) return false;
  if (item.cookieStoreId && record.cookieStoreId && item.cookieStoreId !== record.cookieStoreId) return false;
  return true;
}

// The download's own request among an address's records: the latest one
// that is its (isRequestOf), or null.
export function requestOf(records, item, reportedAt = Date.now()) {
  let best = null;
  for (const r of records ?? []) if (isRequestOf(r, item, reportedAt) && (!best || r.time >= best.time)) best = r;
  return best;
}

// An address's records with one more: fresh ones only, the newest
// RECORDS_PER_ADDRESS, a request noted again (a redirect back to it)
// replacing its earlier record.
export function withRecord(records, record, now = record.time) {
  const kept = (records ?? []).filter(
    (r) => now - r.time <= CAPTURE_TTL_MS && !(record.requestId !== null && r.requestId === record.requestId),
  );
  kept.push(record);
  return kept.slice(-RECORDS_PER_ADDRESS);
}

// Whether a response (onHeadersReceived) to a navigation or download-type
// request looks like a file the browser will download rather than a page or
// a document it shows: an attachment, or content a browser does not display.
// A frame that shows a PDF, a video, a picture or a text is not a download,
// however many a page has; nor is a redirect or an answer without content.
// A download-type request's answer without any type is one (Chromium's
// download of a link with a "download" attribute). Only such requests'
// headers are worth keeping for a background that restarts.
const SHOWN_TYPES = new RegExp(
  "^(text/|image/|video/|audio/|font/|multipart/x-mixed-replace$|application/(xhtml\\+xml|xml|json|javascript|" +
  "ecmascript|x-javascript|pdf|ogg|wasm)$|application/[a-z0-9.+-]+\\+(xml|json)$)",
);
export function looksLikeDownload(details) {
  if (!DOWNLOAD_TYPES.includes(details.type)) return false;
  const status = Number(details.statusCode ?? 200);
  if (status < 200 || status > 299 || status === 204 || status === 205) return false;
  const headers = details.responseHeaders ?? [];
  const value = (name) => String(headers.find((h) => String(h.name).toLowerCase() === name)?.value ?? "");
  if (/^\s*attachment/i.test(value("content-disposition"))) return true;
  const type = value("content-type").split(";")[0].trim().toLowerCase();
  if (type === "") return details.type === "other";
  return !SHOWN_TYPES.test(type);
}
