// Which of the browser's cookies go with a link: exactly those the browser
// itself sends to that URL, as its Cookie header. For a download the browser
// has requested, that is the header it sent (see captured.js); for a link
// it has not requested (the context menu), the header is worked out here as
// the browser would for a top-level navigation to the link from its page,
// from the cookie store of the tab the link belongs to (private windows and
// containers have their own), unpartitioned and partitioned ones alike.

import { domainMatches, hostOf, isSameSite, isSecureUrl, parseUrl, siteOf } from "./site.js";

// RFC 6265 5.1.4: the request path is the cookie path, or lies below it.
export function pathMatches(requestPath, cookiePath) {
  const cp = cookiePath || "/";
  if (requestPath === cp) return true;
  if (!requestPath.startsWith(cp)) return false;
  return cp.endsWith("/") || requestPath[cp.length] === "/";
}

// The partition a top-level page puts its partitioned cookies in: its
// scheme and site. The browser names it with the registrable domain.
export function partitionMatches(partitionKey, topLevelUrl) {
  if (!partitionKey || !partitionKey.topLevelSite) return true; // not partitioned
  if (partitionKey.hasCrossSiteAncestor === true) return false; // kept for cross-site frames only
  const page = parseUrl(topLevelUrl);
  const key = parseUrl(partitionKey.topLevelSite);
  if (!page || !key) return false;
  return page.protocol === key.protocol && siteOf(page.hostname) === siteOf(key.hostname);
}

// The partition key of a top-level page, as the cookie API names it.
export function partitionOf(topLevelUrl) {
  const top = parseUrl(topLevelUrl);
  return top ? { topLevelSite: `${top.protocol}//${siteOf(top.hostname)}` } : null;
}

// A name or value that could change the request's lines, or that would
// reach the host as a JSON escape, cannot be carried; such a cookie is left
// out rather than split into lines or altered. Every other character is
// carried as it is, emoji and the like included: only a surrogate without
// its partner has no UTF-8 form.
const UNCARRIABLE =
  /%0d%0a|[\u0000-\u001F\u007F-\u009F\u2028\u2029"\\<;]|[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/i;

export function isCarriable(cookie) {
  const name = String(cookie.name ?? "");
  const value = String(cookie.value ?? "");
  // A nameless cookie, or one whose name the desktop's cookie file would
  // read as an attribute block, cannot be filed as it is.
  if (!name || name.startsWith("{")) return false;
  return !UNCARRIABLE.test(name) && !UNCARRIABLE.test(value);
}

// The cookies the browser would send with a top-level GET of `url` started
// from `pageUrl` (the page the link is on; null when unknown, which counts as
// cross-site): the URL's own cookies, Secure ones only to a secure URL
// (https:, or localhost and loopback addresses), SameSite=Strict ones only
// from a same-site page, partitioned ones of the link's own top-level site
// (the navigation makes it the top-level page). None for ftp: or any other
// scheme. Longest path first, as in the browser's own header; otherwise in
// the order given.
export function selectCookies(cookies, { url, pageUrl = null, now = Date.now() / 1000 }) {
  const target = parseUrl(url);
  if (!target || !/^https?:$/.test(target.protocol)) return [];
  const host = hostOf(url);
  const path = target.pathname || "/";
  const secure = isSecureUrl(target);
  const sameSite = isSameSite(pageUrl, url);
  const seen = new Set();
  const chosen = [];
  for (const c of cookies) {
    if (c.hostOnly ? host !== String(c.domain).toLowerCase() : !domainMatches(host, c.domain)) continue;
    if (!pathMatches(path, c.path)) continue;
    if (c.secure && !secure) continue;
    if (!c.session && typeof c.expirationDate === "number" && c.expirationDate <= now) continue;
    if (c.sameSite === "strict" && !sameSite) continue;
    if (!partitionMatches(c.partitionKey, url)) continue;
    if (!isCarriable(c)) continue;
    const id = [c.name, String(c.domain).toLowerCase(), c.path, c.partitionKey?.topLevelSite ?? ""].join("\u0000");
    if (seen.has(id)) continue;
    seen.add(id);
    chosen.push(c);
  }
  return chosen
    .map((c, index) => ({ c, index }))
    .sort((a, b) => (b.c.path || "/").length - (a.c.path || "/").length || a.index - b.index)
    .map(({ c }) => c);
}

// The browser's Cookie header: "name=value; name=value".
export function cookieHeader(cookies) {
  return cookies.map((c) => `${c.name}=${c.value}`).join("; ");
}

// A Cookie header the browser sent, as the request may carry it: its
// cookies in the browser's order, less any that could not reach the cookie
// file unchanged (see isCarriable). A piece without "=" is a nameless
// cookie, which cannot be filed either.
export function carriableHeader(header) {
  const out = [];
  for (const piece of String(header ?? "").split(/;\s*/)) {
    const eq = piece.indexOf("=");
    if (eq <= 0) continue;
    const c = { name: piece.slice(0, eq).trim(), value: piece.slice(eq + 1).trim() };
    if (isCarriable(c)) out.push(c);
  }
  return cookieHeader(out);
}
