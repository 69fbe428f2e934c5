// The headers of requests that may become downloads (sent-headers.js),
// against a stand-in browser (fake-browser.mjs): which request is a
// download's own (never a speculative load), what a page can make the
// background keep of them in memory and in storage.session (within budget,
// counted across restarts of the background), and what goes when the last
// private window closes.
import assert from "node:assert/strict";
import { test } from "node:test";

import { noteTab } from "../src/background/contexts.js";
import { restartForTests } from "../src/background/owner.js";
import { onWindowRemoved } from "../src/background/private-windows.js";
import {
  forgetAllRequests, forgetPrivateRequests, keptRequests, loadStoredRequests, onDownloadResponse, onSendHeaders, sentByRequest,
} from "../src/background/sent-headers.js";
import { PREFIX } from "../src/browser/storage.js";
import { BUDGETS, itemSize, LONGEST_COOKIE_HEADER, LONGEST_KEPT_URL } from "../src/rules/budget.js";
import { CAPTURE_TTL_MS } from "../src/rules/captured.js";
import { boot, handedOver } from "./background.mjs";
import { startDownload } from "./fake-browser.mjs";

async function freshBrowser(options = { quick: true }) {
  current = await boot(options);
  for (const tab of current.tabsList) noteTab(tab);
  return current;
}
let current = null;

const decide = (item) => handedOver(current, item);

// The background starts again: nothing in memory, storage as it was.
function restart() {
  forgetAllRequests();
  restartForTests();
}

let nextRequest = 1;
let nextId = 500;

// The browser sends a request's headers (onSendHeaders): its id.
function sends(url, { cookie = "sid=1", agent = "TestBrowser/1.0", type = "main_frame", tabId = 1, ago = 5, headers = [], ...rest } = {}) {
  const requestId = String((nextRequest += 1));
  onSendHeaders({
    requestId, url, method: "GET", type, tabId, timeStamp: Date.now() - ago,
    requestHeaders: [{ name: "Cookie", value: cookie }, { name: "User-Agent", value: agent }, ...headers], ...rest,
  });
  return requestId;
}

// ... and its answer arrives (onHeadersReceived; what fails there is
// dropped, as the background's listener drops it).
function answers(requestId, type, contentType, more = {}) {
  const responseHeaders = Object.entries({ "Content-Type": contentType, ...more }).map(([name, value]) => ({ name, value }));
  return onDownloadResponse({ requestId, type, statusCode: 200, responseHeaders }).catch(() => {});
}

const storedSent = (browser) => Object.entries(browser.storage.session.data).filter(([key]) => key.startsWith(PREFIX.sent));
const bytesOf = (items) => items.reduce((sum, [key, value]) => sum + itemSize(key, value), 0);
const linesOf = (message) => message.text.split("%0D%0A");

// Date.now() at the test's own time while `body` runs.
async function atTimes(body) {
  const real = Date.now;
  let now = real();
  Date.now = () => now;
  try {
    return await body((ms) => (now += ms));
  } finally {
    Date.now = real;
  }
}

test("the download's own request: never a speculative load of its address, whatever its type", async () => {
  // requests of the address after the download's own -> the cookie handed over
  const prefetch = (value, name = "Sec-Purpose") => [{ name, value }];
  const cases = [
    ["a page's <link rel=prefetch> (Chromium: \"other\")", { cookie: "cross=1", type: "other", headers: prefetch("prefetch") }],
    ["a speculation rule's prefetch as a navigation", { cookie: "rules=1", headers: prefetch("prefetch;prerender") }],
    ["an older browser's prefetch", { cookie: "old=1", type: "other", headers: prefetch("prefetch", "Purpose") }],
    ["Firefox's prefetch of old", { cookie: "moz=1", type: "other", headers: prefetch("prefetch", "X-Moz") }],
  ];
  for (const [what, other] of cases) {
    const browser = await freshBrowser();
    const url = `https://files.example/dl/prefetched-${(nextId += 1)}.zip`;
    sends(url, { cookie: "sid=USER", ago: 10 });
    sends(url, { ago: 2, ...other });
    assert.equal(await decide(startDownload(browser, { id: (nextId += 1), url })), true, what);
    assert.ok(linesOf(browser.messagesToHost[0].message).includes("cookielist=sid=USER"), `${what}: ${browser.messagesToHost[0].message.text}`);
  }
});

