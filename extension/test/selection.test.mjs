import assert from "node:assert/strict";
import { test } from "node:test";

import { urlFileType } from "../src/rules/filters.js";
import {
  boundedLinks, cutText, filterLinks, isWebUrl, LONGEST_LINK_TEXT, LONGEST_LINK_URL, MAX_LINKS, MAX_LINKS_WITHOUT_ASKING, needsConsent,
  typesOf, visibleRows,
} from "../src/rules/selection.js";

test("only web addresses go to Tarnwick", () => {
  const rows = [
    ["https://example.com/a.zip", true],
    ["http://example.com/", true],
    ["ftp://example.org/pub/x.iso", true],
    ["FTP://EXAMPLE.ORG/x", true],
    ["file:///C:/Users/a.zip", false],
    ["javascript:alert(1)", false],
    ["data:text/plain,x", false],
    ["blob:https://example.com/1-2", false],
    ["chrome://settings", false],
    ["about:blank", false],
    ["moz-extension://x/y", false],
    ["mailto:a@b.c", false],
    ["not a url", false],
    ["", false],
  ];
  for (const [url, web] of rows) assert.equal(isWebUrl(url), web, url);
});

test("link texts are cut to 1 KiB of UTF-8, between characters", () => {
  const rows = [
    ["short", "short"],
    ["x".repeat(LONGEST_LINK_TEXT), "x".repeat(LONGEST_LINK_TEXT)],
    ["x".repeat(LONGEST_LINK_TEXT + 1), "x".repeat(LONGEST_LINK_TEXT)],
    ["\u00E9".repeat(600), "\u00E9".repeat(512)], // two bytes each
    ["a" + "\u00E9".repeat(600), "a" + "\u00E9".repeat(511)], // the 1024th byte would split one
    ["\u{1F600}".repeat(300), "\u{1F600}".repeat(256)], // four bytes, two UTF-16 units each
    ["abc" + "\u{1F600}".repeat(300), "abc" + "\u{1F600}".repeat(255)],
    [null, ""],
  ];
  for (const [text, cut] of rows) {
    const out = cutText(text);
    assert.equal(out, cut, String(text).slice(0, 8));
    assert.ok(new TextEncoder().encode(out).length <= LONGEST_LINK_TEXT);
    assert.ok(!/[\uD800-\uDBFF]$/.test(out), "no half of a pair at the end");
  }
});

test("a selection's links: web addresses, each once, texts cut, in order", () => {
  const links = boundedLinks([
    { url: "https://e.com/1.zip", text: "one" },
    { url: "javascript:void(0)", text: "js" },
    { url: "https://e.com/2.zip", text: "t".repeat(5000) },
    { url: "https://e.com/1.zip", text: "again" },
    { url: "file:///etc/passwd", text: "file" },
    { url: "ftp://e.org/3.iso" },
    null,
  ]);
  assert.deepEqual(links, [
    { url: "https://e.com/1.zip", text: "one" },
    { url: "https://e.com/2.zip", text: "t".repeat(LONGEST_LINK_TEXT) },
    { url: "ftp://e.org/3.iso", text: "" },
  ]);
  assert.deepEqual(boundedLinks(undefined), []);
});

test("more than fifty links need the user's consent", () => {
  assert.equal(MAX_LINKS_WITHOUT_ASKING, 50);
  for (const [n, ask] of [[0, false], [1, false], [50, false], [51, true], [3000, true]]) assert.equal(needsConsent(n), ask, n);
});

test("the picker's filters: by file type, by text in the address or the link's text", () => {
  const links = [
    { url: "https://e.com/a/report.PDF", text: "Annual report" },
    { url: "https://e.com/setup.exe", text: "Installer" },
    { url: "https://e.com/b.pdf?x=1", text: "Brochure" },
    { url: "https://e.com/page", text: "A page about PDF" },
    { url: "https://e.com/%E2%82%AC.zip", text: "" },
  ];
  const urls = (list) => list.map((l) => l.url);
  assert.deepEqual(urls(filterLinks(links, { type: "pdf" })), ["https://e.com/a/report.PDF", "https://e.com/b.pdf?x=1"]);
  assert.deepEqual(urls(filterLinks(links, { text: "pdf" })), [
    "https://e.com/a/report.PDF", "https://e.com/b.pdf?x=1", "https://e.com/page",
  ]);
  assert.deepEqual(urls(filterLinks(links, { type: "exe", text: "INSTALL" })), ["https://e.com/setup.exe"]);
  assert.deepEqual(urls(filterLinks(links, { type: "zip" })), ["https://e.com/%E2%82%AC.zip"]);
  assert.equal(filterLinks(links).length, 5);
  assert.deepEqual(typesOf(links), ["pdf", "exe", "zip"]);
  for (const [url, type] of [["https://e.com/x.tar.gz", "gz"], ["https://e.com/", ""], ["https://e.com/.hidden", ""], ["bad", ""]])
    assert.equal(urlFileType(url), type, url);
});

test("a long list shows only the rows in view, and a few around them", () => {
  assert.deepEqual(visibleRows(2000, 24, 0, 480), { first: 0, last: 25 });
  assert.deepEqual(visibleRows(2000, 24, 24 * 100, 480), { first: 95, last: 125 });
  assert.deepEqual(visibleRows(2000, 24, 24 * 1995, 480), { first: 1990, last: 2000 });
  assert.deepEqual(visibleRows(0, 24, 0, 480), { first: 0, last: 0 });
});

test("a selection or the picker takes at most MAX_LINKS links, none with an address over 8 KiB", () => {
  const many = Array.from({ length: MAX_LINKS + 500 }, (_, i) => ({ url: `https://e.com/${i}.zip`, text: String(i) }));
  const taken = boundedLinks(many);
  assert.equal(taken.length, MAX_LINKS);
  assert.equal(taken.at(-1).url, `https://e.com/${MAX_LINKS - 1}.zip`, "the first in the page's order");
  const long = `https://e.com/${"a".repeat(LONGEST_LINK_URL)}.zip`;
  assert.deepEqual(boundedLinks([{ url: long }, { url: long.slice(0, LONGEST_LINK_URL) }]).map((l) => l.url.length), [LONGEST_LINK_URL]);
});
