// What the user sees of the bridge's state: the toolbar badge, the
// notification when the bridge cannot be reached, and the short list of
// recent hand-overs (storage.local, no page data beyond it).
import { api } from "./api.js";
import { addEntry } from "./history.js";
import { loadSettings } from "./settings.js";

export const HANDED_OVER = "handed over";
export const LEFT_TO_BROWSER = "left to the browser";
export const PROBLEM_NOTIFICATION = "qav-bridge-problem";

export async function remember(url, outcome, why = "") {
  const { history = [] } = await api.storage.local.get("history");
  await api.storage.local.set({ history: addEntry(history, { time: Date.now(), url, outcome, why }) });
}

export async function recentHandOvers() {
  const { history = [] } = await api.storage.local.get("history");
  return history;
}

// The badge: "off" while catching is off, "!" while the bridge cannot be
// reached, the progress of a selection being sent, or nothing.
export async function refreshBadge() {
  const [{ catching }, { problem, progress }] = await Promise.all([
    loadSettings(),
    api.storage.local.get(["problem", "progress"]),
  ]);
  let text = "";
  let color = "#2b6cb0";
  if (progress) text = progress;
  else if (problem) {
    text = "!";
    color = "#c53030";
  } else if (!catching) {
    text = "off";
    color = "#718096";
  }
  await api.action.setBadgeBackgroundColor({ color });
  await api.action.setBadgeText({ text });
  await api.action.setTitle({
    title: problem ? `Tarnwick bridge: ${problem}` : `Tarnwick bridge: catching downloads is ${catching ? "on" : "off"}`,
  });
}

export async function setProgress(text) {
  if (text) await api.storage.local.set({ progress: text });
  else await api.storage.local.remove("progress");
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
    title: "Tarnwick could not take the link",
    message:
      `${what}. The browser keeps its downloads meanwhile. ` +
      "Install the Tarnwick bridge, or run \"qavsetup register\" and then \"qavsetup check\" in its folder.",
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
