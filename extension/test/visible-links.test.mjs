// The function a selection and the picker run in the page
// (content/visible-links.js), against a stand-in page: the bounds apply as
// the links are collected, so a page of many long links is never copied
// whole.
import assert from "node:assert/strict";
import { test } from "node:test";

import { visibleLinksInPage } from "../src/content/visible-links.js";
import { boundedLinks, LINK_BOUNDS, LONGEST_LINK_URL, MAX_LINKS } from "../src/rules/selection.js";

// A text node that counts how much of it is read.
function textNode(data, reads) {
  return {
    nodeType: 3, parentNode: null, nextSibling: null, previousSibling: null,
    substringData(offset, count) {
      const part = data.substr(offset, count);
      reads.chars += part.length;
      return part;
    },
    get data() {
      reads.chars += data.length;
      return data;
    },
  };
}

// A rendered link of its own row; reading its address counts too.
function link(href, text, reads, { hidden = false } = {}) {
  const children = [].concat(text).map((t) => textNode(t, reads));
  children.forEach((c, i) => {
    c.previousSibling = children[i - 1] ?? null;
    c.nextSibling = children[i + 1] ?? null;
  });
  const a = {
    nodeType: 1, parentElement: null, firstChild: children[0] ?? null, lastChild: children.at(-1) ?? null,
    get href() {
      reads.hrefs += 1;
      reads.chars += href.length;
      return href;
    },
    get textContent() {
      const all = [].concat(text).join("");
      reads.chars += all.length;
      return all;
    },
    checkVisibility: () => !hidden,
    getBoundingClientRect: () => ({ left: 0, top: 0, right: 100, bottom: 20, width: 100, height: 20 }),
  };
  for (const c of children) c.parentNode = a;
  return a;
}

// The page's globals for `links`, while `body` runs.
function inPage(links, body) {
  const names = ["document", "getSelection", "getComputedStyle", "innerWidth", "innerHeight", "scrollX", "scrollY"];
  const saved = Object.fromEntries(names.map((n) => [n, Object.getOwnPropertyDescriptor(globalThis, n)]));
  Object.assign(globalThis, {
    document: { documentElement: { scrollWidth: 1000, scrollHeight: 1000 }, querySelectorAll: () => links },
    getSelection: () => ({ rangeCount: 0 }),
    getComputedStyle: () => ({ overflow: "visible", overflowX: "visible", overflowY: "visible", clipPath: "none", clip: "auto" }),
    innerWidth: 1000, innerHeight: 1000, scrollX: 0, scrollY: 0,
  });
  try {
    return body();
  } finally {
    for (const [n, d] of Object.entries(saved)) {
      if (d) Object.defineProperty(globalThis, n, d);
      else delete globalThis[n];
    }
  }
}

test("a page of 16,000 links with 64 KiB addresses and texts gives the bounded list, each link copied at most once", () => {
  const reads = { hrefs: 0, chars: 0 };
  const links = [];
  const pad = "x".repeat(64 * 1024);
  const texts = ["t".repeat(32 * 1024), "u".repeat(32 * 1024)];
  for (let i = 0; i < 16_000; i += 1) {
    const long = i % 3 === 0; // a third of them too long to take
    links.push(link(long ? `https://e.com/${i}?${pad}` : `https://e.com/f${i}.zip`, texts, reads));
  }
  const out = inPage(links, () => visibleLinksInPage(LINK_BOUNDS, false));
  assert.equal(out.length, MAX_LINKS);
  assert.ok(out.every((l) => l.url.length <= LONGEST_LINK_URL && l.text.length <= LINK_BOUNDS.longestText));
  assert.deepEqual(boundedLinks(out), out, "nothing the rules would drop or cut");
  // Collecting stopped at the 10,000th link it took: the 15,000th link
  // would be beyond it. What was read: each address once, and of each text
  // only what is kept.
  assert.ok(reads.hrefs <= 15_000, `${reads.hrefs} addresses read`);
  const taken = out.reduce((sum, l) => sum + l.url.length + l.text.length, 0);
  const skipped = (reads.hrefs - out.length) * (64 * 1024 + 30);
  assert.ok(reads.chars <= taken + skipped, `${reads.chars} characters read`);
});

test("in the page: web addresses only, each once, hidden links skipped, texts read across their pieces", () => {
  const reads = { hrefs: 0, chars: 0 };
  const links = [
    link("https://e.com/a.zip", ["one ", "two"], reads),
    link("javascript:void(0)", "js", reads),
    link("https://e.com/b.zip", "hidden", reads, { hidden: true }),
    link("https://e.com/a.zip", "again", reads),
    link("https://e.com/b.zip", "shown later", reads),
    link("ftp://e.org/c.iso", [], reads),
    link("data:text/plain,x", "data", reads),
  ];
  const out = inPage(links, () => visibleLinksInPage({ ...LINK_BOUNDS, longestText: 5 }, false));
  assert.deepEqual(out, [
    { url: "https://e.com/a.zip", text: "one t" },
    { url: "https://e.com/b.zip", text: "shown" },
    { url: "ftp://e.org/c.iso", text: "" },
  ]);
  const few = inPage(links, () => visibleLinksInPage({ ...LINK_BOUNDS, maxLinks: 1 }, false));
  assert.deepEqual(few.map((l) => l.url), ["https://e.com/a.zip"]);
});
