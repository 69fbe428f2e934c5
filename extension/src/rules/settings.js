// The settings model: what the user (and an organisation) can set, their
// defaults, how stored values are read back sane, and how site rules are
// kept in the browser's synchronised storage. Pure.

import { msg } from "./message-keys.js";
import { DEFAULT_KEYS, parseKeys } from "./modifiers.js";
import { hostOf, matchesSitePattern, siteOf, siteOfInput } from "./site.js";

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

// Each site's rule is an item of its own in the browser's synchronised
// storage, "siteRule.<site>": one item for all of them would pass the
// browser's limit for one item (8 KiB) after a few hundred sites, and every
// save would fail from then on, the catching switch's included.
export const SITE_RULE_PREFIX = "siteRule.";
// The one item earlier versions kept every rule in; read, and removed at
// the next save.
export const OLD_SITE_RULES_ITEM = "siteRules";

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

// The rule of a page's or a download's site: "always", "never" or null.
export function siteRuleOf(rules, url) {
  const host = hostOf(url);
  if (!host || !rules) return null;
  const rule = rules[siteOf(host)];
  return SITE_RULES.includes(rule) ? rule : null;
}

// A site the user typed for a rule ("example.com", "dl.example.com",
// "https://example.com/files", "localhost", an address): { site } with its
// registrable domain, or { error } (a message) where it names no site a
// download can come from (blank, not a host name, or a public suffix such
// as "co.uk" on its own, which no site's rule is looked up under).
export function siteRuleInput(text) {
  const typed = String(text ?? "").trim();
  if (!typed) return { error: msg("siteRuleEmpty") };
  const site = siteOfInput(typed);
  return site ? { site } : { error: msg("siteRuleBad", typed) };
}

// The rules with one added (or changed), or removed where `rule` is "".
export function withSiteRule(rules, site, rule) {
  const out = { ...(rules ?? {}) };
  if (SITE_RULES.includes(rule)) out[site] = rule;
  else delete out[site];
  return out;
}

// The rules in the order the options page lists them: by site.
export function listedSiteRules(rules) {
  return Object.entries(rules ?? {}).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0)).map(([site, rule]) => ({ site, rule }));
}

// What the popup shows of a page's site: its registrable domain, its rule
// ("always", "never", or "" where the filters decide), and what keeps it
// from being changed there: "organisation" where a site the organisation
// never catches covers it, "excluded" where one of the user's sites never
// caught does (the options page changes those); `pattern` is that entry.
// null for a page that is not a web page.
export function siteStateOf(url, settings, managedKeys = []) {
  const host = /^(https?|ftp):/i.test(String(url ?? "")) ? hostOf(url) : "";
  if (!host) return null;
  const site = siteOf(host);
  const rule = siteRuleOf(settings.siteRules, url) ?? "";
  const pattern = (settings.excludedSites ?? []).find((p) => matchesSitePattern(host, p)) ?? null;
  const locked = pattern === null ? null : managedKeys.includes("excludedSites") ? "organisation" : "excluded";
  return { site, rule, locked, pattern };
}

// The user's settings as the stored items hold them: the site rules
// gathered from their items (and an earlier version's single item).
export function settingsFromItems(items = {}) {
  const out = {};
  const rules = {};
  const old = items?.[OLD_SITE_RULES_ITEM];
  if (old && typeof old === "object" && !Array.isArray(old)) Object.assign(rules, old);
  for (const [key, value] of Object.entries(items ?? {})) {
    if (key.startsWith(SITE_RULE_PREFIX)) rules[key.slice(SITE_RULE_PREFIX.length)] = value;
    else if (key !== OLD_SITE_RULES_ITEM) out[key] = value;
  }
  if (Object.keys(rules).length) out.siteRules = rules;
  return out;
}

// What a save writes and removes, from the items stored now to the settings
// wanted: only the items that change, so that a switch saves even where
// the rules could not be (a full storage).
export function itemsToSave(storedItems, wanted) {
  const set = {};
  const remove = [];
  const stored = storedItems ?? {};
  for (const [key, value] of Object.entries(wanted)) {
    if (key === "siteRules") continue;
    if (JSON.stringify(stored[key]) !== JSON.stringify(value)) set[key] = value;
  }
  const rules = wanted.siteRules ?? {};
  for (const [site, rule] of Object.entries(rules))
    if (stored[SITE_RULE_PREFIX + site] !== rule) set[SITE_RULE_PREFIX + site] = rule;
  for (const key of Object.keys(stored))
    if (key.startsWith(SITE_RULE_PREFIX) && !Object.hasOwn(rules, key.slice(SITE_RULE_PREFIX.length))) remove.push(key);
  if (Object.hasOwn(stored, OLD_SITE_RULES_ITEM)) remove.push(OLD_SITE_RULES_ITEM);
  return { set, remove };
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

// `managedKeys`: the names of the settings the organisation set; no key
// held at a click and no switch overrides them.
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

