// A download's life as one state machine (rules/download-life.js): how a
// held download is told cancelled by the user from one the bridge paused,
// how it goes back to each browser, what a restarted background does with a
// record an earlier one left, and the transitions one download goes through.
import assert from "node:assert/strict";
import { test } from "node:test";

import {
  answerOf, cancelledByUser, END, giveBackPlan, MAX_HELD, newLife, PHASE, restore, runs, STATE, step,
} from "../src/rules/download-life.js";

const chromiumHeld = { state: "in_progress", paused: true, canResume: true };
const firefoxHeldWithBytes = { state: "interrupted", error: "USER_CANCELED", paused: true, canResume: true };
const firefoxHeldBeforeBytes = { state: "interrupted", error: "USER_CANCELED", paused: false, canResume: false };
const cancelled = { state: "interrupted", error: "USER_CANCELED", paused: false, canResume: false };

test("a held download the user cancelled is told from one the browser shows as held", () => {
  // the download now, as it was once held -> cancelled by the user
  const rows = [
    [cancelled, chromiumHeld, true],
    [cancelled, firefoxHeldWithBytes, true],
    // Without a snapshot nothing tells: never taken for the user's cancel.
    [cancelled, null, false],
    // Firefox shows a download held before its first bytes so from the
    // start: the bridge paused it, and it is given back.
    [cancelled, firefoxHeldBeforeBytes, false],
    [chromiumHeld, chromiumHeld, false],
    [firefoxHeldWithBytes, firefoxHeldWithBytes, false],
    [{ state: "interrupted", error: "NETWORK_FAILED", paused: false }, chromiumHeld, false],
    [{ state: "complete" }, chromiumHeld, false],
    [undefined, chromiumHeld, false],
  ];
  for (const [now, held, expected] of rows) assert.equal(cancelledByUser(now, held), expected, JSON.stringify([now, held]));
  assert.equal(runs({ state: "in_progress", paused: false }), true);
  assert.equal(runs({ state: "interrupted", paused: false }), false);
  assert.equal(runs(null), false);
});

test("a held download goes back by each browser's rules", () => {
  const chromium = { firefox: false, incognito: false };
  const chromiumPrivate = { firefox: false, incognito: true };
  const firefox = { firefox: true, incognito: false };
  const firefoxPrivate = { firefox: true, incognito: true };
  // what, now, snapshot, browser -> plan
  const rows = [
    ["Chromium's pause", chromiumHeld, chromiumHeld, chromium, "resume"],
    ["Chromium's private pause", chromiumHeld, chromiumHeld, chromiumPrivate, "resume"],
    ["Chromium, interrupted and resumable (a browser restart)", { state: "interrupted", error: "CRASH", canResume: true }, chromiumHeld, chromium, "resume"],
    ["Chromium, interrupted for good", { state: "interrupted", error: "NETWORK_FAILED", canResume: false }, chromiumHeld, chromium, "restart"],
    ["Chromium's private download never starts again in the normal profile", { state: "interrupted", error: "NETWORK_FAILED", canResume: false }, chromiumHeld, chromiumPrivate, "leave"],
    ["Firefox, paused with bytes", firefoxHeldWithBytes, firefoxHeldWithBytes, firefox, "resume"],
    ["Firefox, paused before any bytes", firefoxHeldBeforeBytes, firefoxHeldBeforeBytes, firefox, "restart"],
    ["Firefox's private one, before any bytes: in its private window", firefoxHeldBeforeBytes, firefoxHeldBeforeBytes, firefoxPrivate, "restart"],
    ["Firefox, before any bytes, no snapshot kept", firefoxHeldBeforeBytes, null, firefox, "restart"],
    ["cancelled by the user once paused with bytes", cancelled, firefoxHeldWithBytes, firefox, "none"],
    ["cancelled by the user in Chromium", cancelled, chromiumHeld, chromium, "none"],
    ["complete", { state: "complete" }, chromiumHeld, chromium, "none"],
    ["running (the user resumed it)", { state: "in_progress", paused: false }, chromiumHeld, chromium, "none"],
    ["gone from the list", null, chromiumHeld, firefox, "none"],
  ];
  for (const [what, now, snapshot, browser, plan] of rows) assert.equal(giveBackPlan(now, snapshot, browser), plan, what);
});

test("the host's answer: handed over, not, or nobody knows", () => {
  assert.equal(answerOf({ handedOver: true, word: "started" }), "handed");
  assert.equal(answerOf({ handedOver: true, word: null }), "handed");
  assert.equal(answerOf({ handedOver: false, word: "unknown" }), "unknown");
  assert.equal(answerOf({ handedOver: false, word: "not-delivered" }), "not");
  assert.equal(answerOf({ handedOver: false, word: null }), "not");
});

const record = { url: "https://e.com/a.zip", time: 1, incognito: false, instance: "earlier", phase: PHASE.host, snapshot: chromiumHeld, again: { url: "https://e.com/a.zip" } };
const effectsOf = (out) => out.effects.map((e) => e.do);

