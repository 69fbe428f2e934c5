// Hosts and sites: what the bridge needs to tell which cookies the browser
// would send and which sites the user excluded. Registrable domains come
// from the Public Suffix List (tldts), private suffixes included, as the
// browsers use it for same-site decisions.
import { getDomain, parse } from "./vendor/tldts.js";

export function parseUrl(url) {
  try {
    return new URL(url);
  } catch {
    return null;
  }
}

export function hostOf(url) {
  const u = parseUrl(url);
  return u ? u.hostname.toLowerCase() : "";
}

function isIpAddress(host) {
  return /^\d+\.\d+\.\d+\.\d+$/.test(host) || host.startsWith("[");
}

// The registrable domain of a host (example.co.uk for dl.example.co.uk); an
// address, a one-label host or a host that is itself a public suffix is its
// own site.
export function siteOf(host) {
  host = String(host || "").toLowerCase().replace(/\.$/, "");
  if (!host || isIpAddress(host)) return host;
  return getDomain(host, { allowPrivateDomains: true, validateHostname: false }) || host;
}

// The site a person names by typing it: a host name, an address or a whole
// URL ("https://dl.example.com/a.zip" is example.com). null where it names
// none: not a host name, or a public suffix on its own ("com", "co.uk",
// "github.io"), under which no site's rule is ever looked up. A name of one
// label that is no public suffix (an intranet's "fileserver", "localhost")
// is its own site, as siteOf has it.
export function siteOfInput(text) {
  const typed = String(text ?? "").trim().toLowerCase().replace(/^\*\./, "");
  if (!typed || /\s/.test(typed)) return null;
  const host = hostOf(typed.includes("://") ? typed : `http://${typed}`).replace(/\.$/, "");
  if (isIpAddress(host)) return /^(\[[0-9a-f:.]+\]|[0-9.]+)$/.test(host) ? host : null;
  if (!host.split(".").every((label) => /^[a-z0-9_]([a-z0-9_-]*[a-z0-9_])?$/.test(label))) return null;
  const parsed = parse(host, { allowPrivateDomains: true });
  if (parsed.domain) return parsed.domain;
  return !host.includes(".") && !parsed.isIcann && !parsed.isPrivate ? host : null;
}

// Hosts whose plain http: pages the browsers treat as secure: localhost and
// its subdomains, and the loopback addresses. Secure cookies go to them.
export function isLoopbackHost(host) {
  host = String(host || "").toLowerCase().replace(/\.$/, "");
  return host === "localhost" || host.endsWith(".localhost") || /^127\.\d+\.\d+\.\d+$/.test(host) || host === "[::1]";
}

// Whether a request to this URL may carry Secure cookies.
export function isSecureUrl(url) {
  const u = typeof url === "string" ? parseUrl(url) : url;
  if (!u) return false;
  return u.protocol === "https:" || u.protocol === "wss:" || (u.protocol === "http:" && isLoopbackHost(u.hostname));
}

// Same-site as browsers decide it for SameSite cookies: the same scheme and
// the same registrable domain. With no page known (a link whose page sent
// no referrer) nothing vouches for the request: it counts as cross-site.
export function isSameSite(pageUrl, url) {
  if (!pageUrl) return false;
  const a = parseUrl(pageUrl);
  const b = parseUrl(url);
  if (!a || !b) return false;
  const secure = (u) => u.protocol === "https:" || u.protocol === "wss:";
  if (secure(a) !== secure(b)) return false;
  return siteOf(a.hostname) === siteOf(b.hostname);
}

// Cookie domain matching (RFC 6265 5.1.3): the host itself, or a host that
// ends with "." and the domain, unless the host is an IP address.
export function domainMatches(host, domain) {
  host = host.toLowerCase();
  domain = String(domain || "").toLowerCase().replace(/^\./, "");
  if (host === domain) return true;
  return !isIpAddress(host) && host.endsWith("." + domain);
}

// A site the user listed as never caught: "example.com" (and every host
// below it), "*.example.com" (the same), or an exact address such as
// "10.0.0.1". Blank patterns are ignored.
export function matchesSitePattern(host, pattern) {
  const p = String(pattern || "").trim().toLowerCase().replace(/^\*\./, "").replace(/^\.+/, "");
  if (!p || !host) return false;
  return host === p || host.endsWith("." + p);
}
