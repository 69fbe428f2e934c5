import assert from "node:assert/strict";
import { test } from "node:test";

import { addHistory, readHistory } from "../src/browser/storage.js";
import { HISTORY_LENGTH, historyEntry, loggableAddress, LONGEST_WHY } from "../src/rules/history.js";

test("the recent hand-overs keep scheme, host and file name only, and at most their number", async () => {
  const rows = [
    ["https://bob:pw@dl.e.com:8443/a/b.zip?token=1#x", "https://dl.e.com:8443/…/b.zip"],
    ["https://e.com/files/SECRETTOKEN/report.pdf", "https://e.com/…/report.pdf"],
    ["https://e.com/a.zip", "https://e.com/a.zip"],
    ["https://e.com/", "https://e.com/"],
    ["ftp://e.org/pub/x.iso", "ftp://e.org/…/x.iso"],
    ["data:text/plain,secret", "data:"],
    ["not a url", ""],
  ];
  for (const [url, kept] of rows) assert.equal(loggableAddress(url), kept, url);
  // A storage area in memory, as the browser's answers it.
  const data = {};
  const area = {
    get: async (keys) => Object.fromEntries(Object.entries(data).filter(([k]) => keys === null || [].concat(keys).includes(k))),
    set: async (items) => void Object.assign(data, items),
    remove: async (keys) => [].concat(keys).forEach((k) => delete data[k]),
  };
  for (let i = 0; i < HISTORY_LENGTH + 5; i += 1)
    await addHistory(area, { time: i, url: `https://e.com/${i}?q=1`, outcome: "handed over" });
  const h = await readHistory(area);
  assert.equal(h.length, HISTORY_LENGTH);
  assert.deepEqual(h[0], { time: HISTORY_LENGTH + 4, address: `https://e.com/${HISTORY_LENGTH + 4}`, outcome: "handed over", why: "" });
  assert.ok(!JSON.stringify(h).includes("q=1"));
});

test("an entry keeps a short reason, and marks a private window's", () => {
  const long = "why ".repeat(200);
  const entry = historyEntry({ time: 1, url: "https://e.com/a.zip", outcome: "left to the browser", why: long });
  assert.equal(entry.why.length, LONGEST_WHY);
  assert.equal("incognito" in entry, false);
  assert.equal(historyEntry({ time: 1, url: "https://e.com/a.zip", outcome: "handed over", incognito: true }).incognito, true);
});
