// Which links a selection (or a page) gives the bridge: pure rules over the
// links the page reported.
import { FETCHABLE, urlFileType } from "./filters.js";

// Hosts started at once for a selection's links, or the picker's.
export const HOSTS_AT_ONCE = 4;
// More links than this, and the user is asked first.
export const MAX_LINKS_WITHOUT_ASKING = 50;
// Link texts are cut to this many bytes of UTF-8, between characters.
export const LONGEST_LINK_TEXT = 1024;
// A page controls how many links it shows and how long they are: a
// selection and the picker take at most MAX_LINKS of them (the first in the
// page's order), and no address longer than LONGEST_LINK_URL.
export const MAX_LINKS = 10_000;
export const LONGEST_LINK_URL = 8 * 1024;
// The same bounds, as the page applies them while it collects its links
// (content/visible-links.js): no more is ever copied out of the page.
export const LINK_BOUNDS = Object.freeze({
  maxLinks: MAX_LINKS, longestUrl: LONGEST_LINK_URL, longestText: LONGEST_LINK_TEXT, schemes: Object.freeze([...FETCHABLE]),
});

// Only web addresses go to Tarnwick: not file:, javascript:, data:, blob:
// or the browser's own pages.
export function isWebUrl(url) {
  try {
    return FETCHABLE.has(new URL(url).protocol);
  } catch {
    return false;
  }
}

// The text cut to at most `bytes` bytes of UTF-8, never inside a character
// (a surrogate pair stays whole).
export function cutText(text, bytes = LONGEST_LINK_TEXT) {
  const s = String(text ?? "");
  const encoder = new TextEncoder();
  if (encoder.encode(s).length <= bytes) return s;
  let used = 0;
  let out = "";
  for (const ch of s) {
    const n = encoder.encode(ch).length;
    if (used + n > bytes) break;
    used += n;
    out += ch;
  }
  return out;
}

// The page's links as the bridge takes them: web addresses of at most
// LONGEST_LINK_URL only, each once (the first text it had), texts cut, in
// the page's order, at most MAX_LINKS.
export function boundedLinks(links) {
  const seen = new Set();
  const out = [];
  for (const l of links ?? []) {
    if (out.length >= MAX_LINKS) break;
    const url = String(l?.url ?? "");
    if (url.length > LONGEST_LINK_URL || !isWebUrl(url) || seen.has(url)) continue;
    seen.add(url);
    out.push({ url, text: cutText(l.text) });
  }
  return out;
}

// Whether the user must agree before so many links are sent.
export function needsConsent(count) {
  return count > MAX_LINKS_WITHOUT_ASKING;
}

// The picker's filters: a file type ("" for any) and a text found, without
// regard to case, in the address or the link's text.
export function filterLinks(links, { type = "", text = "" } = {}) {
  const needle = String(text).trim().toLowerCase();
  return links.filter(
    (l) =>
      (!type || urlFileType(l.url) === type) &&
      (!needle || l.url.toLowerCase().includes(needle) || String(l.text ?? "").toLowerCase().includes(needle)),
  );
}

// The file types of the links, most frequent first, each once.
export function typesOf(links) {
  const counts = new Map();
  for (const l of links) {
    const type = urlFileType(l.url);
    if (type) counts.set(type, (counts.get(type) ?? 0) + 1);
  }
  return [...counts.entries()].sort((a, b) => b[1] - a[1] || (a[0] < b[0] ? -1 : 1)).map(([type]) => type);
}

// Which rows of a list a scrolled view shows: those from the first row
// whose bottom is below the top, through the last whose top is above the
// bottom, with a few more on each side.
export function visibleRows(count, rowHeight, scrollTop, viewHeight, extra = 5) {
  const first = Math.max(0, Math.floor(scrollTop / rowHeight) - extra);
  const last = Math.min(count, Math.ceil((scrollTop + viewHeight) / rowHeight) + extra);
  return { first, last: Math.max(first, last) };
}
