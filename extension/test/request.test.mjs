import assert from "node:assert/strict";
import { test } from "node:test";

import { buildRequest, cleanText, cleanUrl, HEADERS, LINE_BREAK, LOOK_ALIKES, requestLines } from "../src/rules/request.js";

const base = {
  kind: "queue",
  url: "https://dl.example.com/file.zip",
  pageTitle: "Downloads",
  linkText: "Get it",
  cookieTag: "CR",
  userAgent: "Mozilla/5.0 Test",
  cookieHeader: "sid=1; lang=en",
};

// What the host does with the request: the exact six characters become a
// line break; nothing else is decoded.
const hostLines = (request) => request.split("%0D%0A");

test("every key line, in order, for each kind of request", () => {
  const rows = [
    ["queue", "QAVQueue Parameter File"],
    ["main", "QAV Parameter File"],
    ["explorer", "QAVLE Parameter File"],
  ];
  for (const [kind, header] of rows) {
    assert.deepEqual(requestLines(buildRequest({ ...base, kind })), [
      header,
      "https://dl.example.com/file.zip",
      "pagetitle=Downloads",
      "linktext=Get it",
      "cookies=CR",
      "agent=Mozilla/5.0 Test",
      "cookielist=sid=1; lang=en",
    ]);
  }
  assert.equal(HEADERS.queue, "QAVQueue Parameter File");
  assert.equal(LINE_BREAK, "%0D%0A");
});

test("a link text is written only where it is known", () => {
  for (const linkText of [undefined, null, "", "   "]) {
    const lines = requestLines(buildRequest({ ...base, linkText }));
    assert.ok(!lines.some((l) => l.startsWith("linktext=")), String(linkText));
    assert.equal(lines.length, 6);
  }
  assert.deepEqual(requestLines(buildRequest({ ...base, pageTitle: undefined, cookieHeader: "" })).slice(2), [
    "pagetitle=",
    "linktext=Get it",
    "cookies=CR",
    "agent=Mozilla/5.0 Test",
    "cookielist=",
  ]);
  assert.throws(() => buildRequest({ ...base, kind: "other" }), /unknown request kind/);
});

test("page-controlled characters in a title or link text stay inside one line", () => {
  const rows = [
    ["a\r\nb", "a  b"],
    ["a\nb\rc", "a b c"],
    ["a\u2028b\u2029c", "a b c"],
    ["nul\u0000tab\tdel\u007Fnel\u0085", "nul tab del nel "],
    ["x%0D%0Acookielist=evil", "x%0d%0acookielist=evil"],
    ["x%0d%0Acookielist=evil", "x%0d%0acookielist=evil"],
    ["x%0D%0D%0A%0a", "x%0D%0d%0a%0a"],
    ['say "hi"', "say \u201Dhi\u201D"],
    ["C:\\files", "C:\u29F5files"],
    ["<script>", "\u2039script>"],
    ["lone \uD800 high", "lone \uFFFD high"],
    ["lone \uDC00 low", "lone \uFFFD low"],
    ["pair \uD83D\uDE00 kept", "pair \uD83D\uDE00 kept"],
    ["Caf\u00E9 \u65E5\u672C", "Caf\u00E9 \u65E5\u672C"],
  ];
  for (const [title, expected] of rows) {
    assert.equal(cleanText(title), expected, JSON.stringify(title));
    for (const field of ["pageTitle", "linkText"]) {
      const lines = hostLines(buildRequest({ ...base, [field]: title }));
      assert.equal(lines.length, 7, `${field} ${JSON.stringify(title)} made ${lines.length} lines`);
      const key = field === "pageTitle" ? "pagetitle=" : "linktext=";
      assert.equal(lines.find((l) => l.startsWith(key)), key + expected);
    }
  }
});

test("no JSON escape and no made-up line reaches the host", () => {
  const hostile = 'T "q" \\ < \r\n\u2028 %0D%0Acookielist=evil \u0000';
  const request = buildRequest({
    ...base,
    url: 'https://e.com/a"b\\c<d%0D%0Aagent=x',
    pageTitle: hostile,
    linkText: hostile,
    userAgent: hostile,
  });
  // What a JSON writer would escape: quotation mark, backslash, '<' (Chromium), controls.
  assert.doesNotMatch(request, /["\\<\u0000-\u001F\u2028\u2029]/);
  const lines = hostLines(request);
  assert.equal(lines.length, 7);
  assert.equal(lines.filter((l) => l.startsWith("cookielist=")).length, 1);
  assert.equal(lines.filter((l) => l.startsWith("agent=")).length, 1);
  // The message the browser sends: the request is one JSON string value.
  assert.equal(JSON.stringify({ text: request }), `{"text":"${request}"}`);
});

test("a URL keeps its address with the dangerous characters percent-encoded", () => {
  const rows = [
    ["https://e.com/a%0D%0Ab", "https://e.com/a%0d%0ab"],
    ["https://e.com/a%0d%0Ab", "https://e.com/a%0d%0ab"],
    ["https://e.com/?q=%0D%0A", "https://e.com/?q=%0d%0a"],
    ['https://e.com/a"b', "https://e.com/a%22b"],
    ["https://e.com/a\\b", "https://e.com/a%5Cb"],
    ["https://e.com/a<b>", "https://e.com/a%3Cb>"],
    ["https://e.com/a b", "https://e.com/a%20b"],
    ["https://e.com/a\u0000b", "https://e.com/a%00b"],
    ["https://e.com/a\r\nb", "https://e.com/a%0D%0Ab".replace("%0D%0A", "%0d%0a")],
    ["https://e.com/a\u2028", "https://e.com/a%E2%80%A8"],
    ["https://e.com/\u00E9", "https://e.com/\u00E9"],
    ["https://e.com/%41", "https://e.com/%41"],
  ];
  for (const [url, expected] of rows) {
    assert.equal(cleanUrl(url), expected, JSON.stringify(url));
    assert.equal(hostLines(buildRequest({ ...base, url }))[1], expected);
  }
  // A raw CR LF in a URL becomes an escape the host leaves alone.
  assert.equal(cleanUrl("https://e.com/a\r\nb"), "https://e.com/a%0d%0ab");
});

test("each look-alike differs from what it stands for and is no escape itself", () => {
  for (const [original, stand] of Object.entries(LOOK_ALIKES)) {
    assert.notEqual(stand, original);
    assert.equal(JSON.stringify(stand), `"${stand}"`);
    assert.ok(stand.codePointAt(0) > 0x7f);
  }
});
