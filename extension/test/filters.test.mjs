import assert from "node:assert/strict";
import { test } from "node:test";

import { inEnglish } from "./locales.mjs";

import { catchVerdict, fileTypeOf, knownSize } from "../src/rules/filters.js";
import { normaliseSettings, siteRuleOf } from "../src/rules/settings.js";

const MiB = 1024 * 1024;
const item = (fields = {}) => ({
  id: 1,
  url: "https://dl.example.com/file.zip",
  finalUrl: "https://dl.example.com/file.zip",
  referrer: "https://www.example.com/",
  filename: "",
  mime: "application/zip",
  totalBytes: 2 * MiB,
  incognito: false,
  ...fields,
});

test("which downloads are caught, and why the others are not", () => {
  const s = normaliseSettings({});
  const ctx = { ownId: "our-id", postedUrls: new Set(["https://forms.example.com/export"]) };
  const rows = [
    ["a plain zip", item(), s, true, ""],
    ["our own restart", item({ byExtensionId: "our-id" }), s, false, "started again by the bridge"],
    ["another extension's download", item({ byExtensionId: "other" }), s, true, ""],
    ["catching off", item(), { ...s, catching: false }, false, "catching is off"],
    ["blob:", item({ url: "blob:https://e.com/1", finalUrl: "blob:https://e.com/1" }), s, false, "blob:"],
    ["data:", item({ url: "data:application/zip;base64,UEs=", finalUrl: "" }), s, false, "data:"],
    ["file:", item({ url: "file:///c:/a.zip", finalUrl: "file:///c:/a.zip" }), s, false, "file:"],
    ["filesystem:", item({ url: "filesystem:https://e.com/t/a.zip" }), s, false, "filesystem:"],
    ["javascript:", item({ url: "javascript:void(0)", finalUrl: "" }), s, false, "not handed over"],
    ["ftp", item({ url: "ftp://ftp.example.com/a.zip", finalUrl: "" }), s, true, ""],
    ["a redirect to a zip", item({ url: "https://e.com/get?id=3", finalUrl: "https://cdn.e.com/a.zip", mime: "" }), s, true, ""],
    ["private window", item({ incognito: true }), s, false, "private window"],
    ["private window allowed", item({ incognito: true }), { ...s, privateWindows: true }, true, ""],
    ["form POST", item({ url: "https://forms.example.com/export", finalUrl: "" }), s, false, "form POST"],
    ["excluded site", item(), { ...s, excludedSites: ["example.com"] }, false, "never caught"],
    ["excluded by wildcard", item(), { ...s, excludedSites: ["*.example.com"] }, false, "never caught"],
    ["excluded referrer", item({ referrer: "https://ads.test/" }), { ...s, excludedSites: ["ads.test"] }, false, "never caught"],
    ["not excluded: suffix of a label", item(), { ...s, excludedSites: ["ample.com"] }, true, ""],
    ["type from the file name", item({ filename: "C:\\Users\\me\\Downloads\\setup.EXE", mime: "" }), s, true, ""],
    ["type not caught", item({ filename: "/home/me/notes.txt", url: "https://e.com/notes.txt", finalUrl: "" }), s, false, ".txt"],
    ["type from the MIME type", item({ url: "https://e.com/get", finalUrl: "", mime: "application/pdf" }), s, true, ""],
    ["no type at all", item({ url: "https://e.com/get", finalUrl: "", mime: "text/html" }), s, false, "no known file type"],
    ["below the minimum", item({ totalBytes: MiB - 1 }), s, false, "below the minimum"],
    ["exactly the minimum", item({ totalBytes: MiB }), s, true, ""],
    ["size unknown (-1)", item({ totalBytes: -1 }), s, true, ""],
    ["size unknown (0)", item({ totalBytes: 0 }), s, true, ""],
    ["size from fileSize", item({ totalBytes: -1, fileSize: 10 }), s, false, "below the minimum"],
    ["minimum 0", item({ totalBytes: 1 }), { ...s, minSizeMiB: 0 }, true, ""],
  ];
  for (const [name, download, settings, caught, reason] of rows) {
    const verdict = catchVerdict(download, settings, ctx);
    const why = inEnglish(verdict.reason);
    assert.equal(verdict.caught, caught, `${name}: ${why}`);
    if (reason) assert.match(why, new RegExp(reason.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")), name);
    if (!caught) assert.notEqual(why, verdict.reason.key, `${name}: the reason has its words`);
  }
});

test("only the reasons a user may wonder about are listed as recent hand-overs", () => {
  const s = normaliseSettings({});
  assert.equal(catchVerdict(item({ url: "blob:x" }), s).reportable, true);
  assert.equal(catchVerdict(item({ totalBytes: 5 }), s).reportable, false);
  assert.equal(catchVerdict(item(), { ...s, catching: false }).reportable, false);
});

test("type and size as the browser reports them", () => {
  assert.equal(fileTypeOf({ filename: "/a/b.tar.gz" }), "gz");
  assert.equal(fileTypeOf({ filename: "", url: "https://e.com/a%20b.ISO" }), "iso");
  assert.equal(fileTypeOf({ filename: "", url: "https://e.com/.hidden", mime: "video/mp4; codecs=x" }), "mp4");
  assert.equal(knownSize({ totalBytes: -1, fileSize: -1 }), null);
  assert.equal(knownSize({ totalBytes: 7 }), 7);
});

test("a site's own rule: never keeps its downloads with the browser, always takes them whatever the filters say", () => {
  const s = normaliseSettings({ siteRules: { "example.com": "never", "files.example.org": "always", "bad.test": "sometimes" } });
  assert.deepEqual({ ...s.siteRules }, { "example.com": "never", "example.org": "always" });
  // download -> caught, and the reason's words
  const rows = [
    ["never: the download's site", item(), false, "example.com is never to catch"],
    ["never: a subdomain of the site", item({ url: "https://a.b.example.com/x.zip", finalUrl: "" }), false, "never"],
    ["never: the page's site", item({ url: "https://cdn.test/x.zip", finalUrl: "", referrer: "https://www.example.com/" }), false, "never"],
    ["always: a type not caught", item({ url: "https://dl.example.org/notes.txt", finalUrl: "", filename: "notes.txt", referrer: "" }), true, ""],
    ["always: below the minimum", item({ url: "https://dl.example.org/a.zip", finalUrl: "", totalBytes: 10, referrer: "" }), true, ""],
    ["always: from the page's site", item({ url: "https://cdn.test/a.txt", finalUrl: "", filename: "a.txt", referrer: "https://example.org/p" }), true, ""],
    ["no rule", item({ url: "https://cdn.test/a.txt", finalUrl: "", filename: "a.txt", referrer: "" }), false, ".txt"],
  ];
  for (const [name, download, caught, reason] of rows) {
    const v = catchVerdict(download, s, {});
    assert.equal(v.caught, caught, name);
    if (reason) assert.match(inEnglish(v.reason), new RegExp(reason), name);
  }
  // "always" does not override the rules that keep a download safe.
  const org = { finalUrl: "", referrer: "" };
  assert.equal(catchVerdict(item({ ...org, url: "https://dl.example.org/a.zip", incognito: true }), s).caught, false);
  assert.equal(catchVerdict(item({ ...org, url: "https://dl.example.org/a.zip" }), { ...s, catching: false }).caught, false);
  assert.equal(catchVerdict(item({ ...org, url: "blob:https://dl.example.org/1" }), s).caught, false);
  assert.deepEqual(normaliseSettings({ siteRules: ["x"] }).siteRules, {});
  assert.equal(siteRuleOf(s.siteRules, "not a url"), null);
});

test("what the organisation set is kept even against the force keys", () => {
  const s = normaliseSettings({ catching: false, excludedSites: ["corp.example"] });
  const download = item({ url: "https://dl.corp.example/a.zip", finalUrl: "" });
  // managed settings -> a forced download is caught
  const rows = [
    ["nothing managed: the keys win", [], true],
    ["catching off by the organisation", ["catching"], false],
    ["the site excluded by the organisation", ["excludedSites"], false],
    ["something else managed", ["program"], true],
  ];
  for (const [what, managedKeys, caught] of rows) {
    assert.equal(catchVerdict(download, s, { force: true, managedKeys }).caught, caught, what);
  }
  assert.match(inEnglish(catchVerdict(download, s, { force: true, managedKeys: ["catching"] }).reason), /catching is off/);
});

test("a link without referrer is decided by the site of the tab it came from", () => {
  const s = normaliseSettings({ siteRules: { "example.com": "never" }, excludedSites: ["corp.test"] });
  const noReferrer = item({ url: "https://cdn.test/x.zip", finalUrl: "", referrer: "" });
  assert.equal(catchVerdict(noReferrer, s, {}).caught, true);
  assert.equal(catchVerdict(noReferrer, s, { pageUrl: "https://www.example.com/page" }).caught, false);
  assert.match(inEnglish(catchVerdict(noReferrer, s, { pageUrl: "https://www.example.com/" }).reason), /example.com/);
  assert.equal(catchVerdict(noReferrer, s, { pageUrl: "https://intra.corp.test/" }).caught, false);
  assert.equal(catchVerdict(noReferrer, s, { pageUrl: "https://other.test/" }).caught, true);
});

test("the force keys hand a download over whatever the user's filters say, but never an unsafe one", () => {
  const s = normaliseSettings({ catching: false, excludedSites: ["example.com"], siteRules: { "example.com": "never" } });
  const force = { force: true, ownId: "our-id", postedUrls: new Set(["https://dl.example.com/post.zip"]) };
  const rows = [
    ["a site never caught, catching off", item(), true],
    ["a type not caught", item({ filename: "a.txt", url: "https://dl.example.com/a.txt", finalUrl: "" }), true],
    ["below the minimum", item({ totalBytes: 3 }), true],
    ["blob:", item({ url: "blob:https://e.com/1", finalUrl: "" }), false],
    ["a private window's", item({ incognito: true }), false],
    ["a form POST's answer", item({ url: "https://dl.example.com/post.zip", finalUrl: "" }), false],
    ["our own restart", item({ byExtensionId: "our-id" }), false],
  ];
  for (const [name, download, caught] of rows) assert.equal(catchVerdict(download, s, force).caught, caught, name);
});

