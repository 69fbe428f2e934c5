// What the user sees of the bridge's state: the toolbar badge, the
// notifications, and the short list of recent hand-overs (storage.local,
// or storage.session for a private window's; nothing of a page beyond it).
import { api, isFirefox } from "./api.js";
import { t } from "./i18n.js";
import { areaFor, loadSettings } from "./settings.js";
import { addHistory, allPending, readHistory } from "./store.js";

export const HANDED_OVER = "handed over";
export const LEFT_TO_BROWSER = "left to the browser";
export const PROBLEM_NOTIFICATION = "qav-bridge-problem";
export const HELD_NOTIFICATION = "qav-bridge-held";
export const NOTICE_NOTIFICATION = "qav-bridge-notice";

// A hand-over the host has not answered for this long is shown as waiting.
export const WAIT_NOTICE_MS = 3000;

export async function remember(url, outcome, why = "", { incognito = false } = {}) {
  await addHistory(areaFor(incognito), { time: Date.now(), url, outcome, why });
}

// How a link ended, in the user's words.
const OUTCOME_MESSAGES = Object.freeze({ [HANDED_OVER]: "outcomeHandedOver", [LEFT_TO_BROWSER]: "outcomeLeft" });

export function outcomeText(outcome) {
  return OUTCOME_MESSAGES[outcome] ? t(OUTCOME_MESSAGES[outcome]) : outcome;
}

export async function recentHandOvers() {
  return readHistory(api.storage.local, api.storage.session);
}

// Downloads held for a hand-over that has not ended: those the host has
// not answered for a while, and those whose host's answer was lost with a
// restart of the background (the user is asked about them).
export async function waitingHandOvers(now = Date.now()) {
  const out = [];
  for (const [id, record] of Object.entries(await allPending(api.storage.session))) {
    if (record.ask || now - record.time >= WAIT_NOTICE_MS) out.push({ id: Number(id), ...record });
  }
  return out.sort((a, b) => a.time - b.time);
}

// The badge: the progress of a selection being sent, "…" while a hand-over
// waits for the host or for the user, "!" while the bridge cannot be
// reached, "off" while catching is off, or nothing.
export async function refreshBadge() {
  const [{ catching }, { problem }, { progress }, waiting] = await Promise.all([
    loadSettings(),
    api.storage.local.get("problem"),
    api.storage.session.get("progress"),
    waitingHandOvers(),
  ]);
  let text = "";
  let color = "#2b6cb0";
  let title = t(catching ? "badgeTitleOn" : "badgeTitleOff");
  if (progress) text = progress;
  else if (waiting.length) {
    text = "…";
    color = "#b7791f";
    title = t("badgeTitleWaiting", waiting.length);
  } else if (problem) {
    text = "!";
    color = "#c53030";
  } else if (!catching) {
    text = "off";
    color = "#718096";
  }
  if (problem && !waiting.length) title = t("badgeTitleProblem", problem);
  await api.action.setBadgeBackgroundColor({ color });
  await api.action.setBadgeText({ text });
  await api.action.setTitle({ title });
}

// The progress of a selection being sent (storage.session: a restart of
// the browser leaves no stale count behind).
export async function setProgress(text) {
  if (text) await api.storage.session.set({ progress: text });
  else await api.storage.session.remove("progress");
  await refreshBadge();
}

// The bridge could not take a link: say what is wrong and what to do.
export async function reportProblem(error) {
  const what = error?.message || String(error);
  await api.storage.local.set({ problem: what });
  await refreshBadge();
  const id = await api.notifications.create(PROBLEM_NOTIFICATION, {
    type: "basic",
    iconUrl: api.runtime.getURL("icons/icon-128.png"),
    title: t("problemTitle"),
    message: t("problemMessage", what),
  });
  await api.storage.local.set({ lastNotification: id });
}

export async function clearProblem() {
  const { problem } = await api.storage.local.get("problem");
  if (!problem) return;
  await api.storage.local.remove("problem");
  await api.notifications.clear(PROBLEM_NOTIFICATION);
  await refreshBadge();
}

// Downloads held whose hand-over cannot be known to have ended: the user
// decides. Chromium offers both answers on the notification; Firefox's
// notifications have no buttons, and a click there opens the options page,
// which offers them.
export const HELD_CHOICES = Object.freeze(["choiceBrowser", "choiceTarnwick"]); // message keys

export async function askAboutHeld(count) {
  const options = {
    type: "basic",
    iconUrl: api.runtime.getURL("icons/icon-128.png"),
    title: t("heldTitle"),
    message: t("heldMessage", count),
  };
  if (!isFirefox()) options.buttons = HELD_CHOICES.map((key) => ({ title: t(key) }));
  else options.message += ` ${t("heldClickHere")}`;
  await api.notifications.create(HELD_NOTIFICATION, options);
}

// A short notice (a link the bridge does not take), by message keys.
export async function notice(titleKey, messageKey) {
  const title = t(titleKey);
  const message = t(messageKey);
  const id = await api.notifications.create(NOTICE_NOTIFICATION, {
    type: "basic",
    iconUrl: api.runtime.getURL("icons/icon-128.png"),
    title,
    message,
  });
  await api.storage.session.set({ lastNotice: { id, title, message } });
}
