// What web pages can make the background keep, against a stand-in browser,
// over random sequences of what pages do (requests of every kind and
// length, speculative loads, answers that look like downloads or not, form
// POSTs, media), with the background restarted at any point, the clock
// moving on, storage refusing writes, tabs closing and the last private
// window closing. After every step: what is stored and what is in memory
// is within its budget, counted from what is actually kept; nothing a page
// made too long is kept; no speculative load is kept; and once the last
// private window has closed, nothing of it (or of a context never known)
// is left in storage until such a window makes more.
import assert from "node:assert/strict";
import { test } from "node:test";

import fc from "fast-check";

import { noteTab } from "../src/background/contexts.js";
import { forgetAllPosts, forgetPrivatePosts, notePostedForm } from "../src/background/form-posts.js";
import {
  forgetAllRequests, forgetPrivateRequests, keptRequests, onDownloadResponse, onSendHeaders, sentByRequest,
} from "../src/background/sent-headers.js";
import { forgetAllMedia, forgetTab, keptMedia, noteResponse } from "../src/background/tab-media.js";
import { bindBrowser } from "../src/browser/api.js";
import { PREFIX } from "../src/browser/storage.js";
import {
  BUDGETS, itemSize, LONGEST_COOKIE_HEADER, LONGEST_KEPT_URL, LONGEST_USER_AGENT, SESSION_QUOTA_BYTES,
} from "../src/rules/budget.js";
import { isKeptRecord } from "../src/rules/captured.js";
import { fakeBrowser } from "./fake-browser.mjs";

const NORMAL_TAB = 1;
const PRIVATE_TAB = 2;
const UNKNOWN_TAB = 77; // a tab the background never learns of
const TABS = [NORMAL_TAB, PRIVATE_TAB, UNKNOWN_TAB];

// Each a value or [value, weight] pairs: the values that matter most, most often.
const oneOf = (...pairs) => fc.oneof(...pairs.map(([value, weight]) => ({ weight, arbitrary: fc.constant(value) })));
const length = oneOf([40, 4], [300, 2], [4096, 2], [LONGEST_KEPT_URL - 100, 3], [LONGEST_KEPT_URL + 1, 1], [64 * 1024, 1]);
const cookieLength = oneOf([0, 1], [60, 2], [3000, 2], [LONGEST_COOKIE_HEADER - 10, 4], [LONGEST_COOKIE_HEADER + 1, 1]);
const request = fc.record({
  n: fc.integer({ min: 0, max: 30 }), // which address
  length, cookieLength,
  agentLength: oneOf([20, 4], [LONGEST_USER_AGENT + 1, 1]),
  type: oneOf(["main_frame", 3], ["sub_frame", 3], ["other", 2], ["xmlhttprequest", 1], ["media", 1]),
  tab: oneOf([NORMAL_TAB, 4], [PRIVATE_TAB, 2], [UNKNOWN_TAB, 1]),
  speculative: oneOf([null, 10], ["Sec-Purpose", 1], ["Purpose", 1], ["X-Moz", 1]),
  shown: oneOf([true, 9], [false, 1]), // whether the browser shows its headers
  answer: oneOf([null, 1], ["application/zip", 8], ["attachment", 4], ["application/pdf", 1], ["text/html", 1], ["video/mp4", 1],
    ["redirect", 1]),
});
const post = fc.record({ n: fc.integer({ min: 0, max: 300 }), length, tab: fc.constantFrom(...TABS) });
const medium = fc.record({ n: fc.integer({ min: 0, max: 300 }), length, cookieLength, tab: fc.constantFrom(NORMAL_TAB, PRIVATE_TAB, 3, 4) });
const step = fc.oneof(
  { weight: 5, arbitrary: request.map((r) => ({ kind: "request", ...r })) },
  { weight: 3, arbitrary: fc.array(request, { minLength: 2, maxLength: 80, size: "max" }).map((all) => ({ kind: "requests", all })) },
  { weight: 2, arbitrary: fc.array(post, { minLength: 1, maxLength: 80, size: "max" }).map((all) => ({ kind: "posts", all })) },
  { weight: 2, arbitrary: fc.array(medium, { minLength: 1, maxLength: 40, size: "max" }).map((all) => ({ kind: "media", all })) },
  { weight: 1, arbitrary: fc.constant({ kind: "restart" }) },
  { weight: 1, arbitrary: oneOf([1, 3], [10, 2], [50, 1], [61, 1], [130, 1]).map((s) => ({ kind: "time", ms: s * 1000 })) },
  { weight: 1, arbitrary: fc.boolean().map((full) => ({ kind: "storage", full })) },
  { weight: 1, arbitrary: fc.constantFrom(3, 4, PRIVATE_TAB).map((tab) => ({ kind: "tabClosed", tab })) },
  { weight: 1, arbitrary: fc.constant({ kind: "lastPrivateWindowCloses" }) },
);

