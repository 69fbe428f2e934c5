// Text the user sees is named by a key of _locales/*/messages.json, with
// its substitutions; pure modules say which, the pages and the background
// turn it into the user's language (i18n.js).

export function msg(key, ...subs) {
  return Object.freeze({ key, subs: subs.map((s) => String(s)) });
}

// A message in the words `getMessage` gives for it (the browser's
// i18n.getMessage, or a stand-in); its key where there are none.
export function render(message, getMessage) {
  if (typeof message === "string") return message;
  if (!message || typeof message.key !== "string") return "";
  return getMessage(message.key, message.subs) || message.key;
}
