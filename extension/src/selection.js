// Which links a selection (or a page) gives the bridge: pure rules over the
// links the page reported.

// More links than this, and the user is asked first.
export const MAX_LINKS_WITHOUT_ASKING = 50;
// Link texts are cut to this many bytes of UTF-8, between characters.
export const LONGEST_LINK_TEXT = 1024;

const WEB_SCHEMES = new Set(["http:", "https:", "ftp:"]);

// Only web addresses go to Tarnwick: not file:, javascript:, data:, blob:
// or the browser's own pages.
export function isWebUrl(url) {
  try {
    return WEB_SCHEMES.has(new URL(url).protocol);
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

// The page's links as the bridge takes them: web addresses only, each once
// (the first text it had), texts cut, in the page's order.
export function boundedLinks(links) {
  const seen = new Set();
  const out = [];
  for (const l of links ?? []) {
    const url = String(l?.url ?? "");
    if (!isWebUrl(url) || seen.has(url)) continue;
    seen.add(url);
    out.push({ url, text: cutText(l.text) });
  }
  return out;
}

// Whether the user must agree before so many links are sent.
export function needsConsent(count) {
  return count > MAX_LINKS_WITHOUT_ASKING;
}
