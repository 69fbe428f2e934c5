// The short list of recent hand-overs the options page shows: when, which
// address (scheme, host and path only: no query, no user name), and how it
// ended. Nothing else of a page is kept, and never cookies.

export const HISTORY_LENGTH = 20;

export function loggableAddress(url) {
  try {
    const u = new URL(url);
    if (!/^(https?|ftp):$/.test(u.protocol)) return u.protocol;
    return `${u.protocol}//${u.host}${u.pathname}`;
  } catch {
    return "";
  }
}

// outcome: "handed over" or "left to the browser"; why: a short reason.
export function addEntry(history, { time, url, outcome, why = "" }) {
  const entry = { time, address: loggableAddress(url), outcome, why };
  return [entry, ...(Array.isArray(history) ? history : [])].slice(0, HISTORY_LENGTH);
}
