// Keys set by pressing them: the options page's control records the keys a
// person holds together (Ctrl, Alt, Shift, Meta) and takes them once all
// are let go. Pure: each key event in, the capture's state and its outcome
// out.

// The names the settings use (modifiers.js), by the browser's KeyboardEvent.key.
const MODIFIERS = Object.freeze({ Control: "ctrl", Alt: "alt", AltGraph: "alt", Shift: "shift", Meta: "meta", OS: "meta" });
// The order a combination is written in, as the settings write it.
export const KEY_ORDER = Object.freeze(["ctrl", "alt", "shift", "meta"]);

export const IDLE = Object.freeze({ recording: false, held: Object.freeze([]), peak: Object.freeze([]) });
export const RECORDING = Object.freeze({ recording: true, held: Object.freeze([]), peak: Object.freeze([]) });

const ordered = (keys) => KEY_ORDER.filter((k) => keys.includes(k));

// One key event of a capture under way: `type` "down" or "up", `key` the
// event's key. Returns { state, outcome }: `outcome` is null while the
// capture goes on, { keys: "alt+shift" } once every key held was let go,
// { cancelled: true } for Escape, or the Tab key (the person moves on), and
// { other: key } for a key that is none of the four (the capture goes on).
// Keys let go that were pressed before the capture began count for nothing.
export function captureStep(state, { type, key }) {
  if (!state.recording) return { state, outcome: null };
  const name = MODIFIERS[key];
  if (!name) {
    if (type !== "down") return { state, outcome: null };
    if (key === "Escape" || key === "Tab") return { state: IDLE, outcome: { cancelled: true } };
    return { state, outcome: { other: key } };
  }
  if (type === "down") {
    const held = ordered([...new Set([...state.held, name])]);
    const peak = ordered([...new Set([...state.peak, name])]);
    return { state: { recording: true, held, peak }, outcome: null };
  }
  if (!state.held.includes(name)) return { state, outcome: null };
  const held = state.held.filter((k) => k !== name);
  if (held.length) return { state: { ...state, held }, outcome: null };
  return { state: IDLE, outcome: { keys: state.peak.join("+") } };
}

// A combination in the user's words: "alt+shift" -> "Alt+Shift" (each key's
// name from `nameOf`, e.g. "Strg" for ctrl in German); "off" -> `off`.
export function keysLabel(keys, nameOf, off) {
  if (!keys || keys === "off") return off;
  return keys.split("+").map((k) => nameOf(k)).join("+");
}