test("a restarted background asks once about a held download, and never about one that runs again", () => {
  const asked = { ...record, phase: PHASE.user, askedIn: "this session" };
  // what, record, the download now -> state, end, effects
  const rows = [
    ["held in Chromium", record, chromiumHeld, STATE.askedUser, null, ["write-record", "ask-user", "badge"]],
    ["held in Firefox with bytes", { ...record, snapshot: firefoxHeldWithBytes }, firefoxHeldWithBytes, STATE.askedUser, null, ["write-record", "ask-user", "badge"]],
    ["held in Firefox before its bytes", { ...record, snapshot: firefoxHeldBeforeBytes }, firefoxHeldBeforeBytes, STATE.askedUser, null, ["write-record", "ask-user", "badge"]],
    ["an earlier version's record", { url: record.url, time: 1, instance: "earlier" }, firefoxHeldBeforeBytes, STATE.askedUser, null, ["write-record", "ask-user", "badge"]],
    ["asked already in this browser session", asked, chromiumHeld, STATE.askedUser, null, []],
    ["asked in an earlier browser session: asked again", { ...asked, askedIn: "before" }, chromiumHeld, STATE.askedUser, null, ["write-record", "ask-user", "badge"]],
    ["never paused by the record's knowledge: the host was never asked", { ...record, phase: PHASE.holding, snapshot: undefined }, firefoxHeldBeforeBytes, STATE.ended, END.browser, ["give-back", "drop-record", "note", "badge"]],
    ["resumed by the user while the host was asked: paused again (nothing withholds its name now), asked", record, { state: "in_progress", paused: false }, STATE.askedUser, null, ["pause", "write-record", "ask-user", "badge"]],
    ["Chromium, running once asked: its file not named, still asked", asked, { state: "in_progress", paused: false }, STATE.askedUser, null, []],
    ["complete in the browser", record, { state: "complete" }, STATE.ended, END.browser, ["drop-record", "release"]],
    ["gone from the browser's list", record, null, STATE.ended, END.browser, ["drop-record", "release"]],
    ["cancelled by the user while no background ran", { ...record, snapshot: firefoxHeldWithBytes }, cancelled, STATE.ended, END.nowhere, ["drop-record", "release", "note", "badge"]],
    ["cancelled by the user while the host ran", { ...record, cancelled: true }, cancelled, STATE.ended, END.nowhere, ["drop-record", "release", "note", "badge"]],
  ];
  for (const [what, r, now, state, end, effects] of rows) {
    const out = restore(7, r, now, { session: "this session", instance: "this one" });
    assert.equal(out.life.state, state, what);
    assert.equal(out.life.end, end, what);
    assert.deepEqual(effectsOf(out), effects, what);
  }
  const firefoxResumed = restore(7, asked, { state: "in_progress", paused: false }, { firefox: true, session: "this session", instance: "this one" });
  assert.equal(firefoxResumed.life.end, END.browser, "Firefox, resumed by the user once asked: the user's answer");
  const firefoxAtHost = restore(7, record, { state: "in_progress", paused: false }, { firefox: true, session: "s", instance: "this one" });
  assert.deepEqual(effectsOf(firefoxAtHost), ["pause", "write-record", "ask-user", "badge"], "Firefox, resumed while the host ran: paused again, asked");
  const forgotten = restore(7, { ...record, snapshot: firefoxHeldBeforeBytes }, null, { firefox: true, session: "s", instance: "this one" });
  assert.equal(forgotten.life.state, STATE.askedUser, "Firefox forgot it as it started again: asked about");
  assert.equal(forgotten.life.lost, true);
  const mine = restore(7, { ...record, instance: "this one" }, chromiumHeld, { session: "s", instance: "this one" });
  assert.equal(mine.life.state, STATE.askedHost, "this background's own record");
});

// Runs events through a life; the last step's output.
function walk(life, events) {
  let out = { life, effects: [] };
  const all = [];
  for (const event of events) {
    out = step(out.life, event);
    all.push(...effectsOf(out));
  }
  return { ...out, all };
}

const decided = { type: "decided", caught: true, url: "https://e.com/a.zip", now: 1, instance: "i", held: 0, item: { state: "in_progress" }, again: { url: "https://e.com/a.zip" } };
const toHost = [decided, { type: "recorded" }, { type: "paused", snapshot: chromiumHeld }, { type: "recorded" }, { type: "prepared", caught: true }];

