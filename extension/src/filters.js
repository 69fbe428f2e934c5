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
  if (stored.siteRules !== undefined) s.siteRules = normaliseSiteRules(stored.siteRules);
  if (stored.keys && typeof stored.keys === "object") {
    const keys = { ...DEFAULT_KEYS };
    for (const which of ["bypass", "force"]) {
      if (!Object.hasOwn(stored.keys, which)) continue;
      const parsed = parseKeys(stored.keys[which]);
      if (parsed !== null) keys[which] = parsed;
    }
    s.keys = keys;
  }
  return s;
}

// The settings an organisation may set (storage.managed): each takes the
// place of the user's value. Returns the settings and the names of those
// that are managed; a managed value that is malformed is ignored.
export const MANAGEABLE = Object.freeze(["catching", "fileTypes", "minSizeMiB", "excludedSites", "privateWindows", "program"]);

export function applyManaged(stored = {}, managed = {}) {
  const user = normaliseSettings(stored);
  const given = {};
  for (const key of MANAGEABLE) if (managed && Object.hasOwn(managed, key)) given[key] = managed[key];
  // A managed value counts only where it survives normalising unchanged in kind.
  const checked = normaliseSettings(given);
  const managedKeys = Object.keys(given).filter((key) => {
    const v = given[key];
    switch (key) {
      case "catching":
      case "privateWindows":
        return typeof v === "boolean";
      case "program":
        return v === "queue" || v === "main";
      case "minSizeMiB":
        return Number.isFinite(v) && v >= 0;
      default:
        return Array.isArray(v) && v.every((x) => typeof x === "string");
    }
  });
  const settings = { ...user };
  for (const key of managedKeys) settings[key] = checked[key];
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
