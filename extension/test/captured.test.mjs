import assert from "node:assert/strict";
import { test } from "node:test";

import { LONGEST_COOKIE_HEADER, LONGEST_KEPT_URL, LONGEST_USER_AGENT } from "../src/rules/budget.js";
import {
  CAPTURE_TTL_MS, capturedFrom, isKeptRecord, isRequestOf, isSpeculative, looksLikeDownload, RECORDS_PER_ADDRESS, requestOf,
  withoutFragment, withRecord,
} from "../src/rules/captured.js";

const NOW = 1_800_000_000_000;

test("a request's Cookie and User-Agent headers are taken as the browser sent them, with its id, type and time", () => {
  const r = capturedFrom(
    {
      requestId: 42,
      url: "https://dl.example.com/a.zip",
      type: "main_frame",
      tabId: 7,
      timeStamp: NOW - 3,
      requestHeaders: [
        { name: "User-Agent", value: "UA/1.0" },
        { name: "cookie", value: "a=1; b=\u{1F600}" },
      ],
    },
    NOW,
  );
  assert.deepEqual(r, {
    requestId: "42", url: "https://dl.example.com/a.zip", type: "main_frame", tabId: 7, time: NOW - 3,
    cookie: "a=1; b=\u{1F600}", userAgent: "UA/1.0", incognito: null, cookieStoreId: null,
  });
  const none = capturedFrom({ url: "http://x/", requestHeaders: [{ name: "User-Agent", value: "UA/1.0" }] }, NOW);
  assert.equal(none.cookie, "", "no Cookie header: the browser sent no cookies");
  assert.equal(none.time, NOW, "without the browser's time stamp, the time it was noted");
  const binary = capturedFrom(
    { url: "http://x/", requestHeaders: [{ name: "Cookie", binaryValue: [...new TextEncoder().encode("c=\u00E9")] }] },
    NOW,
  );
  assert.equal(binary.cookie, "c=\u00E9");
  assert.equal(capturedFrom({ url: "http://x/" }, NOW).userAgent, "");
  // The context: the browser's own word (Firefox), else the tab's as the extension knows it.
  assert.equal(capturedFrom({ url: "http://x/", incognito: true }, NOW, false).incognito, true);
  assert.equal(capturedFrom({ url: "http://x/" }, NOW, true).incognito, true);
  assert.equal(capturedFrom({ url: "http://x/", cookieStoreId: "firefox-container-1" }, NOW).cookieStoreId, "firefox-container-1");
});

test("what of a request is kept: nothing of a speculative load or of a long address; a long header is not kept", () => {
  const headers = (...pairs) => pairs.map(([name, value]) => ({ name, value }));
  const base = { requestId: "1", url: "https://e.com/f.zip", type: "main_frame", timeStamp: NOW };
  const ua = ["User-Agent", "UA/1.0"];
  // details -> null (nothing kept), or the record's { cookie, userAgent }
  const rows = [
    ["a navigation", { requestHeaders: headers(["Cookie", "a=1"], ua) }, { cookie: "a=1", userAgent: "UA/1.0" }],
    ["Chromium's own download request, shown without headers", { type: "other", requestHeaders: [] }, { cookie: null, userAgent: "" }],
    ["no headers given at all", {}, { cookie: null, userAgent: "" }],
    ["a <link rel=prefetch> (Chromium's \"other\", both browsers' Sec-Purpose)",
      { type: "other", requestHeaders: headers(["Sec-Purpose", "prefetch"], ["Cookie", "x=1"], ua) }, null],
    ["a speculation rule's prerender", { requestHeaders: headers(["Sec-Purpose", "prefetch;prerender"], ua) }, null],
    ["an older browser's prefetch", { type: "other", requestHeaders: headers(["Purpose", "prefetch"], ua) }, null],
    ["Firefox's prefetch of old", { type: "other", requestHeaders: headers(["X-Moz", "prefetch"], ua) }, null],
    ["a preview", { requestHeaders: headers(["X-Purpose", "preview"], ua) }, null],
    ["an X-Moz header of another purpose", { requestHeaders: headers(["X-Moz", "something"], ua) }, { cookie: "", userAgent: "UA/1.0" }],
    ["an address as long as kept", { url: "https://e.com/" + "a".repeat(LONGEST_KEPT_URL - 14), requestHeaders: headers(ua) },
      { cookie: "", userAgent: "UA/1.0" }],
    ["a longer address", { url: "https://e.com/" + "a".repeat(LONGEST_KEPT_URL - 13), requestHeaders: headers(ua) }, null],
    ["a 1 MiB address", { url: "https://e.com/?" + "a".repeat(1 << 20), requestHeaders: headers(ua) }, null],
    ["a Cookie header as long as kept", { requestHeaders: headers(["Cookie", "c=" + "v".repeat(LONGEST_COOKIE_HEADER - 2)], ua) },
      { cookie: "c=" + "v".repeat(LONGEST_COOKIE_HEADER - 2), userAgent: "UA/1.0" }],
    ["a longer Cookie header: not cut, not kept", { requestHeaders: headers(["Cookie", "c=" + "v".repeat(LONGEST_COOKIE_HEADER)], ua) },
      { cookie: null, userAgent: "UA/1.0" }],
    ["a Cookie header long in UTF-8 only", { requestHeaders: headers(["Cookie", "c=" + "\u00E9".repeat(LONGEST_COOKIE_HEADER / 2)], ua) },
      { cookie: null, userAgent: "UA/1.0" }],
    ["a longer User-Agent: the browser's own is sent", { requestHeaders: headers(["Cookie", "a=1"], ["User-Agent", "U".repeat(LONGEST_USER_AGENT + 1)]) },
      { cookie: "a=1", userAgent: "" }],
  ];
  for (const [what, fields, kept] of rows) {
    const details = { ...base, ...fields };
    const record = capturedFrom(details, NOW);
    assert.deepEqual(record && { cookie: record.cookie, userAgent: record.userAgent }, kept, what);
    assert.equal(isSpeculative(details), kept === null && details.url === base.url, what);
  }
});

