import assert from "node:assert/strict";
import { test } from "node:test";

import {
  applyManaged,
  DEFAULT_FILE_TYPES,
  DEFAULT_SETTINGS,
  itemsToSave,
  listedSiteRules,
  normaliseSettings,
  normaliseSiteRules,
  OLD_SITE_RULES_ITEM,
  parseFileTypes,
  parseSites,
  settingsFromItems,
  SITE_RULE_PREFIX,
  siteRuleInput,
  siteStateOf,
  withSiteRule,
} from "../src/rules/settings.js";
import { inEnglish } from "./locales.mjs";

test("the defaults", () => {
  assert.deepEqual([...DEFAULT_FILE_TYPES], [
    "zip", "7z", "rar", "gz", "tar", "iso", "exe", "msi", "dmg", "apk", "mp4", "mkv", "avi", "mov", "mp3", "flac", "pdf",
  ]);
  assert.equal(DEFAULT_SETTINGS.catching, true);
  assert.equal(DEFAULT_SETTINGS.minSizeMiB, 1);
  assert.equal(DEFAULT_SETTINGS.privateWindows, false);
  assert.equal(DEFAULT_SETTINGS.program, "queue");
  assert.deepEqual([...DEFAULT_SETTINGS.excludedSites], []);
});

test("settings as stored are made whole and sane", () => {
  const rows = [
    [{}, DEFAULT_SETTINGS],
    [{ catching: "yes", minSizeMiB: -1, program: "other", fileTypes: "zip" }, DEFAULT_SETTINGS],
    [
      { catching: false, minSizeMiB: 0.5, program: "main", fileTypes: [".ZIP", "pdf", "pdf"], excludedSites: [" A.com ", ""] },
      { ...DEFAULT_SETTINGS, catching: false, minSizeMiB: 0.5, program: "main", fileTypes: ["zip", "pdf"], excludedSites: ["a.com"] },
    ],
    [{ privateWindows: true, unknown: 1 }, { ...DEFAULT_SETTINGS, privateWindows: true }],
  ];
  for (const [stored, expected] of rows) {
    const s = normaliseSettings(stored);
    assert.deepEqual({ ...s, fileTypes: [...s.fileTypes], excludedSites: [...s.excludedSites] },
      { ...expected, fileTypes: [...expected.fileTypes], excludedSites: [...expected.excludedSites] }, JSON.stringify(stored));
  }
  assert.deepEqual(parseFileTypes("zip, .7Z  *.pdf;mp4 bad/type zip"), ["zip", "7z", "pdf", "mp4"]);
  assert.deepEqual(parseSites("example.com\n *.ads.test , ,Example.com"), ["example.com", "*.ads.test"]);
});

test("a value the organisation set takes the user's place; a malformed one is ignored", () => {
  const user = { catching: true, excludedSites: ["mine.example"], minSizeMiB: 5, program: "main" };
  // managed values -> the settings in force (the keys looked at) and the managed keys
  const rows = [
    [{}, { excludedSites: ["mine.example"], minSizeMiB: 5, program: "main" }, []],
    [{ excludedSites: ["corp.example"] }, { excludedSites: ["corp.example"] }, ["excludedSites"]],
    [{ excludedSites: [] }, { excludedSites: [] }, ["excludedSites"]],
    [{ catching: false, program: "queue" }, { catching: false, program: "queue" }, ["catching", "program"]],
    [{ minSizeMiB: 0 }, { minSizeMiB: 0 }, ["minSizeMiB"]],
    [{ fileTypes: ["ISO", ".7z"] }, { fileTypes: ["iso", "7z"] }, ["fileTypes"]],
    // Malformed: the user's value stays.
    [{ catching: "no" }, { catching: true }, []],
    [{ program: "elsewhere" }, { program: "main" }, []],
    [{ minSizeMiB: -1 }, { minSizeMiB: 5 }, []],
    [{ excludedSites: "corp.example" }, { excludedSites: ["mine.example"] }, []],
    [{ excludedSites: [1, 2] }, { excludedSites: ["mine.example"] }, []],
    [{ unknownKey: 1 }, {}, []],
  ];
  for (const [managed, expected, keys] of rows) {
    const { settings, managedKeys } = applyManaged(user, managed);
    for (const [k, v] of Object.entries(expected)) assert.deepEqual(settings[k], v, `${JSON.stringify(managed)} ${k}`);
    assert.deepEqual(managedKeys.sort(), keys.sort(), JSON.stringify(managed));
    assert.equal("unknownKey" in settings, false);
  }
  assert.deepEqual(applyManaged(undefined, undefined).managedKeys, []);
});

test("the keys kept in the settings", () => {
  assert.deepEqual({ ...normaliseSettings({}).keys }, { bypass: "alt", force: "alt+shift" });
  assert.deepEqual(normaliseSettings({ keys: { bypass: "off", force: "Ctrl+Alt" } }).keys, { bypass: "off", force: "ctrl+alt" });
  assert.deepEqual(normaliseSettings({ keys: { bypass: "hyper" } }).keys, { bypass: "alt", force: "alt+shift" });
});

