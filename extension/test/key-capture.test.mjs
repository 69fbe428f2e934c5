// Keys set by pressing them: the capture takes the keys held together once
// all are let go, whatever order they were pressed and let go in; keys held
// before it began count for nothing; Escape and Tab end it with nothing.
import assert from "node:assert/strict";
import { test } from "node:test";

import fc from "fast-check";

import { captureStep, IDLE, KEY_ORDER, keysLabel, RECORDING } from "../src/rules/key-capture.js";

function run(events, state = RECORDING) {
  const outcomes = [];
  for (const [type, key] of events) {
    const step = captureStep(state, { type, key });
    state = step.state;
    if (step.outcome) outcomes.push(step.outcome);
  }
  return { state, outcomes };
}

test("a capture takes the keys held together once they are let go", () => {
  // [what happens, the events, the outcomes]
  const rows = [
    ["Alt, then Shift, let go in turn", [["down", "Alt"], ["down", "Shift"], ["up", "Shift"], ["up", "Alt"]], [{ keys: "alt+shift" }]],
    ["Shift, then Alt, let go the other way", [["down", "Shift"], ["down", "Alt"], ["up", "Shift"], ["up", "Alt"]], [{ keys: "alt+shift" }]],
    ["Ctrl alone", [["down", "Control"], ["up", "Control"]], [{ keys: "ctrl" }]],
    ["all four", [["down", "Meta"], ["down", "Shift"], ["down", "Control"], ["down", "Alt"], ["up", "Alt"], ["up", "Meta"], ["up", "Control"], ["up", "Shift"]],
      [{ keys: "ctrl+alt+shift+meta" }]],
    ["AltGr counts as Alt", [["down", "AltGraph"], ["up", "AltGraph"]], [{ keys: "alt" }]],
    ["the Shift of Shift+Tab that came in, let go first", [["up", "Shift"], ["down", "Alt"], ["up", "Alt"]], [{ keys: "alt" }]],
    ["a key pressed again while another is held", [["down", "Alt"], ["down", "Shift"], ["up", "Shift"], ["down", "Shift"], ["up", "Alt"], ["up", "Shift"]],
      [{ keys: "alt+shift" }]],
    ["Escape", [["down", "Alt"], ["down", "Escape"], ["up", "Alt"]], [{ cancelled: true }]],
    ["Tab: the person moves on", [["down", "Tab"]], [{ cancelled: true }]],
    ["a letter is no key of a combination", [["down", "k"], ["up", "k"], ["down", "Shift"], ["up", "Shift"]], [{ other: "k" }, { keys: "shift" }]],
    ["Enter and Space, let go after the capture began", [["up", "Enter"], ["up", " "]], []],
  ];
  for (const [what, events, outcomes] of rows) assert.deepEqual(run(events).outcomes, outcomes, what);
  assert.deepEqual(run([["down", "Alt"], ["up", "Alt"]], IDLE).outcomes, [], "no capture, no keys");
});

test("what a capture takes, for any keys pressed and let go in any order", () => {
  const key = fc.constantFrom("Control", "Alt", "Shift", "Meta", "OS", "a", "Enter", " ", "Escape", "Tab");
  const event = fc.tuple(fc.constantFrom("down", "up"), key);
  const NAMES = { Control: "ctrl", Alt: "alt", Shift: "shift", Meta: "meta", OS: "meta" };
  fc.assert(
    fc.property(fc.array(event, { maxLength: 30 }), (events) => {
      let state = RECORDING;
      let over = false;
      const pressed = new Set(); // modifiers pressed since the capture began
      const down = new Set(); // of those, the ones not let go since
      for (const [type, k] of events) {
        const { state: next, outcome } = captureStep(state, { type, key: k });
        state = next;
        if (over) {
          assert.equal(outcome, null, "nothing after the capture ended");
          continue;
        }
        const name = NAMES[k];
        if (name && type === "down") {
          pressed.add(name);
          down.add(name);
        } else if (name) down.delete(name);
        if (type === "down" && (k === "Escape" || k === "Tab")) assert.deepEqual(outcome, { cancelled: true });
        if (outcome?.keys) {
          // Every key pressed, in the settings' order, none still held.
          assert.equal(outcome.keys, KEY_ORDER.filter((n) => pressed.has(n)).join("+"));
          assert.equal(down.size, 0);
        }
        if (outcome?.other !== undefined) assert.equal(NAMES[outcome.other], undefined);
        if (outcome?.keys || outcome?.cancelled) {
          assert.equal(state.recording, false);
          over = true;
        } else assert.equal(state.recording, true, "it goes on until it ends");
      }
      // A capture still going on has a key of its own still held.
      if (!over && pressed.size) assert.ok(down.size > 0, "every key pressed was let go, and nothing was taken");
    }),
    { numRuns: 2000, seed: 46 },
  );
});

test("a combination in the user's words", () => {
  const de = { ctrl: "Strg", alt: "Alt", shift: "Umschalt", meta: "Meta" };
  assert.equal(keysLabel("alt+shift", (k) => de[k], "Keine Tasten"), "Alt+Umschalt");
  assert.equal(keysLabel("ctrl+alt", (k) => de[k], "Keine Tasten"), "Strg+Alt");
  assert.equal(keysLabel("off", (k) => de[k], "Keine Tasten"), "Keine Tasten");
  assert.equal(keysLabel("", (k) => de[k], "Keine Tasten"), "Keine Tasten");
});
