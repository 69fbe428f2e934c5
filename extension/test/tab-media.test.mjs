import assert from "node:assert/strict";
import { test } from "node:test";

import { forgetTab, mediaOf, noteResponse } from "../src/background/tab-media.js";
import { bindBrowser } from "../src/browser/api.js";
import { PREFIX } from "../src/browser/storage.js";
import { interleavingArea } from "./fake-storage.mjs";

const session = interleavingArea(5);
bindBrowser({
  storage: { session },
  action: { setBadgeText: async () => {} },
});

const base = "https://video.example/hls";
const response = (tabId, path, type) => ({
  tabId, url: `${base}${path}`, statusCode: 200,
  responseHeaders: [{ name: "Content-Type", value: type }, { name: "Content-Length", value: "500000" }],
});
const HLS = "application/vnd.apple.mpegurl";

test("a master playlist and its variant arriving together list the master alone", async () => {
  for (const tabId of [11, 12, 13, 14, 15, 16]) {
    await Promise.all([
      noteResponse(response(tabId, "/master.m3u8", HLS), { cookie: "a=1", userAgent: "UA" }),
      noteResponse(response(tabId, "/720/index.m3u8", HLS), { cookie: "a=1", userAgent: "UA" }),
      noteResponse(response(tabId, "/720/seg-1.ts", "video/mp2t"), null),
      noteResponse(response(tabId, "/../clip.mp4", "video/mp4"), null),
    ]);
    const urls = (await mediaOf(tabId)).map((m) => m.url);
    assert.deepEqual(urls, [`${base}/master.m3u8`, `${base}/../clip.mp4`], `tab ${tabId}`);
    assert.deepEqual(session.data[PREFIX.media + tabId].map((m) => m.url), urls, "storage.session holds the same list");
  }
});

test("a response seen as the tab navigates away is not kept for the next page", async () => {
  const tabId = 21;
  await noteResponse(response(tabId, "/master.m3u8", HLS), null);
  await Promise.all([forgetTab(tabId), noteResponse(response(tabId, "/../other.mp4", "video/mp4"), null)]);
  // The change queued after forgetting belongs to the new page and stays; nothing of the old page does.
  assert.deepEqual((await mediaOf(tabId)).map((m) => m.url), [`${base}/../other.mp4`]);
  await forgetTab(tabId);
  assert.deepEqual(await mediaOf(tabId), []);
  assert.equal(session.data[PREFIX.media + tabId], undefined, "nothing of it left in storage.session");
});
