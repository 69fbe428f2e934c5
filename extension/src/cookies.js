// Which of the browser's cookies go with a link: exactly those the browser
// itself would send to that URL, as its Cookie header. The cookies come
// from the cookie store of the tab the link belongs to (private windows and
// containers have their own), unpartitioned and partitioned ones alike.

import { domainMatches, hostOf, isSameSite, parseUrl } from "./site.js";

// RFC 6265 5.1.4: the request path is the cookie path, or lies below it.
export function pathMatches(requestPath, cookiePath) {
  const cp = cookiePath || "/";
  if (requestPath === cp) return true;
  if (!requestPath.startsWith(cp)) return false;
  return cp.endsWith("/") || requestPath[cp.length] === "/";
}

// The partition a top-level page puts its partitioned cookies in: its
// scheme and site. The browser names it with the registrable domain, so the
// page's host lies at or below the key's host.
export function partitionMatches(partitionKey, topLevelUrl) {
  if (!partitionKey || !partitionKey.topLevelSite) return true; // not partitioned
  if (partitionKey.hasCrossSiteAncestor === true) return false; // kept for cross-site frames only
  const page = parseUrl(topLevelUrl);
  const key = parseUrl(partitionKey.topLevelSite);
  if (!page || !key) return false;
  return page.protocol === key.protocol && domainMatches(page.hostname.toLowerCase(), key.hostname);
}

// A name or value that could change the request's lines, or that would
// reach the host as a JSON escape, cannot be carried; such a cookie is left
// out rather than split into lines or altered.
const UNCARRIABLE = /%0d%0a|[\u0000-\u001F\u007F-\u009F\u2028\u2029"\\<;]|[\uD800-\uDFFF]/i;

export function isCarriable(cookie) {
  const name = String(cookie.name ?? "");
  const value = String(cookie.value ?? "");
  // A nameless cookie, or one whose name the desktop's cookie file would
  // read as an attribute block, cannot be filed as it is.
  if (!name || name.startsWith("{")) return false;
  return !UNCARRIABLE.test(name) && !UNCARRIABLE.test(value);
}

// The cookies the browser would send with a top-level GET of `url` started
// from `pageUrl` (the page the link is on; null when there is none), from
// the tab whose top-level page is `topLevelUrl`. Longest path first, as in
// the browser's own header; otherwise in the order given.
export function selectCookies(cookies, { url, pageUrl = null, topLevelUrl = pageUrl, now = Date.now() / 1000 }) {
  const target = parseUrl(url);
  if (!target || !/^(https?|ftp):$/.test(target.protocol)) return [];
  const host = hostOf(url);
  const path = target.pathname || "/";
  const https = target.protocol === "https:";
  const sameSite = isSameSite(pageUrl, url);
  const seen = new Set();
  const chosen = [];
  for (const c of cookies) {
    if (c.hostOnly ? host !== String(c.domain).toLowerCase() : !domainMatches(host, c.domain)) continue;
    if (!pathMatches(path, c.path)) continue;
    if (c.secure && !https) continue;
    if (!c.session && typeof c.expirationDate === "number" && c.expirationDate <= now) continue;
    if (c.sameSite === "strict" && !sameSite) continue;
    if (!partitionMatches(c.partitionKey, topLevelUrl)) continue;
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
