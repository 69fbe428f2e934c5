// Which downloads the bridge takes from the browser. Pure: the download and
// the settings come in, a verdict with its reason goes out.

import { msg } from "./messages.js";
import { DEFAULT_KEYS, parseKeys } from "./modifiers.js";
import { hostOf, matchesSitePattern, parseUrl, siteOf } from "./site.js";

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
  siteRules: Object.freeze({}), // registrable domain -> "always" or "never"; others as the filters say
  keys: DEFAULT_KEYS, // keys held at a click: "bypass" leaves the download to the browser, "force" hands it over
});

export const SITE_RULES = Object.freeze(["always", "never"]);

// The rules kept: registrable domains in lower case, each "always" or
// "never"; anything else goes.
export function normaliseSiteRules(rules) {
  const out = {};
  if (!rules || typeof rules !== "object" || Array.isArray(rules)) return out;
  for (const [site, rule] of Object.entries(rules)) {
    const s = siteOf(String(site).trim());
    if (s && SITE_RULES.includes(rule)) out[s] = rule;
  }
  return out;
}

// Rules as the options page shows them: "example.com never", one a line.
export function formatSiteRules(rules) {
  return Object.entries(rules ?? {}).map(([site, rule]) => `${site} ${rule}`).join("\n");
}

export function parseSiteRules(text) {
  const rules = {};
  for (const line of String(text ?? "").split("\n")) {
    const [site, rule] = line.trim().split(/\s+/);
    if (site && rule) rules[site] = rule.toLowerCase();
  }
  return normaliseSiteRules(rules);
}

// The rule of a page's or a download's site: "always", "never" or null.
export function siteRuleOf(rules, url) {
  const host = hostOf(url);
  if (!host || !rules) return null;
  const rule = rules[siteOf(host)];
  return SITE_RULES.includes(rule) ? rule : null;
}

function isStringList(v) {
  return Array.isArray(v) && v.every((x) => typeof x === "string");
}

function readKeys(stored) {
  const keys = { ...DEFAULT_KEYS };
  for (const which of ["bypass", "force"]) {
    if (!Object.hasOwn(stored, which)) continue;
    const parsed = parseKeys(stored[which]);
    if (parsed !== null) keys[which] = parsed;
  }
  return keys;
}

// How each setting is read from what is stored (by the user or by an
// organisation): its sane value, or undefined for a missing or malformed one.
const SETTING_READERS = Object.freeze({
  catching: (v) => (typeof v === "boolean" ? v : undefined),
  privateWindows: (v) => (typeof v === "boolean" ? v : undefined),
  program: (v) => (v === "queue" || v === "main" ? v : undefined),
  minSizeMiB: (v) => (Number.isFinite(v) && v >= 0 ? v : undefined),
  fileTypes: (v) => (isStringList(v) ? parseFileTypes(v.join(" ")) : undefined),
  excludedSites: (v) => (isStringList(v) ? parseSites(v.join("\n")) : undefined),
  siteRules: (v) => (v === undefined ? undefined : normaliseSiteRules(v)),
  keys: (v) => (v && typeof v === "object" ? readKeys(v) : undefined),
});

// Settings as stored, made whole and sane: unknown keys dropped, missing or
// malformed ones back to their defaults.
export function normaliseSettings(stored = {}) {
  const s = { ...DEFAULT_SETTINGS };
  for (const [key, read] of Object.entries(SETTING_READERS)) {
    const value = read(stored?.[key]);
    if (value !== undefined) s[key] = value;
  }
  return s;
}

// The settings an organisation may set (storage.managed): each takes the
// place of the user's value. Returns the settings and the names of those
// that are managed; a managed value that is malformed is ignored.
export const MANAGEABLE = Object.freeze(["catching", "fileTypes", "minSizeMiB", "excludedSites", "privateWindows", "program"]);

export function applyManaged(stored = {}, managed = {}) {
  const settings = normaliseSettings(stored);
  const managedKeys = [];
  for (const key of MANAGEABLE) {
    if (!managed || !Object.hasOwn(managed, key)) continue;
    const value = SETTING_READERS[key](managed[key]);
    if (value === undefined) continue;
    settings[key] = value;
    managedKeys.push(key);
  }
  return { settings, managedKeys };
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
// send it to Tarnwick: the filters and rules the user set do not apply) }.
// Returns { caught: boolean, reason: message (messages.js), reportable: boolean }:
// `reportable` marks the reasons worth showing in the list of recent
// hand-overs (a download the user may have expected the bridge to take).
export function catchVerdict(item, settings, context = {}) {
  const no = (reason, reportable = false) => ({ caught: false, reason, reportable });
  if (context.ownId && item.byExtensionId === context.ownId) return no(msg("reasonStartedAgain"));
  if (!settings.catching && !context.force) return no(msg("reasonCatchingOff"));
  const urls = [item.url, item.finalUrl].filter(Boolean);
  for (const url of urls) {
    const scheme = (parseUrl(url)?.protocol ?? String(url).split(":")[0] + ":").toLowerCase();
    if (NOT_REFETCHABLE.has(scheme)) return no(msg("reasonNotRefetchable", scheme), true);
    if (!FETCHABLE.has(scheme)) return no(msg("reasonScheme", scheme));
  }
  if (item.incognito && !settings.privateWindows) return no(msg("reasonPrivate"), true);
  if (context.postedUrls && urls.some((u) => context.postedUrls.has(u))) return no(msg("reasonPost"), true);
  if (context.force) return { caught: true, reason: null, reportable: true };
  for (const url of [...urls, item.referrer].filter(Boolean)) {
    const host = hostOf(url);
    const pattern = settings.excludedSites.find((p) => matchesSitePattern(host, p));
    if (pattern) return no(msg("reasonExcluded", host, pattern), true);
  }
  // A site's own rule: "never" keeps its downloads (and those it links to)
  // with the browser; "always" takes them whatever their type and size.
  const rules = [...urls, item.referrer].filter(Boolean).map((u) => [u, siteRuleOf(settings.siteRules, u)]);
  const never = rules.find(([, rule]) => rule === "never");
  if (never) return no(msg("reasonSiteNever", siteOf(hostOf(never[0]))), true);
  if (rules.some(([, rule]) => rule === "always")) return { caught: true, reason: null, reportable: true };
  const type = fileTypeOf(item);
  if (!settings.fileTypes.includes(type)) return no(type ? msg("reasonType", type) : msg("reasonNoType"));
  const size = knownSize(item);
  if (size !== null && size < settings.minSizeMiB * 1024 * 1024)
    return no(msg("reasonSize", size, settings.minSizeMiB));
  return { caught: true, reason: null, reportable: true };
}