test("a stored record is taken back only where this version would have kept it", () => {
  const record = capturedFrom({ requestId: "5", url: "https://e.com/f.zip", type: "main_frame", timeStamp: NOW,
    requestHeaders: [{ name: "Cookie", value: "a=1" }, { name: "User-Agent", value: "UA" }] }, NOW);
  assert.equal(isKeptRecord(record), true);
  const rows = [
    ["its Cookie header not known", { cookie: null }],
    ["an address too long", { url: "https://e.com/" + "a".repeat(LONGEST_KEPT_URL) }],
    ["a Cookie header too long", { cookie: "c".repeat(LONGEST_COOKIE_HEADER + 1) }],
    ["a User-Agent too long", { userAgent: "U".repeat(LONGEST_USER_AGENT + 1) }],
    ["no time", { time: "soon" }],
    ["no id", { requestId: 5 }],
  ];
  for (const [what, fields] of rows) assert.equal(isKeptRecord({ ...record, ...fields }), false, what);
  for (const value of [null, undefined, 7, "sent"]) assert.equal(isKeptRecord(value), false, String(value));
});

const own = {
  requestId: "1", url: "https://cdn.example.com/f.zip", type: "main_frame", tabId: 3, time: NOW - 50, cookie: "sid=USER",
  userAgent: "UA", incognito: false, cookieStoreId: "firefox-default",
};

test("a download's own request: a navigation or download-type request of its address and context, sent before it was reported", () => {
  const item = { url: "https://example.com/get", finalUrl: "https://cdn.example.com/f.zip", incognito: false };
  // record fields changed -> matched
  const rows = [
    ["the download's own request", {}, true],
    ["a frame's navigation", { type: "sub_frame" }, true],
    ["a download attribute's fetch", { type: "other" }, true],
    ["a page's fetch", { type: "xmlhttprequest" }, false],
    ["an image", { type: "image" }, false],
    ["media", { type: "media" }, false],
    ["another address", { url: "https://example.com/get" }, false],
    ["a private window's", { incognito: true }, false],
    ["of a context nothing tells", { incognito: null }, false],
    ["another container's", { cookieStoreId: "firefox-container-2" }, true], // the item names no store
    ["sent after the download was reported", { time: NOW + 1 }, false],
    ["sent at the moment it was reported", { time: NOW }, true],
    ["older than a minute", { time: NOW - CAPTURE_TTL_MS - 1 }, false],
  ];
  for (const [what, fields, matched] of rows) assert.equal(isRequestOf({ ...own, ...fields }, item, NOW), matched, what);
  // A download that names its store (Firefox) takes its own store's request only.
  const firefoxItem = { ...item, cookieStoreId: "firefox-default" };
  assert.equal(isRequestOf(own, firefoxItem, NOW), true);
  assert.equal(isRequestOf({ ...own, cookieStoreId: "firefox-container-2" }, firefoxItem, NOW), false);
  assert.equal(isRequestOf(own, { ...firefoxItem, incognito: true, cookieStoreId: "firefox-private" }, NOW), false);
  // The request carries no fragment; the download's address may.
  assert.equal(isRequestOf(own, { url: "https://cdn.example.com/f.zip#part2", incognito: false }, NOW), true);
  assert.equal(withoutFragment("https://a/b?c#d#e"), "https://a/b?c");
  assert.equal(isRequestOf(null, item, NOW), false);
});