const headersOf = (r) => {
  if (!r.shown) return [];
  const headers = [{ name: "Cookie", value: "c=" + "v".repeat(r.cookieLength) }, { name: "User-Agent", value: "U".repeat(r.agentLength) }];
  if (r.speculative) headers.push({ name: r.speculative, value: "prefetch" });
  return headers;
};

const responseOf = (answer) => {
  if (answer === "redirect") return { statusCode: 302, responseHeaders: [{ name: "Location", value: "https://x.example/" }] };
  if (answer === "attachment") {
    return { statusCode: 200, responseHeaders: [{ name: "Content-Type", value: "application/pdf" },
      { name: "Content-Disposition", value: "attachment" }] };
  }
  return { statusCode: 200, responseHeaders: [{ name: "Content-Type", value: answer }] };
};

// One run: a fresh browser and background, the steps in turn, the checks
// after each.
async function run(steps) {
  const browser = fakeBrowser({ quick: true });
  browser.tabsList.push({ id: 3, url: "https://v.example/", incognito: false }, { id: 4, url: "https://v.example/", incognito: false });
  bindBrowser(browser);
  const session = browser.storage.session;
  const restart = () => {
    forgetAllRequests();
    forgetAllPosts();
    forgetAllMedia();
    for (const tab of browser.tabsList) noteTab(tab);
  };
  restart();
  let requestId = 0;
  let clean = false; // the last private window closed, nothing private made since
  const real = Date.now;
  let now = real();
  Date.now = () => now;
  const page = (tab) => (tab === NORMAL_TAB ? "n" : tab === PRIVATE_TAB ? "p" : "u");
  const sendRequest = (r) => {
    const id = String((requestId += 1));
    const url = `https://${page(r.tab)}.example/${r.speculative ? "prefetched" : "file"}/${r.n}?`.padEnd(r.length, "x");
    const details = { requestId: id, url, method: "GET", type: r.type, tabId: r.tab, timeStamp: now, requestHeaders: headersOf(r) };
    onSendHeaders(details);
    if (r.tab !== NORMAL_TAB && !r.speculative && r.length <= LONGEST_KEPT_URL) clean = false;
    return { id, url };
  };
  const answer = (r, { id, url }) => {
    if (!r.answer) return Promise.resolve();
    const response = { requestId: id, url, type: r.type, tabId: r.tab, ...responseOf(r.answer) };
    return Promise.all([
      onDownloadResponse(response).catch(() => {}),
      r.type === "media" || r.type === "xmlhttprequest" ? noteResponse(response, sentByRequest(id)).catch(() => {}) : null,
    ]);
  };
  try {
    for (const s of steps) {
      switch (s.kind) {
        case "request":
          await answer(s, sendRequest(s));
          break;
        case "requests": {
          const sent = s.all.map((r) => [r, sendRequest(r)]);
          await Promise.all(sent.map(([r, x]) => answer(r, x)));
          break;
        }
        case "posts":
          await Promise.all(s.all.map((p) => {
            if (p.tab !== NORMAL_TAB && p.length <= LONGEST_KEPT_URL) clean = false;
            const url = `https://${page(p.tab)}.example/post/${p.n}?`.padEnd(p.length, "x");
            return notePostedForm({ url, method: "POST", type: "main_frame", tabId: p.tab }, now).catch(() => {});
          }));
          break;
        case "media":
          if (s.all.some((m) => m.tab === PRIVATE_TAB)) clean = false;
          await Promise.all(s.all.map((m) => noteResponse({
            tabId: m.tab, url: `https://v.example/m/${m.n}/clip.mp4?`.padEnd(m.length, "x"), statusCode: 200,
            responseHeaders: [{ name: "Content-Type", value: "video/mp4" }],
          }, { cookie: "c=" + "v".repeat(m.cookieLength), userAgent: "UA" }).catch(() => {})));
          break;
        case "restart":
          restart();
          break;
        case "time":
          now += s.ms;
          break;
        case "storage":
          session.full = s.full;
          break;
        case "tabClosed":
          await forgetTab(s.tab).catch(() => {});
          break;
        case "lastPrivateWindowCloses":
          await Promise.all([forgetPrivateRequests().catch(() => {}), forgetPrivatePosts().catch(() => {}), forgetTab(PRIVATE_TAB)]);
          clean = true;
          break;
        default:
          throw new Error(s.kind);
      }
      check(session.data, clean, s.kind);
    }
  } finally {
    Date.now = real;
  }
}

