// The toolbar badge: the progress of a selection being sent, "…" while a
// hand-over waits for the host or for the user (a private window's is not
// counted: the badge shows in every window), "!" while the bridge cannot
// be reached, "off" while catching is off, or nothing. Drawn from what the
// background knows: no storage area is read for it, but for the last
// problem once a start.
import { api } from "../browser/api.js";
import { t } from "../browser/i18n.js";
import { cachedSettings } from "../browser/settings.js";
import { readProblem, writeProgress } from "../browser/storage.js";
import { waitingHandOvers } from "./owner.js";

let problem = null; // the last problem, once read
let progress = "";

async function problemNow() {
  problem ??= await readProblem().catch(() => "");
  return problem;
}

// The bridge's last problem, as the badge's title says it ("" for none).
export function badgeProblem(what) {
  problem = what;
}

export async function refreshBadge() {
  const [{ catching }, problemText] = await Promise.all([cachedSettings(), problemNow()]);
  const waiting = waitingHandOvers();
  let text = "";
  let color = "#2b6cb0";
  let title = t(catching ? "badgeTitleOn" : "badgeTitleOff");
  if (progress) text = progress;
  else if (waiting.length) {
    text = "…";
    color = "#b7791f";
    title = t("badgeTitleWaiting", waiting.length);
  } else if (problemText) {
    text = "!";
    color = "#c53030";
  } else if (!catching) {
    text = "off";
    color = "#718096";
  }
  if (problemText && !waiting.length) title = t("badgeTitleProblem", problemText);
  await api.action.setBadgeBackgroundColor({ color });
  await api.action.setBadgeText({ text });
  await api.action.setTitle({ title });
}

// The progress of a selection being sent (also kept in storage.session, so
// that a restarted background clears it).
export async function setProgress(text) {
  progress = text;
  await writeProgress(text).catch(() => {});
  await refreshBadge();
}