test("of several requests of an address, the download's own is the latest of its context sent before it was reported", () => {
  const item = { url: "https://cdn.example.com/f.zip", incognito: false };
  const records = [
    { ...own, requestId: "a", time: NOW - 400, cookie: "early=1" },
    { ...own, requestId: "b", time: NOW - 200, cookie: "sid=USER" },
    { ...own, requestId: "c", time: NOW - 100, type: "xmlhttprequest", cookie: "" }, // a page's fetch, credentials omitted
    { ...own, requestId: "d", time: NOW - 90, incognito: true, cookie: "private=1" }, // a private window's
    { ...own, requestId: "e", time: NOW + 20, cookie: "later=1" }, // another tab's, after the report
  ];
  assert.equal(requestOf(records, item, NOW).cookie, "sid=USER");
  assert.equal(requestOf(records, { ...item, incognito: true }, NOW).cookie, "private=1");
  assert.equal(requestOf(records.slice(2), item, NOW), null, "none of its own: the header is worked out instead");
  assert.equal(requestOf(undefined, item, NOW), null);
});

test("an address keeps its newest records, a request noted again once, stale ones gone", () => {
  let records = [];
  for (let i = 0; i < RECORDS_PER_ADDRESS + 4; i += 1) records = withRecord(records, { ...own, requestId: String(i), time: NOW + i });
  assert.deepEqual(records.map((r) => r.requestId), Array.from({ length: RECORDS_PER_ADDRESS }, (_, i) => String(i + 4)));
  records = withRecord(records, { ...own, requestId: "11", time: NOW + 20, cookie: "again=1" });
  assert.equal(records.filter((r) => r.requestId === "11").length, 1);
  assert.equal(records.at(-1).cookie, "again=1");
  records = withRecord(records, { ...own, requestId: "late", time: NOW + 21 + CAPTURE_TTL_MS });
  assert.deepEqual(records.map((r) => r.requestId), ["late"], "the rest are older than a minute by then");
});

test("only a response that looks like a file keeps its request's headers for a restarted background", () => {
  const response = (type, headers) => ({ type, responseHeaders: Object.entries(headers).map(([name, value]) => ({ name, value })) });
  const rows = [
    ["a page", response("main_frame", { "Content-Type": "text/html; charset=utf-8" }), false],
    ["a frame's page", response("sub_frame", { "Content-Type": "text/html" }), false],
    ["a frame's image", response("sub_frame", { "Content-Type": "image/png" }), false],
    ["a zip in a tab", response("main_frame", { "Content-Type": "application/zip" }), true],
    ["an attachment", response("main_frame", { "Content-Type": "text/html", "Content-Disposition": "attachment; filename=a.html" }), true],
    ["a download attribute's fetch", response("other", {}), true],
    ["a page's fetch", response("xmlhttprequest", { "Content-Type": "application/zip" }), false],
    ["no type at all", response("main_frame", {}), false],
    // A frame that shows a document is not a download, however many a page has.
    ["a frame showing a PDF", response("sub_frame", { "Content-Type": "application/pdf" }), false],
    ["a frame showing a video", response("sub_frame", { "Content-Type": "video/mp4" }), false],
    ["a frame playing audio", response("sub_frame", { "Content-Type": "audio/ogg" }), false],
    ["a frame showing a text", response("sub_frame", { "Content-Type": "text/csv; charset=utf-8" }), false],
    ["a frame showing an SVG", response("sub_frame", { "Content-Type": "image/svg+xml" }), false],
    ["a feed", response("main_frame", { "Content-Type": "application/atom+xml" }), false],
    ["a PDF in a tab", response("main_frame", { "Content-Type": "application/pdf" }), false],
    ["a PDF attachment in a frame", response("sub_frame", { "Content-Type": "application/pdf", "Content-Disposition": "attachment" }), true],
    ["a zip in a frame", response("sub_frame", { "Content-Type": "application/zip" }), true],
    ["an unknown type", response("main_frame", { "Content-Type": "application/octet-stream" }), true],
    ["a download attribute's PDF", response("other", { "Content-Type": "application/pdf" }), false],
    ["a redirect", { ...response("main_frame", { "Content-Type": "application/zip" }), statusCode: 302 }, false],
    ["no content", { ...response("other", {}), statusCode: 204 }, false],
    ["an error page", { ...response("main_frame", { "Content-Type": "application/zip" }), statusCode: 404 }, false],
    ["a whole answer", { ...response("main_frame", { "Content-Type": "application/zip" }), statusCode: 200 }, true],
    ["a range", { ...response("main_frame", { "Content-Type": "application/zip" }), statusCode: 206 }, true],
  ];
  for (const [what, details, kept] of rows) assert.equal(looksLikeDownload(details), kept, what);
});
