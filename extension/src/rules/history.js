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

// outcome: "handed over" or "left to the browser"; why: a short reason.
export function historyEntry({ time, url, outcome, why = "" }) {
  return { time, address: loggableAddress(url), outcome, why };
}
