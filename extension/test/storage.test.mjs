import assert from "node:assert/strict";
import { test } from "node:test";

import { HISTORY_LENGTH } from "../src/rules/history.js";
import {
  addHistory, allPending, dropPending, forgetPosts, forgetPrivateHistory, getPending, notePost, putPending, readHistory, readPosts,
} from "../src/browser/storage.js";
import { interleavingArea } from "./fake-storage.mjs";

// How the lists were kept before: read whole, change, write whole.
async function rewriteWhole(area, id, record) {
  const { pending = {} } = await area.get("pending");
  pending[id] = record;
  await area.set({ pending });
}

test("the stand-in storage does interleave: a list read and rewritten whole loses records", async () => {
  const area = interleavingArea(7);
  await Promise.all(Array.from({ length: 6 }, (_, i) => rewriteWhole(area, i, { url: `u${i}` })));
  assert.ok(Object.keys(area.data.pending).length < 6, "the old way loses some of six writers' records");
});

test("six hand-overs at once each keep their pending record, and each clears only its own", async () => {
  for (const seed of [1, 7, 42, 99]) {
    const area = interleavingArea(seed);
    await Promise.all(Array.from({ length: 6 }, (_, i) => putPending(area, 100 + i, { url: `https://e.com/${i}`, time: i })));
    const pending = await allPending(area);
    assert.deepEqual(Object.keys(pending).sort(), ["100", "101", "102", "103", "104", "105"], `seed ${seed}`);
    await Promise.all([dropPending(area, 101), dropPending(area, 104), putPending(area, 106, { url: "x", time: 6 })]);
    assert.deepEqual(Object.keys(await allPending(area)).sort(), ["100", "102", "103", "105", "106"], `seed ${seed}`);
    assert.equal((await getPending(area, 103)).url, "https://e.com/3");
    assert.equal(await getPending(area, 101), null);
  }
});

test("addresses of form POSTs noted at once are all remembered, each an item, and forgotten by name", async () => {
  const area = interleavingArea(3);
  const now = 1_000_000;
  await Promise.all(Array.from({ length: 8 }, (_, i) => notePost(area, `https://e.com/post${i}`, now + i, i === 3)));
  const posts = await readPosts(area);
  assert.equal(Object.keys(posts).length, 8);
  assert.deepEqual(posts["https://e.com/post3"], { time: now + 3, incognito: true });
  await forgetPosts(area, ["https://e.com/post0", "https://e.com/post5"]);
  assert.equal(Object.keys(await readPosts(area)).length, 6);
  // An earlier version kept the time alone.
  await area.set({ "post.https://e.com/old": 5 });
  assert.deepEqual((await readPosts(area))["https://e.com/old"], { time: 5, incognito: false });
});

test("history written by many at once keeps exactly the newest entries, newest first", async () => {
  for (const seed of [2, 5, 11]) {
    const area = interleavingArea(seed);
    const n = HISTORY_LENGTH + 10;
    await Promise.all(
      Array.from({ length: n }, (_, i) =>
        addHistory(area, { time: 1000 + i, url: `https://e.com/d/${i}.zip?token=SECRET`, outcome: "handed over" }),
      ),
    );
    const history = await readHistory(area);
    assert.equal(history.length, HISTORY_LENGTH, `seed ${seed}`);
    assert.deepEqual(history.map((h) => h.time), Array.from({ length: HISTORY_LENGTH }, (_, i) => 1000 + n - 1 - i));
    assert.equal(Object.keys(area.data).length, HISTORY_LENGTH, "nothing beyond the list is kept");
    assert.ok(!JSON.stringify(area.data).includes("SECRET"));
    assert.equal(history[0].address, `https://e.com/…/${n - 1}.zip`);
  }
});

test("the history of two areas reads as one list, newest first", async () => {
  const local = interleavingArea(1);
  const session = interleavingArea(2);
  await addHistory(local, { time: 10, url: "https://e.com/a.zip", outcome: "handed over" });
  await addHistory(session, { time: 20, url: "https://private.example/b.zip", outcome: "left to the browser", why: "x" });
  await addHistory(local, { time: 30, url: "https://e.com/c.zip", outcome: "handed over" });
  assert.deepEqual((await readHistory(local, session)).map((h) => h.time), [30, 20, 10]);
});

test("a private window's entries go, the others stay", async () => {
  const session = interleavingArea(8);
  await addHistory(session, { time: 10, url: "https://e.com/a.zip", outcome: "handed over" });
  await addHistory(session, { time: 20, url: "https://private.example/b.zip", outcome: "handed over", incognito: true });
  await forgetPrivateHistory(session);
  assert.deepEqual((await readHistory(session)).map((h) => h.address), ["https://e.com/a.zip"]);
  assert.equal(Object.keys(session.data).length, 1);
});

test("adding an entry reads the area once a start, not each time", async () => {
  const area = interleavingArea(9);
  let wholeReads = 0;
  const get = area.get;
  area.get = (keys) => {
    if (keys === null) wholeReads += 1;
    return get(keys);
  };
  for (let i = 0; i < 50; i += 1) await addHistory(area, { time: i, url: `https://e.com/${i}.zip`, outcome: "handed over" });
  assert.equal(wholeReads, 1);
  assert.equal(Object.keys(area.data).length, HISTORY_LENGTH);
});
