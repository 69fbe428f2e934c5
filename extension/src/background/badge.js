// The toolbar badge: the progress of a selection being sent, "…" while a
// hand-over waits for the host or for the user, "!" while the bridge cannot
// be reached, "off" while catching is off, or nothing.
import { api } from "../browser/api.js";
import { t } from "../browser/i18n.js";
import { cachedSettings } from "../browser/settings.js";
import { readProblem, readProgress, waitingHandOvers, writeProgress } from "../browser/storage.js";

export async function refreshBadge() {
  const [{ catching }, problem, progress, waiting] = await Promise.all([
    cachedSettings(),
    readProblem(),
    readProgress(),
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

// The progress of a selection being sent.
export async function setProgress(text) {
  await writeProgress(text);
  await refreshBadge();
}