function check(data, clean, after) {
  const items = (prefix) => Object.entries(data).filter(([key]) => key.startsWith(prefix));
  const bytes = (list) => list.reduce((sum, [key, value]) => sum + itemSize(key, value), 0);
  const sent = items(PREFIX.sent);
  const posts = items(PREFIX.post);
  const media = items(PREFIX.media);
  const within = (list, budget, what) =>
    assert.ok(list.length <= budget.count && bytes(list) <= budget.bytes, `${what} after ${after}: ${list.length}, ${bytes(list)} bytes`);
  within(sent, BUDGETS.storedRequests, "stored requests");
  within(posts, BUDGETS.posts, "stored posts");
  within(media, BUDGETS.media, "stored media");
  for (const tab of [NORMAL_TAB, PRIVATE_TAB, 3, 4]) within(media.filter(([k]) => k.startsWith(`${PREFIX.media}${tab}.`)), BUDGETS.tabMedia, `tab ${tab}`);
  // What the browser counts, beside the extension's own measure.
  const raw = [...sent, ...posts, ...media].reduce((sum, [k, v]) => sum + new TextEncoder().encode(k + JSON.stringify(v)).length, 0);
  assert.ok(raw <= SESSION_QUOTA_BYTES / 3, `${raw} bytes stored after ${after}`);
  const memory = keptRequests();
  assert.ok(memory.count <= BUDGETS.requests.count && memory.bytes <= BUDGETS.requests.bytes, `requests in memory after ${after}`);
  assert.ok(keptMedia().bytes <= BUDGETS.media.bytes && keptMedia().count <= BUDGETS.media.count, `media in memory after ${after}`);
  for (const [key, record] of sent) {
    assert.ok(isKeptRecord(record), `${key} after ${after}`);
    assert.ok(!record.url.includes("/prefetched/"), `a speculative load was stored after ${after}`);
  }
  for (const [key, entry] of media) {
    assert.ok(entry.url.length <= LONGEST_KEPT_URL && (entry.cookie === null || entry.cookie.length <= LONGEST_COOKIE_HEADER), key);
  }
  for (const [key] of posts) assert.ok(key.length - PREFIX.post.length <= LONGEST_KEPT_URL, key);
  if (clean) {
    for (const [key, value] of [...sent, ...posts]) assert.equal(value.incognito, false, `${key} after the last private window closed`);
    assert.ok(!media.some(([key]) => key.startsWith(`${PREFIX.media}${PRIVATE_TAB}.`)), "a private tab's media");
  }
}

// Shrinking a failure stops after a minute: the failure is reported as
// shrunk so far.
test("whatever pages do, what they make the background keep stays within its budgets, and nothing private outlives its window", async () => {
  await fc.assert(fc.asyncProperty(fc.array(step, { minLength: 1, maxLength: 30, size: "max" }), run), { numRuns: 40, interruptAfterTimeLimit: 60_000 });
});
