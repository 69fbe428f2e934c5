// Which downloads the bridge takes from the browser. Pure: the download and
// the settings come in, a verdict with its reason goes out.

import { hostOf, matchesSitePattern, parseUrl } from "./site.js";

export const DEFAULT_FILE_TYPES = Object.freeze([
  "zip", "7z", "rar", "gz", "tar", "iso", "exe", "msi", "dmg", "apk",
  "mp4", "mkv", "avi", "mov", "mp3", "flac", "pdf",
]);

export const DEFAULT_SETTINGS = Object.freeze({
  catching: true, // take downloads from the browser at all
  fileTypes: DEFAULT_FILE_TYPES, // file name extensions, lower case, no dot
  minSizeMiB: 1, // smaller downloads stay with the browser, where the size is known
  excludedSites: Object.freeze([]), // host patterns never caught
  privateWindows: false, // catch downloads of private windows too
  program: "queue", // "queue" (the queue manager) or "main" (the main program)
});

// Settings as stored, made whole and sane: unknown keys dropped, missing or
// malformed ones back to their defaults.
export function normaliseSettings(stored = {}) {
  const s = { ...DEFAULT_SETTINGS };
  if (typeof stored.catching === "boolean") s.catching = stored.catching;
  if (typeof stored.privateWindows === "boolean") s.privateWindows = stored.privateWindows;
  if (stored.program === "queue" || stored.program === "main") s.program = stored.program;
  if (Number.isFinite(stored.minSizeMiB) && stored.minSizeMiB >= 0) s.minSizeMiB = stored.minSizeMiB;
  if (Array.isArray(stored.fileTypes)) s.fileTypes = parseFileTypes(stored.fileTypes.join(" "));
  if (Array.isArray(stored.excludedSites)) s.excludedSites = parseSites(stored.excludedSites.join("\n"));
  return s;
}

// "zip, .7Z  pdf" -> ["zip", "7z", "pdf"]
export function parseFileTypes(text) {
  const out = [];
  for (const t of String(text).split(/[\s,;]+/)) {
    const type = t.trim().replace(/^\*?\.+/, "").toLowerCase();
    if (type && /^[a-z0-9_-]+$/.test(type) && !out.includes(type)) out.push(type);
  }
  return out;
}

export function parseSites(text) {
  const out = [];
  for (const line of String(text).split(/[\s,]+/)) {
    const p = line.trim().toLowerCase();
    if (p && !out.includes(p)) out.push(p);
  }
  return out;
}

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
  const u = parseUrl(item.finalUrl || item.url);
  const byPath = u ? extensionOf(decodeURIComponentSafe(u.pathname)) : "";
  if (byPath) return byPath;
  return TYPES_BY_MIME[String(item.mime || "").split(";")[0].trim().toLowerCase()] ?? "";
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
const FETCHABLE = new Set(["http:", "https:", "ftp:"]);

// The size where the browser knows it: -1 or 0 mean unknown.
export function knownSize(item) {
  for (const n of [item.totalBytes, item.fileSize]) if (Number.isFinite(n) && n > 0) return n;
  return null;
}

// context: { ownId (this extension's ID), postedUrls (Set of addresses the
// browser fetched with a form POST) }.
// Returns { caught: boolean, reason: string, reportable: boolean }:
// `reportable` marks the reasons worth showing in the list of recent
// hand-overs (a download the user may have expected the bridge to take).
export function catchVerdict(item, settings, context = {}) {
  const no = (reason, reportable = false) => ({ caught: false, reason, reportable });
  if (context.ownId && item.byExtensionId === context.ownId) return no("started again by the bridge");
  if (!settings.catching) return no("catching is off");
  const urls = [item.url, item.finalUrl].filter(Boolean);
  for (const url of urls) {
    const scheme = (parseUrl(url)?.protocol ?? String(url).split(":")[0] + ":").toLowerCase();
    if (NOT_REFETCHABLE.has(scheme)) return no(`a ${scheme} address cannot be fetched again`, true);
    if (!FETCHABLE.has(scheme)) return no(`${scheme} addresses are not handed over`);
  }
  if (item.incognito && !settings.privateWindows) return no("a private window's download", true);
  if (context.postedUrls && urls.some((u) => context.postedUrls.has(u)))
    return no("the answer to a form POST cannot be fetched again", true);
  for (const url of [...urls, item.referrer].filter(Boolean)) {
    const host = hostOf(url);
    const pattern = settings.excludedSites.find((p) => matchesSitePattern(host, p));
    if (pattern) return no(`${host} is a site never caught (${pattern})`, true);
  }
  const type = fileTypeOf(item);
  if (!settings.fileTypes.includes(type)) return no(type ? `.${type} is not a caught file type` : "no known file type");
  const size = knownSize(item);
  if (size !== null && size < settings.minSizeMiB * 1024 * 1024)
    return no(`${size} bytes is below the minimum of ${settings.minSizeMiB} MiB`);
  return { caught: true, reason: "", reportable: true };
}
