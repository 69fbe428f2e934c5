import assert from "node:assert/strict";
import { test } from "node:test";

import { runLimited } from "../src/rules/run-limited.js";

test("at most the limit run at once, every item runs, failures are outcomes", async () => {
  let running = 0;
  let most = 0;
  const progress = [];
  const items = Array.from({ length: 11 }, (_, i) => i);
  const outcomes = await runLimited(
    items,
    4,
    async (i) => {
      running += 1;
      most = Math.max(most, running);
      await new Promise((r) => setTimeout(r, 5 + (i % 3) * 3));
      running -= 1;
      if (i === 5) throw new Error("five");
      return i * 2;
    },
    (done, total) => progress.push(`${done}/${total}`),
  );
  assert.equal(most, 4);
  assert.equal(outcomes.length, 11);
  assert.deepEqual(outcomes.map((o) => (o.ok ? o.value : o.error.message)), [0, 2, 4, 6, 8, "five", 12, 14, 16, 18, 20]);
  assert.deepEqual(progress, items.map((i) => `${i + 1}/11`));
  assert.deepEqual(await runLimited([], 4, async () => 1), []);
});

test("a limit that is not a positive whole number is refused at once, running nothing", async () => {
  for (const limit of [0, -1, 1.5, NaN, Infinity, "4", undefined, null]) {
    let ran = 0;
    await assert.rejects(
      runLimited([1, 2, 3], limit, async () => {
        ran += 1;
      }),
      RangeError,
      String(limit),
    );
    assert.equal(ran, 0, String(limit));
  }
});

test("a progress callback that fails stops nothing: every item runs and the run ends normally", async () => {
  const ran = [];
  const outcomes = await runLimited(
    [1, 2, 3, 4, 5],
    2,
    async (i) => {
      await new Promise((r) => setTimeout(r, 2));
      ran.push(i);
      return i;
    },
    (done) => {
      if (done === 1) throw new Error("badge gone");
      return Promise.reject(new Error("storage gone"));
    },
  );
  assert.deepEqual(ran.sort(), [1, 2, 3, 4, 5]);
  assert.deepEqual(outcomes.map((o) => o.value), [1, 2, 3, 4, 5]);
});
