// What the bridge tells the user in notifications: a problem and what to do,
// downloads held whose hand-over's end is unknown, a short notice.
import { api, isFirefox } from "../browser/api.js";
import { t } from "../browser/i18n.js";
import { clearStoredProblem, noteNotice, noteNotification, readProblem, writeProblem } from "../browser/storage.js";
import { HELD_CHOICES } from "../rules/held.js";
import { badgeProblem, refreshBadge } from "./badge.js";

export const PROBLEM_NOTIFICATION = "qav-bridge-problem";
export const HELD_NOTIFICATION = "qav-bridge-held";
export const NOTICE_NOTIFICATION = "qav-bridge-notice";

function show(id, title, message, extra = {}) {
  return api.notifications.create(id, {
    type: "basic",
    iconUrl: api.runtime.getURL("icons/icon-128.png"),
    title,
    message,
    ...extra,
  });
}

// The bridge could not take a link: say what is wrong and what to do.
export async function reportProblem(error) {
  const what = error?.message || String(error);
  badgeProblem(what);
  await writeProblem(what).catch(() => {});
  await refreshBadge();
  await noteNotification(await show(PROBLEM_NOTIFICATION, t("problemTitle"), t("problemMessage", what)));
}

export async function clearProblem() {
  if (!(await readProblem())) return;
  badgeProblem("");
  await clearStoredProblem();
  await api.notifications.clear(PROBLEM_NOTIFICATION);
  await refreshBadge();
}

// Downloads held whose hand-over cannot be known to have ended: the user
// decides. Chromium offers both answers on the notification; Firefox's
// notifications have no buttons, and a click there opens the options page,
// which offers them.
export async function askAboutHeld(count) {
  let message = t("heldMessage", count);
  const extra = {};
  if (!isFirefox()) extra.buttons = HELD_CHOICES.map((key) => ({ title: t(key) }));
  else message += ` ${t("heldClickHere")}`;
  await show(HELD_NOTIFICATION, t("heldTitle"), message, extra);
}

// No download waits for the user's answer any more: the question goes.
export async function clearQuestion() {
  await api.notifications.clear(HELD_NOTIFICATION);
}

// A short notice (a link the bridge does not take), by message keys.
export async function notice(titleKey, messageKey) {
  const title = t(titleKey);
  const message = t(messageKey);
  const id = await show(NOTICE_NOTIFICATION, title, message);
  await noteNotice({ id, title, message });
}
