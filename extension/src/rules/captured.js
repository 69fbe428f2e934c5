// What the browser itself sent with a request that may turn into a
// download: its Cookie and User-Agent headers, noted when the request goes
// out (webRequest.onSendHeaders) and matched to the download once the
// browser reports it. Pure: request details in, records out.

// How long a request's headers are kept for the download it may become.
export const CAPTURE_TTL_MS = 60_000;

// The request types a download starts from: a page or frame navigated to a
// file, or a fetch of the browser's own (a link with a "download" attribute).
export const DOWNLOAD_TYPES = Object.freeze(["main_frame", "sub_frame", "other"]);
// Those, and media and the fetches of a player: the headers that went with
// a stream's playlist.
export const CAPTURED_TYPES = Object.freeze([...DOWNLOAD_TYPES, "media", "xmlhttprequest"]);

function headerValue(headers, name) {
  const h = (headers ?? []).find((x) => String(x.name).toLowerCase() === name);
  if (!h) return null;
  if (typeof h.value === "string") return h.value;
  if (Array.isArray(h.binaryValue)) return new TextDecoder().decode(new Uint8Array(h.binaryValue));
  return null;
}

// The record of one request, from its onSendHeaders details. `cookie` is the
// Cookie header as sent, "" when the browser sent none.
export function capturedFrom(details, now = Date.now()) {
  return {
    url: String(details.url),
    tabId: details.tabId ?? -1,
    time: now,
    cookie: headerValue(details.requestHeaders, "cookie") ?? "",
    userAgent: headerValue(details.requestHeaders, "user-agent") ?? "",
    incognito: details.incognito === true,
    cookieStoreId: details.cookieStoreId ?? null,
  };
}

// Whether a record is the request a download came from: the download's
// final address (after redirects), fresh, and from the same cookie store
// where the browser names it (Firefox names both).
export function isRequestOf(record, item, now = Date.now()) {
  if (!record || now - record.time > CAPTURE_TTL_MS || record.time > now + 1000) return false;
  if (record.url !== (item.finalUrl || item.url)) return false;
  if (item.cookieStoreId && record.cookieStoreId && item.cookieStoreId !== record.cookieStoreId) return false;
  if (typeof item.incognito === "boolean" && record.cookieStoreId !== null && record.incognito !== item.incognito)
    return false;
  return true;
}
