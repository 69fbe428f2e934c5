import assert from "node:assert/strict";
import { test } from "node:test";

import { cancelledByUser } from "../src/background/downloads.js";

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