test("a download's own request whose Cookie header is not known has its cookies worked out from the browser's", async () => {
  // the own request's headers -> the Cookie header handed over
  const stored = { name: "held", value: "1", domain: "files.example", hostOnly: true, path: "/", secure: true, httpOnly: false,
    sameSite: "lax", session: true, storeId: "0" };
  const cases = [
    // Chromium shows its own request for a link with a "download" attribute
    // without any headers, though it sends the page's cookies.
    ["shown without headers", (url) => onSendHeaders({
      requestId: String((nextRequest += 1)), url, method: "GET", type: "other", tabId: 1, timeStamp: Date.now() - 4, requestHeaders: [],
    })],
    ["a Cookie header longer than kept", (url) => sends(url, { cookie: "c=" + "v".repeat(LONGEST_COOKIE_HEADER) })],
  ];
  for (const [what, own] of cases) {
    const browser = await freshBrowser();
    browser.cookies.getAll = async () => [stored];
    const url = `https://files.example/dl/unknown-${(nextId += 1)}.zip`;
    own(url);
    assert.equal(await decide(startDownload(browser, { id: (nextId += 1), url })), true, what);
    const lines = linesOf(browser.messagesToHost[0].message);
    assert.ok(lines.includes("cookielist=held=1"), `${what}: ${lines}`);
    assert.ok(lines.includes("agent=FakeBrowser/1.0") || lines.includes("agent=TestBrowser/1.0"), `${what}: ${lines}`);
  }
});

test("a page's 48 frames showing PDFs at 200 KiB addresses store nothing, and the next download is held and handed over", async () => {
  const browser = await freshBrowser();
  const area = browser.storage.session;
  const frame = async (i, padding) => {
    const id = sends(`https://files.example/frame/${i}.pdf?pad=${"p".repeat(padding)}`, { type: "sub_frame" });
    await answers(id, "sub_frame", "application/pdf");
  };
  for (let i = 0; i < 48; i += 1) await frame(i, 200 * 1024);
  // Where any of them was stored, one more frame takes what room is left.
  const used = Object.entries(area.data).reduce((sum, [k, v]) => sum + new TextEncoder().encode(k + JSON.stringify(v)).length, 0);
  const one = Object.entries(area.data).find(([k]) => k.startsWith(PREFIX.sent));
  if (one) await frame(48, area.quotaBytes - used - (JSON.stringify(one).length - one[1].url.length) - 40);
  const item = startDownload(browser, { id: (nextId += 1), url: "https://files.example/dl/after-frames.zip" });
  sends(item.url, { cookie: "sid=after" });
  assert.equal(await decide(item), true);
  assert.equal(browser.messagesToHost.length, 1);
  assert.deepEqual(browser.calls.map(([name]) => name).filter((n) => !["badge", "suggest"].includes(n)), ["pause", "cancel", "erase"]);
  // The same frames at addresses short enough to keep: shown, not downloaded.
  for (let i = 0; i < 48; i += 1) {
    const id = sends(`https://files.example/frame/${i}.pdf?pad=${"p".repeat(LONGEST_KEPT_URL - 64)}`, { type: "sub_frame" });
    await answers(id, "sub_frame", "application/pdf");
  }
  assert.deepEqual(storedSent(browser).map(([key]) => key), []);
  assert.ok(keptRequests().bytes <= 48 * (LONGEST_KEPT_URL + 1024), `${keptRequests().bytes} bytes in memory`);
});

test("stored requests are counted from storage across restarts: the newest within the budget, the oldest gone first", async () => {
  // Each background stores 40 records that look like downloads; records of
  // a few KiB are bound by the count, of long Cookie headers by the bytes.
  for (const cookieLength of [2000, LONGEST_COOKIE_HEADER - 8]) {
    await atTimes(async (advance) => {
      const browser = await freshBrowser();
      let last = [];
      for (let start = 0; start < 3; start += 1) {
        restart();
        last = [];
        for (let i = 0; i < 40; i += 1) {
          advance(10);
          const id = sends(`https://files.example/dl/${start}-${i}.zip`, { cookie: "c=" + "v".repeat(cookieLength), ago: 0 });
          await answers(id, "main_frame", "application/zip");
          last.push(id);
        }
        const items = storedSent(browser);
        assert.ok(items.length <= BUDGETS.storedRequests.count, `${items.length} records after start ${start}`);
        assert.ok(bytesOf(items) <= BUDGETS.storedRequests.bytes, `${bytesOf(items)} bytes after start ${start}`);
      }
      const ids = new Set(storedSent(browser).map(([key]) => key.slice(PREFIX.sent.length)));
      const size = itemSize("sent.1", { c: "c".repeat(cookieLength + 300) });
      const fits = Math.min(BUDGETS.storedRequests.count, Math.floor(BUDGETS.storedRequests.bytes / size));
      for (const id of last.slice(-Math.min(fits, 40))) assert.ok(ids.has(id), `the newest ones stay (${cookieLength})`);
    });
  }
});

