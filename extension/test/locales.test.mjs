import assert from "node:assert/strict";
import { readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

import { getMessageOf, localeNames, readLocale } from "./locales.mjs";

const root = dirname(dirname(fileURLToPath(import.meta.url)));
const en = readLocale("en");
const WANTED = ["ar", "de", "en", "es", "fr", "it", "ja", "pl", "pt_BR", "ru", "tr", "uk", "zh_CN"];
// Words that are the same in that language as in English, on purpose.
// The names of the keys are those on the keyboard, which in many languages
// are the English ones.
const KEYS_AS_IN_ENGLISH = ["ar", "ja", "pl", "pt_BR", "ru", "tr", "uk", "zh_CN"];
const SAME_AS_ENGLISH = {
  fr: ["popupOptions", "pickerType", "optSiteRuleSite"],
  de: ["pickerText"],
  pt_BR: ["optSectionSites", "optSiteRuleSite"],
  tr: ["optSiteRuleSite"],
};
for (const locale of KEYS_AS_IN_ENGLISH) (SAME_AS_ENGLISH[locale] ??= []).push("keyNames");
// Not words but facts about each language: checked on their own below.
const NOT_TRANSLATED = ["languageTag", "textDirection"];
const placeholdersIn = (message) => [...message.matchAll(/\$([A-Za-z0-9_]+)\$/g)].map((m) => m[1].toLowerCase()).sort();

function sourceFiles(dir) {
  const out = [];
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) {
      if (name !== "vendor") out.push(...sourceFiles(path));
    } else if (/\.(js|html)$/.test(name)) out.push(path);
  }
  return out;
}

function sources() {
  return sourceFiles(join(root, "src")).map((path) => readFileSync(path, "utf8")).join("\n");
}

test("the extension speaks English by default and the other languages asked for", () => {
  assert.deepEqual(localeNames(), WANTED);
  const manifest = JSON.parse(readFileSync(join(root, "manifest.json"), "utf8"));
  assert.equal(manifest.default_locale, "en");
  for (const field of [manifest.name, manifest.description, manifest.action.default_title])
    assert.match(field, /^__MSG_\w+__$/, "the manifest's texts come from the messages");
});

test("every language has every message, with the same placeholders, and none left in English", () => {
  for (const locale of WANTED.filter((l) => l !== "en")) {
    const messages = readLocale(locale);
    assert.deepEqual(Object.keys(messages).sort(), Object.keys(en).sort(), `${locale}: the same keys as English`);
    for (const [key, entry] of Object.entries(en)) {
      const own = messages[key];
      assert.equal(typeof own.message, "string", `${locale} ${key}`);
      assert.ok(own.message.trim().length > 0, `${locale} ${key}: empty`);
      assert.deepEqual(own.placeholders ?? {}, entry.placeholders ?? {}, `${locale} ${key}: placeholders`);
      assert.deepEqual(placeholdersIn(own.message), placeholdersIn(entry.message), `${locale} ${key}: placeholders used`);
      if (!(SAME_AS_ENGLISH[locale] ?? []).includes(key) && !NOT_TRANSLATED.includes(key))
        assert.notEqual(own.message, entry.message, `${locale} ${key}: left in English`);
      // No sentence of the English text left in place of a translation.
      for (const phrase of entry.message.split(/[.:()]/).map((s) => s.trim()).filter((s) => s.split(" ").length >= 4))
        assert.ok(!own.message.includes(phrase), `${locale} ${key}: "${phrase}" is English`);
    }
  }
});

test("each language names itself and its direction: Arabic right to left", () => {
  for (const locale of WANTED) {
    const messages = readLocale(locale);
    assert.equal(messages.languageTag.message, locale.replace("_", "-"), locale);
    assert.equal(messages.textDirection.message, locale === "ar" ? "rtl" : "ltr", locale);
  }
});

test("placeholders fill in as the browser fills them", () => {
  const ar = getMessageOf(readLocale("ar"));
  const de = getMessageOf(readLocale("de"));
  assert.equal(getMessageOf(en)("askManyLinks", ["120"]), "Send 120 links to Tarnwick?");
  assert.equal(de("askManyLinks", ["7"]), "7 Links an Tarnwick senden?");
  assert.ok(ar("reasonExcluded", ["dl.example.com", "example.com"]).includes("dl.example.com"));
});

test("every message the code names exists, and every message is used", () => {
  const code = sources() + readFileSync(join(root, "manifest.json"), "utf8");
  const named = new Set();
  const patterns = [
    /\b(?:t|msg)\(\s*"([A-Za-z0-9_]+)"/g,
    /\bnotice\(\s*"([A-Za-z0-9_]+)",\s*"([A-Za-z0-9_]+)"/g,
    /data-i18n(?:-title)?="([A-Za-z0-9_]+)"/g,
    /__MSG_([A-Za-z0-9_]+)__/g,
    /"((?:choice|outcome|why|reason|opt|menu|badgeTitle)[A-Z][A-Za-z0-9]*)"/g,
  ];
  for (const re of patterns) for (const m of code.matchAll(re)) m.slice(1).forEach((k) => k && named.add(k));
  for (const key of named) assert.ok(Object.hasOwn(en, key), `the code names "${key}", which no message has`);
  for (const key of Object.keys(en)) assert.ok(code.includes(`"${key}"`) || code.includes(`__MSG_${key}__`), `"${key}" is never used`);
});