test("one download's walk: recorded before it is held, held before the host is asked, one end", () => {
  const out = walk(newLife(1), toHost);
  assert.deepEqual(out.all, ["write-record", "pause", "write-record", "prepare", "ask-host"]);
  assert.equal(out.life.state, STATE.askedHost);
  // host's answer -> end, effects
  const rows = [
    ["started", { answer: "handed" }, END.tarnwick, ["erase", "drop-record", "note", "clear-problem", "badge"]],
    ["not delivered", { answer: "not", why: "x" }, END.browser, ["give-back", "drop-record", "note", "report", "badge"]],
  ];
  for (const [what, reply, end, effects] of rows) {
    const done = step(out.life, { type: "host-replied", ...reply });
    assert.equal(done.life.end, end, what);
    assert.deepEqual(effectsOf(done), effects, what);
  }
  const unknown = step(out.life, { type: "host-replied", answer: "unknown" });
  assert.equal(unknown.life.state, STATE.askedUser, "unknown is asked, never guessed");
  assert.deepEqual(effectsOf(unknown), ["write-record", "ask-user", "badge"]);
  assert.equal(step(unknown.life, { type: "user-answered", choice: "browser" }).life.end, END.browser);
  assert.deepEqual(effectsOf(step(unknown.life, { type: "user-answered", choice: "tarnwick" })), ["erase", "drop-record", "note", "badge"]);
});

test("a record that cannot be written means no holding, and a download beyond the budget is never held", () => {
  const noRecord = walk(newLife(1), [decided, { type: "record-failed", why: "full" }]);
  assert.equal(noRecord.life.end, END.browser);
  assert.ok(!noRecord.all.includes("pause"), "never paused");
  const noSnapshot = walk(newLife(1), [decided, { type: "recorded" }, { type: "paused", snapshot: chromiumHeld }, { type: "record-failed", why: "full" }]);
  assert.equal(noSnapshot.life.end, END.browser);
  assert.ok(noSnapshot.all.includes("give-back") && !noSnapshot.all.includes("ask-host"));
  const many = step(newLife(1), { ...decided, held: MAX_HELD });
  assert.equal(many.life.end, END.browser);
  assert.deepEqual(effectsOf(many), ["release", "note"]);
});

test("the user cancelling or resuming while held: exactly one place, or nowhere where cancelled", () => {
  const atHost = walk(newLife(1, { firefox: true }), toHost).life;
  // Cancelled while the host runs: Tarnwick's if delivered, else nowhere.
  const cancelledAtHost = step(atHost, { type: "changed", view: cancelled }).life;
  assert.equal(cancelledAtHost.state, STATE.askedHost);
  assert.equal(step(cancelledAtHost, { type: "host-replied", answer: "handed" }).life.end, END.tarnwick);
  for (const answer of ["not", "unknown"]) {
    const out = step(cancelledAtHost, { type: "host-replied", answer });
    assert.equal(out.life.end, END.nowhere, answer);
    assert.ok(!effectsOf(out).includes("give-back"), answer);
  }
  // Resumed while the host runs: paused again in both browsers (Chromium's
  // unnamed file is named by Chromium itself once this background ends).
  assert.deepEqual(effectsOf(step(atHost, { type: "changed", view: { state: "in_progress", paused: false } })), ["pause"]);
  const chromium = walk(newLife(1), toHost).life;
  const chromiumResumed = step(chromium, { type: "changed", view: { state: "in_progress", paused: false } });
  assert.deepEqual(effectsOf(chromiumResumed), ["pause"]);
  assert.equal(chromiumResumed.life.state, STATE.askedHost);
  // Bytes arriving for it once it runs are no second resume.
  assert.deepEqual(effectsOf(step(chromiumResumed.life, { type: "changed", view: { state: "in_progress", paused: false, bytesReceived: 2048 } })), []);
  // Asked the user: a resume is the user's answer, a cancel ends it nowhere.
  const askedUser = step(atHost, { type: "host-replied", answer: "unknown" }).life;
  assert.equal(step(askedUser, { type: "changed", view: { state: "in_progress", paused: false } }).life.end, END.browser);
  assert.equal(step(askedUser, { type: "changed", view: cancelled }).life.end, END.nowhere);
  assert.equal(step(askedUser, { type: "erased" }).life.end, END.nowhere);
  // Complete in the browser (resumed by the user, finished before it was
  // paused again): before the host is asked, or while the user is, it ends
  // in the browser at once and is never handed over; while the host is
  // asked, it ends when the host answers.
  const held = walk(newLife(1, { firefox: true }), toHost.slice(0, 4)).life;
  for (const [what, life] of [["held", held], ["asked the user", askedUser]]) {
    const out = step(life, { type: "changed", view: { state: "complete" } });
    assert.equal(out.life.end, END.browser, what);
    assert.deepEqual(effectsOf(out), ["drop-record", "release", "note", "badge"], what);
    assert.equal(step(out.life, { type: "prepared", caught: true }).life.end, END.browser, `${what}: its request made later asks nobody`);
  }
  assert.equal(step(atHost, { type: "changed", view: { state: "complete" } }).life.state, STATE.askedHost);
  // A private window's download, its last window closed.
  const privateOne = walk(newLife(2), [{ ...decided, incognito: true }]).life;
  const closed = step(privateOne, { type: "private-closed" });
  assert.equal(closed.life.end, END.nowhere);
  assert.deepEqual(effectsOf(closed), ["drop-record", "badge"]);
});
