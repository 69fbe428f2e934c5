// Downloads the bridge holds while a host runs (their life: download-life.js):
// when one counts as waiting, and the answers the user has. Pure.

// A hand-over the host has not answered for this long is shown as waiting.
export const WAIT_NOTICE_MS = 3000;

// The answers the user has for a held download, as message keys.
export const HELD_CHOICES = Object.freeze(["choiceBrowser", "choiceTarnwick"]);
