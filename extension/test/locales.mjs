// The extension's messages as the browser's i18n.getMessage gives them, for
// the tests: a message's placeholders ($NAME$, whose content names a
// substitution $1 to $9) filled in.
import { readdirSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import { render } from "../src/rules/message-keys.js";

export const LOCALES_DIR = join(dirname(dirname(fileURLToPath(import.meta.url))), "_locales");

export function readLocale(locale) {
  return JSON.parse(readFileSync(join(LOCALES_DIR, locale, "messages.json"), "utf8"));
}

export function localeNames() {
  return readdirSync(LOCALES_DIR).sort();
}

export function getMessageOf(messages) {
  return (key, subs = []) => {
    const entry = messages[key];
    if (!entry) return "";
    const placeholders = Object.fromEntries(
      Object.entries(entry.placeholders ?? {}).map(([name, p]) => [name.toLowerCase(), p.content]),
    );
    const fill = (content) => content.replace(/\$(\d)/g, (_, n) => subs[Number(n) - 1] ?? "");
    return entry.message
      .replace(/\$([A-Za-z0-9_@]+)\$/g, (whole, name) => {
        const content = placeholders[name.toLowerCase()];
        return content === undefined ? whole : fill(content);
      })
      .replace(/\$\$/g, "$");
  };
}

const english = getMessageOf(readLocale("en"));

// A message of messages.js in English, as the tests read it.
export function inEnglish(message) {
  return render(message, english);
}
