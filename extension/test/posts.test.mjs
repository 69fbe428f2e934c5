import assert from "node:assert/strict";
import { test } from "node:test";

import { MAX_POSTS, POST_MEMORY_MS, postIsFresh, postsToForget } from "../src/rules/posts.js";

test("a form POST is remembered for two minutes", () => {
  // made at, asked at -> still remembered
  const rows = [
    [0, 0, true],
    [0, POST_MEMORY_MS - 1, true],
    [0, POST_MEMORY_MS, false],
    [0, POST_MEMORY_MS * 10, false],
  ];
  for (const [time, now, fresh] of rows) assert.equal(postIsFresh(time, now), fresh, `${time} ${now}`);
});

test("what is forgotten: the stale addresses, and the oldest beyond the cap", () => {
  const now = 10_000_000;
  const times = { stale: now - POST_MEMORY_MS - 1 };
  for (let i = 0; i < MAX_POSTS + 3; i += 1) times[`p${i}`] = now - i; // p0 the newest
  const gone = postsToForget(times, now);
  assert.deepEqual(gone.sort(), ["stale", `p${MAX_POSTS}`, `p${MAX_POSTS + 1}`, `p${MAX_POSTS + 2}`].sort());
  assert.deepEqual(postsToForget({ a: now }, now), []);
  assert.deepEqual(postsToForget(undefined, now), []);
});
