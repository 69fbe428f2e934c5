// The short list of recent hand-overs the options page shows: when, which
// address (scheme, host and file name only: a path or a query can hold a
// token), and how it ended. Nothing else of a page is kept, and never
// cookies.

export const HISTORY_LENGTH = 20;

// How a link ended, and the message key that says it in the user's words.
export const HANDED_OVER = "handed over";
export const LEFT_TO_BROWSER = "left to the browser";
export const OUTCOME_MESSAGES = Object.freeze({ [HANDED_OVER]: "outcomeHandedOver", [LEFT_TO_BROWSER]: "outcomeLeft" });

export function loggableAddress(url) {
  try {
    const u = new URL(url);
    if (!/^(https?|ftp):$/.test(u.protocol)) return u.protocol;
    const segments = u.pathname.split("/");
    const name = segments.pop();
    const folders = segments.filter(Boolean).length;
    return `${u.protocol}//${u.host}/${folders ? "…/" : ""}${name}`;
  } catch {
    return "";
  }
}

// A reason is kept to this many characters: it may quote what a host said.
export const LONGEST_WHY = 300;

// outcome: "handed over" or "left to the browser"; why: a short reason;
// incognito: it was a private window's (such entries live in the browser's
// session only, are shown to private windows only, and go with the last
// private window); retry: where a link the user sent did not reach Tarnwick
// and the browser can download it instead, the name under which the
// background keeps its whole address for that (never the address itself).
export function historyEntry({ time, url, outcome, why = "", incognito = false, retry = null }) {
  const entry = { time, address: loggableAddress(url), outcome, why: String(why).slice(0, LONGEST_WHY) };
  if (incognito) entry.incognito = true;
  if (retry) entry.retry = String(retry);
  return entry;
}

// How many of the recent hand-overs the popup shows; the whole addresses
// kept for "download in the browser" are never more than these.
export const POPUP_RECENT = 5;
