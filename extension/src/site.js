// Hosts and sites, without a public-suffix list: what the bridge needs to
// tell which cookies the browser would send and which sites the user
// excluded.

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

// Second-level labels under which country domains register names
// (example.co.uk, example.com.au). A site is one label more than these.
const SECOND_LEVEL = new Set(["co", "com", "net", "org", "gov", "ac", "edu", "ne", "or", "go", "gob", "nic", "mil"]);

// The registrable part of a host, as near as a rule without the public
// suffix list gets: the last two labels, or three under a country code's
// common second level; an address or a one-label host is its own site.
export function siteOf(host) {
  host = String(host || "").toLowerCase().replace(/\.$/, "");
  if (!host || isIpAddress(host)) return host;
  const labels = host.split(".");
  if (labels.length <= 2) return host;
  const last = labels[labels.length - 1];
  const second = labels[labels.length - 2];
  const take = last.length === 2 && SECOND_LEVEL.has(second) ? 3 : 2;
  return labels.slice(-take).join(".");
}

// Same-site as browsers decide it for SameSite cookies: the same scheme and
// the same registrable domain. An unknown page (a typed address, a request
// with no referrer) counts as same-site, as it does in the browser.
export function isSameSite(pageUrl, url) {
  if (!pageUrl) return true;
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
