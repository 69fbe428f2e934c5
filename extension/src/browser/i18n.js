// The user's language: every string a user sees comes from
// _locales/*/messages.json through the browser's i18n.getMessage.
import { OUTCOME_MESSAGES } from "../rules/history.js";
import { render } from "../rules/message-keys.js";
import { api } from "./api.js";

export function t(key, ...subs) {
  return api.i18n.getMessage(key, subs.map((s) => String(s))) || key;
}

// How a link ended (history.js), in the user's words.
export function outcomeText(outcome) {
  return OUTCOME_MESSAGES[outcome] ? t(OUTCOME_MESSAGES[outcome]) : outcome;
}

// A message of messages.js (or a text already in the user's words).
export function text(message) {
  return render(message, (key, subs) => api.i18n.getMessage(key, subs));
}

// Fills a page's texts: an element's text from data-i18n, its title from
// data-i18n-title; the page's language and direction (right to left for
// Arabic) from the messages shown, which may be of another language than
// the browser's own.
export function localizePage(doc = document) {
  for (const el of doc.querySelectorAll("[data-i18n]")) el.textContent = t(el.dataset.i18n);
  for (const el of doc.querySelectorAll("[data-i18n-title]")) el.title = t(el.dataset.i18nTitle);
  doc.documentElement.lang = api.i18n.getMessage("languageTag") || api.i18n.getUILanguage();
  doc.documentElement.dir = api.i18n.getMessage("textDirection") === "rtl" ? "rtl" : "ltr";
}
