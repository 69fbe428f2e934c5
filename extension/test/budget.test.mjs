import assert from "node:assert/strict";
import { test } from "node:test";

import {
  BUDGETS, ITEM_OVERHEAD, itemSize, keptText, LONGEST_COOKIE_HEADER, LONGEST_KEPT_URL, LONGEST_USER_AGENT, overBudget,
  LONGEST_STORED_CLICK_URL, SESSION_QUOTA_BYTES, STORED_BUDGETS, utf8Length,
} from "../src/rules/budget.js";

test("a text's length is counted in bytes of UTF-8, as the browsers count what is stored", () => {
  const rows = [
    ["", 0],
    ["abc", 3],
    ["\u00E9", 2],
    ["\u20AC", 3],
    ["\u{1F600}", 4],
    ["\uD83D", 3], // half of a pair: written as a replacement character
    ["a\u00E9\u20AC\u{1F600}", 10],
    [null, 0],
  ];
  for (const [text, bytes] of rows) {
    assert.equal(utf8Length(text), bytes, JSON.stringify(text));
    if (text && !/[\uD800-\uDFFF]/.test(text)) assert.equal(utf8Length(text), new TextEncoder().encode(text).length);
  }
  // Past the bound its length alone decides, without counting the rest.
  assert.ok(utf8Length("x".repeat(100), 10) > 10);
});

test("a text is kept whole or not at all, never cut", () => {
  const rows = [
    ["short", 8, "short"],
    ["12345678", 8, "12345678"],
    ["123456789", 8, null],
    ["\u00E9\u00E9\u00E9\u00E9", 8, "\u00E9\u00E9\u00E9\u00E9"],
    ["\u00E9\u00E9\u00E9\u00E9\u00E9", 8, null],
    [null, 8, null],
    [undefined, 8, null],
    ["", 0, ""],
  ];
  for (const [text, longest, kept] of rows) assert.equal(keptText(text, longest), kept, `${text} ${longest}`);
});

test("an item costs its key, its value as JSON and the browser's overhead", () => {
  assert.equal(itemSize("k", { a: "\u00E9" }), 1 + '{"a":"\u00E9"}'.length + 1 + ITEM_OVERHEAD);
  // At least what either browser counts for a request's record (measured:
  // Chromium 156 792 bytes, Firefox 153 522, for 364 bytes of key and JSON).
  const record = {
    requestId: "12345", url: "http://127.0.0.1:8000/files/a-rather-typical-file-name.zip?x=1", type: "main_frame", tabId: 12,
    time: 1800000000000, cookie: "sid=abc123; files=f1; strict=s1; script=js1",
    userAgent: "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/156.0.0.0 Safari/537.36",
    incognito: false, cookieStoreId: null,
  };
  assert.equal(("sent.12345".length + JSON.stringify(record).length), 364);
  assert.ok(itemSize("sent.12345", record) >= 792);
});

test("past a budget the oldest go first, until both the count and the bytes fit", () => {
  const item = (key, time, size) => ({ key, time, size });
  // items, budget -> the keys that go
  const rows = [
    [[], { count: 1, bytes: 1 }, []],
    [[item("a", 1, 10), item("b", 2, 10)], { count: 2, bytes: 20 }, []],
    [[item("a", 1, 10), item("b", 2, 10), item("c", 3, 10)], { count: 2, bytes: 100 }, ["a"]],
    [[item("c", 3, 10), item("a", 1, 10), item("b", 2, 10)], { count: 2, bytes: 100 }, ["a"]],
    [[item("a", 1, 50), item("b", 2, 10), item("c", 3, 10)], { count: 10, bytes: 25 }, ["a"]],
    [[item("a", 1, 5), item("b", 2, 50), item("c", 3, 10)], { count: 10, bytes: 25 }, ["a", "b"]],
    [[item("a", 1, 5), item("b", 2, 5), item("c", 3, 30)], { count: 10, bytes: 25 }, ["a", "b", "c"]],
    // The same time: in the order given.
    [[item("x", 1, 10), item("y", 1, 10), item("z", 1, 10)], { count: 1, bytes: 100 }, ["x", "y"]],
  ];
  for (const [items, budget, gone] of rows) assert.deepEqual(overBudget(items, budget), gone, JSON.stringify(items));
});

test("what pages can make the extension store stays well under the quota, each record far under its budget", () => {
  const stored = STORED_BUDGETS.reduce((sum, name) => sum + BUDGETS[name].bytes, 0);
  assert.ok(stored <= SESSION_QUOTA_BYTES / 3, `${stored} bytes of ${SESSION_QUOTA_BYTES}`);
  assert.equal(SESSION_QUOTA_BYTES, 10 * 1024 * 1024);
  // The largest record a page can make: an address, a Cookie header and a
  // User-Agent each as long as kept.
  const largest = itemSize("sent.999999", {
    url: "u".repeat(LONGEST_KEPT_URL), cookie: "c".repeat(LONGEST_COOKIE_HEADER), userAgent: "a".repeat(LONGEST_USER_AGENT),
  });
  for (const name of ["storedRequests", "tabMedia"]) assert.ok(largest * 8 <= BUDGETS[name].bytes, name);
  // The keys' notes of trusted clicks: as many as are kept, each with an
  // address as long as is stored, within their budget.
  const note = itemSize("click.lz0abcde-abcdefgh", {
    url: "u".repeat(LONGEST_STORED_CLICK_URL), tabId: 2 ** 31, time: Date.now(), mods: { alt: true, shift: true, ctrl: true, meta: true },
    incognito: true, cookieStoreId: "firefox-container-1234567", used: false, requested: false,
  });
  assert.ok(note * BUDGETS.clicks.count <= BUDGETS.clicks.bytes, `${note} bytes a note`);
  assert.ok(BUDGETS.tabMedia.bytes < BUDGETS.media.bytes && BUDGETS.tabMedia.count < BUDGETS.media.count);
});