test("an earlier background's records are read once, those past the budget or no longer kept go", async () => {
  const browser = await freshBrowser();
  const area = browser.storage.session;
  const now = Date.now();
  const record = (id, fields = {}) => ({
    requestId: id, url: `https://files.example/dl/${id}.zip`, type: "main_frame", tabId: 1, time: now - 1000 + Number(id),
    cookie: "a=1", userAgent: "UA", incognito: false, cookieStoreId: null, ...fields,
  });
  const items = {};
  for (let i = 0; i < 70; i += 1) items[`${PREFIX.sent}${i}`] = record(String(i));
  items[`${PREFIX.sent}long`] = record("long", { url: "https://e.com/" + "x".repeat(200 * 1024) }); // an earlier version's
  items[`${PREFIX.sent}stale`] = record("stale", { time: now - CAPTURE_TTL_MS - 1 });
  await area.set(items);
  let wholeReads = 0;
  const get = area.get;
  area.get = (keys) => {
    if (keys === null) wholeReads += 1;
    return get(keys);
  };
  restart();
  await Promise.all([loadStoredRequests(), loadStoredRequests()]);
  await loadStoredRequests();
  assert.equal(wholeReads, 1, "read once a start");
  const ids = storedSent(browser).map(([key]) => key.slice(PREFIX.sent.length)).sort((a, b) => a - b);
  assert.deepEqual(ids, Array.from({ length: 50 }, (_, i) => String(i + 20)));
  assert.equal(sentByRequest("69").cookie, "a=1", "the fresh ones serve downloads again");
});

test("memory: a page's fetches at 1 MiB addresses keep nothing, and a flood keeps the newest within the budget", async () => {
  await freshBrowser();
  const huge = [];
  for (let i = 0; i < 48; i += 1) huge.push(sends(`https://files.example/api/${i}?q=${"q".repeat(1 << 20)}`, { type: "xmlhttprequest" }));
  for (const id of huge) assert.equal(sentByRequest(id), null);
  assert.equal(keptRequests().count, 0);
  // 6,000 requests of the last minute, each with a 4 KiB Cookie header.
  const ids = [];
  for (let i = 0; i < 6000; i += 1) ids.push(sends(`https://files.example/api/n${i}`, { type: "xmlhttprequest", cookie: "c=" + "v".repeat(4096) }));
  const kept = keptRequests();
  assert.ok(kept.count <= BUDGETS.requests.count && kept.bytes <= BUDGETS.requests.bytes, JSON.stringify(kept));
  assert.equal(sentByRequest(ids[0]), null, "the oldest went first");
  assert.equal(sentByRequest(ids.at(-1)).cookie.length, 4098, "the newest stay");
});

test("when the last private window closes, private records go from storage too: an earlier background's, swept ones, of unknown context", async () => {
  await atTimes(async (advance) => {
    const browser = await freshBrowser();
    const zip = (name, options) => sends(`https://files.example/dl/${name}.zip`, { ago: 1, ...options });
    // Stored by an earlier background: a private window's and a normal one's.
    await answers(zip("private-earlier", { tabId: 2, cookie: "private=1" }), "main_frame", "application/zip");
    await answers(zip("normal-earlier", { cookie: "normal=1" }), "main_frame", "application/zip");
    restart();
    for (const tab of browser.tabsList) noteTab(tab);
    // This background: a tab it does not know, and a private record swept
    // from memory a minute later.
    await answers(zip("unknown", { tabId: 77, cookie: "who=1" }), "main_frame", "application/zip");
    await answers(zip("private-swept", { tabId: 2, cookie: "private=2" }), "main_frame", "application/zip");
    await answers(zip("normal-now", { cookie: "normal=2" }), "main_frame", "application/zip");
    advance(CAPTURE_TTL_MS + 1000);
    for (let i = 0; i < 256; i += 1) sends(`https://files.example/p/${i}`, { type: "xmlhttprequest" }); // a sweep
    // A private window is still open: nothing goes.
    browser.windowsList = [{ id: 1, incognito: false }, { id: 3, incognito: true }];
    await onWindowRemoved();
    assert.ok(JSON.stringify(storedSent(browser)).includes("private=1"));
    // The last one closes.
    browser.windowsList = [{ id: 1, incognito: false }];
    await onWindowRemoved();
    const left = JSON.stringify(storedSent(browser));
    for (const gone of ["private=1", "private=2", "who=1"]) assert.ok(!left.includes(gone), `${gone}: ${left}`);
    assert.ok(left.includes("normal=1") && left.includes("normal=2"), left);
    await forgetPrivateRequests(); // again: nothing more to do
    assert.ok(JSON.stringify(storedSent(browser)).includes("normal=2"));
  });
});
