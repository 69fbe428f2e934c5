import assert from "node:assert/strict";
import { test } from "node:test";

import { forgetAllMedia, forgetTab, keptMedia, mediaOf, noteResponse } from "../src/background/tab-media.js";
import { bindBrowser } from "../src/browser/api.js";
import { PREFIX } from "../src/browser/storage.js";
import { BUDGETS, itemSize, LONGEST_COOKIE_HEADER, LONGEST_KEPT_URL, LONGEST_USER_AGENT } from "../src/rules/budget.js";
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

// A tab's entries as storage.session holds them, in the order they came.
function stored(tabId, area = session) {
  return Object.keys(area.data)
    .filter((k) => k.startsWith(`${PREFIX.media}${tabId}.`))
    .sort()
    .map((k) => area.data[k].url);
}

// A storage area that answers at once, for many calls.
function quickArea() {
  const data = {};
  return {
    data,
    get: async (keys) => Object.fromEntries(Object.entries(data).filter(([k]) => keys === null || [].concat(keys).includes(k))),
    set: async (items) => void Object.assign(data, JSON.parse(JSON.stringify(items))),
    remove: async (keys) => [].concat(keys).forEach((k) => delete data[k]),
  };
}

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
    assert.deepEqual(stored(tabId), urls, "storage.session holds the same entries, each an item");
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
  assert.deepEqual(stored(tabId), [], "nothing of it left in storage.session");
});

test("a page that plays 3,000 playlists in folders of their own keeps the newest 100, each written alone", async () => {
  const tabId = 31;
  const quick = quickArea();
  let writes = 0;
  let largest = 0;
  const set = quick.set;
  quick.set = (items) => {
    writes += 1;
    largest = Math.max(largest, JSON.stringify(items).length);
    return set(items);
  };
  bindBrowser({ storage: { session: quick }, action: { setBadgeText: async () => {} } });
  try {
    for (let i = 0; i < 3000; i += 1) await noteResponse(response(tabId, `/../f${i}/index.m3u8`, HLS), null);
  } finally {
    bindBrowser({ storage: { session }, action: { setBadgeText: async () => {} } });
  }
  const urls = (await mediaOf(tabId)).map((m) => m.url);
  assert.equal(urls.length, 100);
  assert.equal(urls[0], `${base}/../f2900/index.m3u8`);
  assert.equal(urls.at(-1), `${base}/../f2999/index.m3u8`);
  assert.deepEqual(stored(tabId, quick), urls);
  assert.equal(writes, 3000, "one write a new entry");
  assert.ok(largest < 1024, `no write grows with the list (the largest was ${largest} bytes)`);
});

test("the headers of a media entry are those of its own request", async () => {
  const tabId = 41;
  await noteResponse(response(tabId, "/own.mp4", "video/mp4"), { cookie: "own=1", userAgent: "UA/own" });
  const [entry] = await mediaOf(tabId);
  assert.equal(entry.cookie, "own=1");
  assert.equal(entry.userAgent, "UA/own");
});

test("a media entry's Cookie and User-Agent headers longer than kept are not kept: they are worked out when it is sent", async () => {
  const tabId = 51;
  const rows = [
    ["as long as kept", { cookie: "c=" + "v".repeat(LONGEST_COOKIE_HEADER - 2), userAgent: "UA" }, { cookie: LONGEST_COOKIE_HEADER, userAgent: "UA" }],
    ["a longer Cookie header", { cookie: "c=" + "v".repeat(LONGEST_COOKIE_HEADER), userAgent: "UA" }, { cookie: null, userAgent: "UA" }],
    ["a longer User-Agent", { cookie: "a=1", userAgent: "U".repeat(LONGEST_USER_AGENT + 1) }, { cookie: 3, userAgent: "" }],
    ["its request's Cookie header not known", { cookie: null, userAgent: "UA" }, { cookie: null, userAgent: "UA" }],
  ];
  for (const [i, [what, sent, kept]] of rows.entries()) {
    await noteResponse(response(tabId, `/../m${i}.mp4`, "video/mp4"), sent);
    const entry = (await mediaOf(tabId)).at(-1);
    assert.deepEqual({ cookie: entry.cookie === null ? null : entry.cookie.length, userAgent: entry.userAgent }, kept, what);
  }
  await forgetTab(tabId);
});

test("many tabs' media stay within each tab's budget and all tabs', counted with an earlier background's, the oldest going first", async () => {
  const quick = quickArea();
  const open = Array.from({ length: 12 }, (_, i) => 60 + i);
  bindBrowser({ storage: { session: quick }, action: { setBadgeText: async () => {} }, tabs: { query: async () => open.map((id) => ({ id })) } });
  const long = `?${"q".repeat(LONGEST_KEPT_URL - 80)}`;
  const sent = { cookie: "c=" + "v".repeat(LONGEST_COOKIE_HEADER - 2), userAgent: "UA" };
  const bytes = (keys) => keys.reduce((sum, key) => sum + itemSize(key, quick.data[key]), 0);
  const check = (when) => {
    const keys = Object.keys(quick.data).filter((k) => k.startsWith(PREFIX.media));
    assert.ok(bytes(keys) <= BUDGETS.media.bytes, `${bytes(keys)} bytes ${when}`);
    for (const tabId of open) {
      const own = keys.filter((k) => k.startsWith(`${PREFIX.media}${tabId}.`));
      assert.ok(own.length <= BUDGETS.tabMedia.count && bytes(own) <= BUDGETS.tabMedia.bytes, `tab ${tabId} ${when}`);
    }
  };
  try {
    for (const background of [0, 1]) {
      forgetAllMedia();
      for (const tabId of open) {
        for (let i = 0; i < 20; i += 1) await noteResponse(response(tabId, `/../b${background}/t${tabId}/clip${i}.mp4${long}`, "video/mp4"), sent);
      }
      check(`after background ${background}`);
    }
    // The last tab's newest entries are there; the first tab's oldest went.
    const last = (await mediaOf(open.at(-1))).map((m) => m.url);
    assert.ok(last.at(-1).includes("/b1/t71/clip19.mp4"), last.at(-1).slice(0, 60));
    assert.ok(!(await mediaOf(open[0])).some((m) => m.url.includes("/b0/")));
    // A restart after two tabs closed: their entries go as it reads them.
    forgetAllMedia();
    open.splice(0, 2);
    await mediaOf(open[0]); // the restarted background reads what is stored
    assert.ok(!Object.keys(quick.data).some((k) => k.startsWith(`${PREFIX.media}60.`) || k.startsWith(`${PREFIX.media}61.`)));
    const { count, bytes: kept } = keptMedia();
    assert.ok(count > 0 && kept <= BUDGETS.media.bytes);
  } finally {
    forgetAllMedia();
    bindBrowser({ storage: { session }, action: { setBadgeText: async () => {} } });
  }
});