test("site rules as the options page adds, lists and removes them", () => {
  // [what the user typed, the site the rule is kept under, or the message that says why none]
  const rows = [
    ["example.com", "example.com"],
    ["  Files.Example.ORG ", "example.org"],
    ["https://dl.example.co.uk/files/a.zip?x=1", "example.co.uk"],
    ["*.example.net", "example.net"],
    ["localhost", "localhost"],
    ["10.0.0.7", "10.0.0.7"],
    ["", 'Enter a site, such as example.com.'],
    ["   ", 'Enter a site, such as example.com.'],
    ["not a site", '"not a site" names no site a download can come from: enter a name such as example.com.'],
    ["co.uk", '"co.uk" names no site a download can come from: enter a name such as example.com.'],
    ["com", '"com" names no site a download can come from: enter a name such as example.com.'],
    ["http://", '"http://" names no site a download can come from: enter a name such as example.com.'],
  ];
  for (const [typed, expected] of rows) {
    const { site, error } = siteRuleInput(typed);
    assert.equal(site ?? inEnglish(error), expected, JSON.stringify(typed));
  }
  // Added, changed, removed; listed by site; the stored rules read back the same.
  let rules = withSiteRule({}, "example.org", "always");
  rules = withSiteRule(rules, "example.com", "never");
  rules = withSiteRule(rules, "example.org", "never");
  assert.deepEqual(listedSiteRules(rules), [{ site: "example.com", rule: "never" }, { site: "example.org", rule: "never" }]);
  assert.deepEqual(withSiteRule(rules, "example.com", ""), { "example.org": "never" });
  assert.deepEqual(withSiteRule(rules, "example.net", "sometimes"), rules, "no rule but always and never");
  assert.deepEqual(normaliseSiteRules(rules), rules);
  assert.deepEqual(listedSiteRules(undefined), []);
});

test("a page's site as the popup shows it: its rule, and what keeps it from being changed there", () => {
  const settings = normaliseSettings({
    siteRules: { "example.com": "always", "files.example": "never" },
    excludedSites: ["intranet.example", "*.private.example"],
  });
  // [page, the organisation set excludedSites, the state shown]
  const rows = [
    ["https://www.example.com/a", false, { site: "example.com", rule: "always", locked: null, pattern: null }],
    ["https://dl.files.example/x.zip", false, { site: "files.example", rule: "never", locked: null, pattern: null }],
    ["https://other.example.org/", false, { site: "example.org", rule: "", locked: null, pattern: null }],
    ["https://wiki.intranet.example/", false, { site: "intranet.example", rule: "", locked: "excluded", pattern: "intranet.example" }],
    ["https://a.private.example/", true, { site: "private.example", rule: "", locked: "organisation", pattern: "*.private.example" }],
    ["ftp://files.example/pub/", false, { site: "files.example", rule: "never", locked: null, pattern: null }],
    ["chrome://extensions/", false, null],
    ["about:blank", false, null],
    [undefined, false, null],
  ];
  for (const [url, managed, expected] of rows)
    assert.deepEqual(siteStateOf(url, settings, managed ? ["excludedSites"] : []), expected, String(url));
});

test("each site rule is an item of its own, so that no item grows past the browser's limit", () => {
  // An earlier version's single item is read, and removed at the next save.
  const stored = { catching: true, [OLD_SITE_RULES_ITEM]: { "old.example": "never" }, [`${SITE_RULE_PREFIX}a.example`]: "always" };
  const read = settingsFromItems(stored);
  assert.deepEqual(read, { catching: true, siteRules: { "old.example": "never", "a.example": "always" } });
  const wanted = normaliseSettings({ ...read, catching: false, siteRules: { "a.example": "never", "b.example": "always" } });
  const { set, remove } = itemsToSave(stored, wanted);
  assert.deepEqual(set.catching, false);
  assert.equal(set[`${SITE_RULE_PREFIX}a.example`], "never");
  assert.equal(set[`${SITE_RULE_PREFIX}b.example`], "always");
  assert.equal(SITE_RULE_PREFIX + "old.example" in set, false);
  assert.deepEqual(remove.sort(), [OLD_SITE_RULES_ITEM].sort());
  assert.equal("siteRules" in set, false, "no item holds every rule");
  // Only what changed is written: the switch alone, however many rules there are.
  const many = {};
  for (let i = 0; i < 2000; i += 1) many[`site${i}.example`] = "never";
  const items = itemsToSave({}, normaliseSettings({ siteRules: many })).set;
  assert.equal(Object.keys(items).filter((k) => k.startsWith(SITE_RULE_PREFIX)).length, 2000);
  const now = normaliseSettings({ ...settingsFromItems(items), catching: false });
  assert.deepEqual(itemsToSave(items, now), { set: { catching: false }, remove: [] });
  for (const value of Object.values(itemsToSave({}, normaliseSettings({ siteRules: many })).set))
    assert.ok(JSON.stringify(value).length < 8192);
  // A rule removed removes its item.
  const fewer = normaliseSettings({ ...settingsFromItems(items), siteRules: { "site1.example": "never" } });
  assert.equal(itemsToSave(items, fewer).remove.length, 1999);
});
