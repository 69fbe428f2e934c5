import assert from "node:assert/strict";
import { test } from "node:test";

import { CAPTURE_TTL_MS, capturedFrom, isRequestOf } from "../src/rules/captured.js";

const NOW = 1_800_000_000_000;

test("a request's Cookie and User-Agent headers are taken as the browser sent them", () => {
  const r = capturedFrom(
    {
      url: "https://dl.example.com/a.zip",
      tabId: 7,
      requestHeaders: [
        { name: "User-Agent", value: "UA/1.0" },
        { name: "cookie", value: "a=1; b=\u{1F600}" },
      ],
    },
    NOW,
  );
  assert.deepEqual(r, {
    url: "https://dl.example.com/a.zip", tabId: 7, time: NOW, cookie: "a=1; b=\u{1F600}", userAgent: "UA/1.0",
    incognito: false, cookieStoreId: null,
  });
  const none = capturedFrom({ url: "http://x/", requestHeaders: [] }, NOW);
  assert.equal(none.cookie, "", "no Cookie header: the browser sent no cookies");
  const binary = capturedFrom(
    { url: "http://x/", requestHeaders: [{ name: "Cookie", binaryValue: [...new TextEncoder().encode("c=\u00E9")] }] },
    NOW,
  );
  assert.equal(binary.cookie, "c=\u00E9");
  assert.equal(capturedFrom({ url: "http://x/" }, NOW).userAgent, "");
});

test("a download is matched to its own request: its final address, fresh, its own cookie store", () => {
  const record = { url: "https://cdn.example.com/f.zip", time: NOW, cookieStoreId: "firefox-default", incognito: false };
  // download fields, time of the check -> matched
  const rows = [
    [{ url: "https://example.com/get", finalUrl: "https://cdn.example.com/f.zip" }, NOW + 10, true],
    [{ url: "https://cdn.example.com/f.zip" }, NOW + 10, true],
    [{ url: "https://example.com/get", finalUrl: "https://example.com/get" }, NOW, false],
    [{ url: "https://cdn.example.com/f.zip" }, NOW + CAPTURE_TTL_MS + 1, false],
    [{ url: "https://cdn.example.com/f.zip" }, NOW - 5000, false],
    [{ url: "https://cdn.example.com/f.zip", cookieStoreId: "firefox-private", incognito: true }, NOW, false],
    [{ url: "https://cdn.example.com/f.zip", cookieStoreId: "firefox-default", incognito: false }, NOW, true],
    [{ url: "https://cdn.example.com/f.zip", incognito: true }, NOW, false],
  ];
  for (const [item, now, matched] of rows) assert.equal(isRequestOf(record, item, now), matched, JSON.stringify([item, now - NOW]));
  // Chromium names no store in the request: the address decides.
  const chromium = { url: "https://cdn.example.com/f.zip", time: NOW, cookieStoreId: null, incognito: false };
  assert.equal(isRequestOf(chromium, { url: "https://cdn.example.com/f.zip", incognito: true }, NOW), true);
  assert.equal(isRequestOf(null, { url: "x" }, NOW), false);
});
