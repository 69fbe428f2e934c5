// What a web page can make the extension keep, and how much of it: the
// headers of its requests (in memory for a minute; those that look like a
// download also in storage.session, for a background that restarts), the
// addresses it posts forms to, and the media it plays. Each kind has a
// budget of items and of bytes, counted from what is kept (the stored
// records a background finds as it starts included), and past it the
// oldest go first. Pure.

// storage.session holds at most this much in either browser (Chromium's
// QUOTA_BYTES; Firefox enforces the same figure). Everything a page can
// make the extension write there together stays under a third of it, so
// that the extension's own records (held downloads, the history of private
// windows) always fit.
export const SESSION_QUOTA_BYTES = 10 * 1024 * 1024;

// What a browser counts for one item beyond its key and its value's JSON:
// Chromium 156 counts about 430 bytes more for a request's record (nine
// fields), Firefox 153 about 160. Counted for every item, so the budget
// holds in both.
export const ITEM_OVERHEAD = 512;

// No address longer than this is kept (a request's, a form POST's, a
// media entry's): a download or medium at such an address is still
// handled, with its headers worked out as for a link the browser has not
// requested.
export const LONGEST_KEPT_URL = 8 * 1024;
// No Cookie header longer than this is kept: cut, it would give Tarnwick
// cookies the browser never sent, so the request's record is kept without
// it and the download's cookies are worked out from the browser's cookie
// store instead. Servers refuse far shorter headers (8 KiB is common).
export const LONGEST_COOKIE_HEADER = 16 * 1024;
// No User-Agent header longer than this is kept: the browser's own user
// agent is sent instead.
export const LONGEST_USER_AGENT = 1024;

const KiB = 1024;
export const BUDGETS = Object.freeze({
  // Requests' headers in memory (the last minute's).
  requests: Object.freeze({ count: 2000, bytes: 4096 * KiB }),
  // Requests' records in storage.session (those that look like a download).
  storedRequests: Object.freeze({ count: 50, bytes: 512 * KiB }),
  // Addresses fetched with a form POST (memory and storage.session alike).
  posts: Object.freeze({ count: 200, bytes: 512 * KiB }),
  // One tab's media, and all tabs' together (memory and storage.session).
  tabMedia: Object.freeze({ count: 100, bytes: 256 * KiB }),
  media: Object.freeze({ count: 2000, bytes: 2048 * KiB }),
  // The keys held at the recent trusted clicks on links (memory, and
  // storage.session those whose address is at most LONGEST_STORED_CLICK_URL).
  clicks: Object.freeze({ count: 64, bytes: 320 * KiB }),
});

// A click's note is kept in storage.session only where its link's address
// is at most this long (a longer one's keys still count while the
// background lives): 64 notes stay within their budget.
export const LONGEST_STORED_CLICK_URL = 4 * KiB;

// The budgets that are kept in storage.session.
export const STORED_BUDGETS = Object.freeze(["storedRequests", "posts", "media", "clicks"]);

// The number of bytes of `text` in UTF-8, without encoding it where its
// length alone decides against `atMost`.
export function utf8Length(text, atMost = Infinity) {
  const s = String(text ?? "");
  if (s.length > atMost) return s.length; // at least that many
  let bytes = 0;
  for (let i = 0; i < s.length; i += 1) {
    const c = s.charCodeAt(i);
    if (c < 0x80) bytes += 1;
    else if (c < 0x800) bytes += 2;
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < s.length && (s.charCodeAt(i + 1) & 0xfc00) === 0xdc00) {
      bytes += 4;
      i += 1;
    } else bytes += 3;
  }
  return bytes;
}

// `text` where it is at most `longest` bytes of UTF-8, else null (never
// cut: a cut header would be a header nobody sent).
export function keptText(text, longest) {
  if (text === null || text === undefined) return null;
  const s = String(text);
  return utf8Length(s, longest) <= longest ? s : null;
}

// What one item costs: its key, its value as JSON in UTF-8, and the
// browser's own overhead for an item.
export function itemSize(key, value) {
  return utf8Length(key) + utf8Length(JSON.stringify(value) ?? "") + ITEM_OVERHEAD;
}

// Which of `items` ([{ key, time, size }]) go so that the rest fits
// `budget` ({ count, bytes }): the oldest first (by time, then by their
// order in `items`). Returns their keys.
export function overBudget(items, budget) {
  const order = [...(items ?? [])].map((item, i) => ({ ...item, i })).sort((a, b) => a.time - b.time || a.i - b.i);
  let count = order.length;
  let bytes = order.reduce((sum, item) => sum + item.size, 0);
  const gone = [];
  for (const item of order) {
    if (count <= budget.count && bytes <= budget.bytes) break;
    gone.push(item.key);
    count -= 1;
    bytes -= item.size;
  }
  return gone;
}
