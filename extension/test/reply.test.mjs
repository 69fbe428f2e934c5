import assert from "node:assert/strict";
import { test } from "node:test";

import { readReply } from "../src/rules/reply.js";
import { inEnglish } from "./locales.mjs";

test("the host's reply says whether the link was handed on, and why not", () => {
  // reply -> handed over, the "handover" member, and whether a reason is given
  const rows = [
    [{ text: "OK", handover: "started" }, true, "started"],
    [{ text: "OK", handover: "duplicate" }, true, "duplicate"],
    [{ text: "OK", handover: "not-installed" }, false, "not-installed"],
    [{ text: "OK", handover: "too-old" }, false, "too-old"],
    [{ text: "OK", handover: "not-started" }, false, "not-started"],
    [{ text: "OK", handover: "not-delivered" }, false, "not-delivered"],
    [{ text: "OK", handover: "unknown" }, false, "unknown"],
    [{ text: "OK", handover: "something new" }, false, "something new"],
    [{ text: "OK", handover: "constructor" }, false, "constructor"], // no inherited member counts
    // An older host says no more than this: taken as it always was.
    [{ text: "OK" }, true, null],
    [{ text: "ok", handover: "started" }, false, null],
    [{ handover: "started" }, false, null],
    [null, false, null],
    [undefined, false, null],
    ["OK", false, null],
  ];
  for (const [reply, handedOver, word] of rows) {
    const r = readReply(reply);
    assert.equal(r.handedOver, handedOver, JSON.stringify(reply));
    assert.equal(r.word, word, JSON.stringify(reply));
    assert.equal(Boolean(r.why), !handedOver, JSON.stringify(reply));
  }
  assert.match(inEnglish(readReply({ text: "OK", handover: "not-installed" }).why), /not installed/);
  assert.match(inEnglish(readReply({ text: "OK", handover: "too-old" }).why), /3\.0/);
  assert.match(inEnglish(readReply({ text: "OK", handover: "not-delivered" }).why), /queue manager did not take/);
  assert.match(inEnglish(readReply({ text: "OK", handover: "unknown" }).why), /could not learn/);
  assert.match(inEnglish(readReply({ text: "OK", handover: "busy" }).why), /answered "busy"/);
  assert.match(inEnglish(readReply(null).why), /answered null/);
});
