import assert from "node:assert/strict";
import { test } from "node:test";

import { CLICK_TTL_MS, clickStarted, DEFAULT_KEYS, modifierDecision, parseKeys } from "../src/rules/modifiers.js";

test("keys as the user writes them", () => {
  const rows = [
    ["Alt", "alt"],
    ["alt+shift", "alt+shift"],
    ["Shift + Alt", "alt+shift"],
    ["Control+Alt", "ctrl+alt"],
    ["meta", "meta"],
    ["off", "off"],
    ["", "off"],
    [undefined, "off"],
    ["alt+alt", null],
    ["hyper", null],
    ["alt+x", null],
  ];
  for (const [text, keys] of rows) assert.equal(parseKeys(text), keys, String(text));
});

test("the keys held at the click decide that download: exactly the set's keys", () => {
  const none = {};
  const alt = { alt: true };
  const altShift = { alt: true, shift: true };
  const ctrlAlt = { ctrl: true, alt: true };
  const rows = [
    [none, DEFAULT_KEYS, null],
    [alt, DEFAULT_KEYS, "browser"],
    [altShift, DEFAULT_KEYS, "tarnwick"],
    [ctrlAlt, DEFAULT_KEYS, null],
    [{ shift: true }, DEFAULT_KEYS, null],
    [alt, { bypass: "off", force: "alt+shift" }, null],
    [altShift, { bypass: "alt", force: "off" }, null],
    [ctrlAlt, { bypass: "ctrl+alt", force: "ctrl+alt+shift" }, "browser"],
    [{ ctrl: true, alt: true, shift: true }, { bypass: "ctrl+alt", force: "ctrl+alt+shift" }, "tarnwick"],
    [undefined, DEFAULT_KEYS, null],
  ];
  for (const [mods, keys, decision] of rows) assert.equal(modifierDecision(mods, keys), decision, JSON.stringify([mods, keys]));
});

test("a click counts for the download it starts: same address, same tab and context, soon", () => {
  const now = 1_800_000_000_000;
  const click = { url: "https://e.com/get?id=1", tabId: 4, time: now - 1000, mods: { alt: true }, incognito: false };
  const rows = [
    [{ url: "https://e.com/get?id=1", incognito: true }, now, false],
    [{ url: "https://e.com/get?id=1#section" }, now, true],
    [{ url: "https://e.com/get?id=1", incognito: false }, now, true],
    [{ url: "https://e.com/get?id=1" }, now, true],
    [{ url: "https://e.com/get?id=1", finalUrl: "https://cdn.e.com/a.zip" }, now, true],
    [{ url: "https://other/", finalUrl: "https://e.com/get?id=1" }, now, true],
    [{ url: "https://e.com/other" }, now, false],
    [{ url: "https://e.com/get?id=1", tabId: 5 }, now, false],
    [{ url: "https://e.com/get?id=1", tabId: 4 }, now, true],
    [{ url: "https://e.com/get?id=1" }, now + CLICK_TTL_MS, false],
  ];
  for (const [item, at, started] of rows) assert.equal(clickStarted(click, item, at), started, JSON.stringify(item));
  assert.equal(clickStarted(null, { url: "x" }, now), false);
  // A private tab's click forces nothing of a normal window's, nor one container's another's.
  const privateClick = { ...click, incognito: true };
  assert.equal(clickStarted(privateClick, { url: "https://e.com/get?id=1" }, now), false);
  assert.equal(clickStarted(privateClick, { url: "https://e.com/get?id=1", incognito: true }, now), true);
  const container = { ...click, cookieStoreId: "firefox-container-1" };
  assert.equal(clickStarted(container, { url: "https://e.com/get?id=1", cookieStoreId: "firefox-container-2" }, now), false);
  assert.equal(clickStarted(container, { url: "https://e.com/get?id=1", cookieStoreId: "firefox-container-1" }, now), true);
});
