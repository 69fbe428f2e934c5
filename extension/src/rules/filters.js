// Which downloads the bridge takes from the browser. Pure: the download and
// the settings come in, a verdict with its reason goes out.

import { msg } from "./message-keys.js";
import { siteRuleOf } from "./settings.js";
import { hostOf, matchesSitePattern, parseUrl, siteOf } from "./site.js";

// Types by MIME type, for a download whose name and address carry none.
const TYPES_BY_MIME = Object.freeze({
  "application/zip": "zip", "application/x-zip-compressed": "zip", "application/x-7z-compressed": "7z",
  "application/vnd.rar": "rar", "application/x-rar-compressed": "rar", "application/gzip": "gz",
  "application/x-gzip": "gz", "application/x-tar": "tar", "application/x-iso9660-image": "iso",
  "application/x-msdownload": "exe", "application/vnd.microsoft.portable-executable": "exe",
  "application/x-msi": "msi", "application/x-apple-diskimage": "dmg",
  "application/vnd.android.package-archive": "apk", "video/mp4": "mp4", "video/x-matroska": "mkv",
  "video/x-msvideo": "avi", "video/quicktime": "mov", "audio/mpeg": "mp3", "audio/flac": "flac",
  "application/pdf": "pdf",
});

function extensionOf(name) {
  const base = String(name || "").split(/[\\/]/).pop();
  const dot = base.lastIndexOf(".");
  return dot > 0 ? base.slice(dot + 1).toLowerCase() : "";
}

// The download's type: its file name's extension, else its address's, else
// the one its MIME type stands for.
export function fileTypeOf(item) {
  const byName = extensionOf(item.filename);
  if (byName) return byName;
  const byPath = urlFileType(item.finalUrl || item.url);
  if (byPath) return byPath;
  return TYPES_BY_MIME[String(item.mime || "").split(";")[0].trim().toLowerCase()] ?? "";
}

// An address's file type: the extension of its path's last segment, lower
// case, or "" when it has none.
export function urlFileType(url) {
  const u = parseUrl(url);
  return u ? extensionOf(decodeURIComponentSafe(u.pathname)) : "";
}

function decodeURIComponentSafe(s) {
  try {
    return decodeURIComponent(s);
  } catch {
    return s;
  }
}

// Schemes whose downloads a second fetch of the address cannot reproduce.
const NOT_REFETCHABLE = new Set(["blob:", "data:", "file:", "filesystem:"]);
// The schemes handed to Tarnwick: web addresses.
export const FETCHABLE = new Set(["http:", "https:", "ftp:"]);

// The size where the browser knows it: -1 or 0 mean unknown.
export function knownSize(item) {
  for (const n of [item.totalBytes, item.fileSize]) if (Number.isFinite(n) && n > 0) return n;
  return null;
}

// context: { ownId (this extension's ID), postedUrls (Set of addresses the
// browser fetched with a form POST), force (the user held the keys that
// send it to Tarnwick: the filters and rules the user set do not apply,
// what the organisation set still does: its switch, sites, file types and
// minimum size), managedKeys (the settings the
// organisation set), pageUrl (the address of the tab the download came
// from, where the browser names it: a link without referrer is decided by
// its page's site too) }.
// Returns { caught: boolean, reason: message (messages.js), reportable: boolean }:
// `reportable` marks the reasons worth showing in the list of recent
// hand-overs (a download the user may have expected the bridge to take).
export function catchVerdict(item, settings, context = {}) {
  const no = (reason, reportable = false) => ({ caught: false, reason, reportable });
  if (context.ownId && item.byExtensionId === context.ownId) return no(msg("reasonStartedAgain"));
  const managed = new Set(context.managedKeys ?? []);
  const force = Boolean(context.force);
  if (!settings.catching && (!force || managed.has("catching"))) return no(msg("reasonCatchingOff"));
  const urls = [item.url, item.finalUrl].filter(Boolean);
  for (const url of urls) {
    const scheme = (parseUrl(url)?.protocol ?? String(url).split(":")[0] + ":").toLowerCase();
    if (NOT_REFETCHABLE.has(scheme)) return no(msg("reasonNotRefetchable", scheme), true);
    if (!FETCHABLE.has(scheme)) return no(msg("reasonScheme", scheme));
  }
  if (item.incognito && !settings.privateWindows) return no(msg("reasonPrivate"), true);
  if (context.postedUrls && urls.some((u) => context.postedUrls.has(u))) return no(msg("reasonPost"), true);
  // The download's own addresses, the page that linked to it, and the tab it
  // came from (a link without referrer names no page).
  const around = [...urls, item.referrer, context.pageUrl].filter(Boolean);
  if (!force || managed.has("excludedSites")) {
    for (const url of around) {
      const host = hostOf(url);
      const pattern = settings.excludedSites.find((p) => matchesSitePattern(host, p));
      if (pattern) return no(msg("reasonExcluded", host, pattern), true);
    }
  }
  // What the organisation set of types and sizes holds before anything of
  // the user's: the force keys and a site's "always" rule included.
  const type = fileTypeOf(item);
  const size = knownSize(item);
  const typeRefused = () => no(type ? msg("reasonType", type) : msg("reasonNoType"));
  const sizeRefused = () => size !== null && size < settings.minSizeMiB * 1024 * 1024;
  if (managed.has("fileTypes") && !settings.fileTypes.includes(type)) return typeRefused();
  if (managed.has("minSizeMiB") && sizeRefused()) return no(msg("reasonSize", size, settings.minSizeMiB));
  if (force) return { caught: true, reason: null, reportable: true };
  // A site's own rule: "never" keeps its downloads (and those it links to)
  // with the browser; "always" takes them whatever their type and size.
  const rules = around.map((u) => [u, siteRuleOf(settings.siteRules, u)]);
  const never = rules.find(([, rule]) => rule === "never");
  if (never) return no(msg("reasonSiteNever", siteOf(hostOf(never[0]))), true);
  if (rules.some(([, rule]) => rule === "always")) return { caught: true, reason: null, reportable: true };
  if (!settings.fileTypes.includes(type)) return typeRefused();
  if (sizeRefused()) return no(msg("reasonSize", size, settings.minSizeMiB));
  return { caught: true, reason: null, reportable: true };
}
