import assert from "node:assert/strict";
import { test } from "node:test";

import { cancelledByUser, recoveryStep, runsAgain } from "../src/rules/held.js";

test("a held download the user cancelled is told from one the browser shows as held", () => {
  const chromiumHeld = { state: "in_progress", paused: true };
  const firefoxHeldWithBytes = { state: "interrupted", error: "USER_CANCELED", paused: true };
  const firefoxHeldBeforeBytes = { state: "interrupted", error: "USER_CANCELED", paused: false };
  const cancelled = { state: "interrupted", error: "USER_CANCELED", paused: false };
  // the download now, as it was once held -> cancelled by the user
  const rows = [
    [cancelled, chromiumHeld, true],
    [cancelled, firefoxHeldWithBytes, true],
    [cancelled, null, true],
    // Firefox shows a download held before its first bytes so from the
    // start: nothing tells a cancel apart, and it is given back.
    [cancelled, firefoxHeldBeforeBytes, false],
    [chromiumHeld, chromiumHeld, false],
    [firefoxHeldWithBytes, firefoxHeldWithBytes, false],
    [{ state: "interrupted", error: "NETWORK_FAILED", paused: false }, chromiumHeld, false],
    [{ state: "complete" }, chromiumHeld, false],
    [undefined, chromiumHeld, false],
  ];
  for (const [now, held, expected] of rows) assert.equal(cancelledByUser(now, held), expected, JSON.stringify([now, held]));
});

test("a restarted background asks once about a held download, and never about one that runs again", () => {
  const record = { url: "https://e.com/a.zip", instance: "earlier" };
  const asked = { ...record, asked: true };
  const mine = { ...record, instance: "this one" };
  // record, the download as the browser shows it now -> what the background does
  const rows = [
    ["held in Chromium", record, { state: "in_progress", paused: true }, "ask"],
    ["held in Firefox with bytes", record, { state: "interrupted", error: "USER_CANCELED", paused: true }, "ask"],
    ["held in Firefox before its bytes", record, { state: "interrupted", error: "USER_CANCELED", paused: false }, "ask"],
    ["asked already, after a second restart", asked, { state: "in_progress", paused: true }, "keep"],
    ["this background's own", mine, { state: "in_progress", paused: true }, "keep"],
    ["resumed by the user", record, { state: "in_progress", paused: false }, "drop"],
    ["resumed by the user after being asked", asked, { state: "in_progress", paused: false }, "drop"],
    ["complete in the browser", record, { state: "complete" }, "drop"],
    ["gone from the browser's list", record, undefined, "drop"],
  ];
  for (const [what, r, item, step] of rows) assert.equal(recoveryStep(r, item, "this one"), step, what);
  assert.equal(runsAgain({ state: "in_progress", paused: false }), true);
  assert.equal(runsAgain({ state: "interrupted", paused: false }), false);
  assert.equal(runsAgain(null), false);
});
