// What the extension's pages share: their elements made and found, a list
// asked of the background, an address shown as one, a time in the user's
// words, and a list drawn again without taking the keyboard's focus away
// from the person using it.
import { t } from "../browser/i18n.js";
import { ask, REQUESTS } from "../browser/messaging.js";
import { HELD_CHOICES } from "../rules/held.js";

export const byId = (id) => document.getElementById(id);

// An element with its properties (dataset merged, on* as listeners, role
// and aria-* as attributes) and
// children (strings become text; "" and null are left out).
export function element(tag, props = {}, children = []) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (key === "dataset") Object.assign(el.dataset, value);
    else if (key.startsWith("on")) el.addEventListener(key.slice(2), value);
    else if (key === "role" || key.startsWith("aria-")) el.setAttribute(key, value);
    else el[key] = value;
  }
  el.append(...children.filter((c) => c !== "" && c !== null && c !== undefined));
  return el;
}

// A list the background answers with; an empty one where it answered with
// an error instead (the page shows what it can).
export async function askList(request, details = {}) {
  const answer = await ask(request, details);
  return Array.isArray(answer) ? answer : [];
}

// The downloads waiting for their hand-over, as the background lists them (a
// private window's only to a page of a private window): each call answers
// the list, or null where it is as last shown, so that a row whose button
// is being pressed stays where it is.
export function waitingList(incognito) {
  let shown = "";
  return async () => {
    const waiting = (await askList(REQUESTS.waitingHandOvers)).filter((w) => incognito || !w.incognito);
    const signature = JSON.stringify(waiting.map((w) => [w.id, Boolean(w.asked)]));
    if (signature === shown) return null;
    shown = signature;
    return waiting;
  };
}

// The two answers to a download the user is asked about: "browser" first,
// then "tarnwick"; a button pressed is disabled, the answer sent, then
// `after()` runs.
export function answerButtons(w, after) {
  return ["browser", "tarnwick"].map((choice, i) =>
    element("button", {
      type: "button",
      className: i === 0 ? "" : "primary",
      textContent: t(HELD_CHOICES[i]),
      dataset: { choice },
      onclick: async (e) => {
        e.currentTarget.disabled = true;
        await ask(REQUESTS.resolveHeld, { id: w.id, choice });
        await after();
      },
    }),
  );
}

// An address: read left to right in every language, wrapped where it is
// longer than its line, never cut.
export function addressText(text) {
  return element("div", { className: "address", textContent: text });
}

// When, in the words of the page's language (that of its messages, which
// may differ from the browser's): the time alone for today, else the date too.
export function timeText(time) {
  const when = new Date(time);
  const language = document.documentElement.lang || undefined;
  try {
    return when.toDateString() === new Date().toDateString() ? when.toLocaleTimeString(language) : when.toLocaleString(language);
  } catch {
    return when.toLocaleString();
  }
}

function controlsOf(el) {
  return [...el.querySelectorAll("button, a[href], input, select, textarea")];
}

// Replaces a list's items with those `make` returns. Where the focus was in
// the list, it stays at the same place (the same item's same control, or the
// nearest that is left), or goes to `fallback` (an element, or the list's
// heading) where none is left: never lost to the page's start.
export function keepFocusWhileRendering(list, make, fallback = null) {
  const focused = document.activeElement;
  const items = [...list.children];
  const at = list.contains(focused) ? items.findIndex((item) => item.contains(focused)) : -1;
  const control = at >= 0 ? controlsOf(items[at]).indexOf(focused) : -1;
  list.replaceChildren(...make());
  if (at < 0) return;
  const now = [...list.children];
  const item = now[Math.min(at, now.length - 1)];
  const target = item ? controlsOf(item)[Math.max(0, control)] ?? controlsOf(item)[0] : null;
  if (target && !target.disabled) target.focus();
  else focusQuietly(fallback ?? list.closest("section")?.querySelector("h2, h3"));
}

// Moves the focus to an element that takes none by the Tab key (a heading,
// a note that replaced the button pressed).
export function focusQuietly(el) {
  if (!el) return;
  el.tabIndex = -1;
  el.focus();
}
