// The options page: the filters and switches, downloads waiting for their
// hand-over, and the recent hand-overs. It follows the storage areas it
// shows, and never replaces what the user is typing in a field.
import { api, bindBrowser } from "../browser/api.js";
import { localizePage, outcomeText, t } from "../browser/i18n.js";
import { ask, inPrivateContext, REQUESTS } from "../browser/messaging.js";
import { loadSettingsAndManaged, saveSettings } from "../browser/settings.js";
import { PREFIX, readProblem } from "../browser/storage.js";
import { HELD_CHOICES } from "../rules/held.js";
import { loggableAddress } from "../rules/history.js";
import { parseKeys } from "../rules/modifiers.js";
import { formatSiteRules, parseFileTypes, parseSiteRules, parseSites } from "../rules/settings.js";

bindBrowser();

const $ = (id) => document.getElementById(id);

// Each field, how it shows a setting, and how it is read back.
const FIELDS = {
  catching: { show: (el, s) => (el.checked = s.catching) },
  program: { show: (el, s) => (el.value = s.program) },
  fileTypes: { show: (el, s) => (el.value = s.fileTypes.join(" ")) },
  minSizeMiB: { show: (el, s) => (el.value = String(s.minSizeMiB)) },
  excludedSites: { show: (el, s) => (el.value = s.excludedSites.join("\n")) },
  privateWindows: { show: (el, s) => (el.checked = s.privateWindows) },
  siteRules: { show: (el, s) => (el.value = formatSiteRules(s.siteRules)) },
  keysBypass: { show: (el, s) => (el.value = s.keys.bypass), setting: "keys" },
  keysForce: { show: (el, s) => (el.value = s.keys.force), setting: "keys" },
};

// A value the organisation set is shown as such, and cannot be changed here.
function markManaged(el, managed) {
  el.disabled = managed;
  el.dataset.managed = managed ? "yes" : "";
  let note = el.parentElement.querySelector(".managed");
  if (managed && !note) {
    note = document.createElement("span");
    note.className = "managed";
    note.textContent = t("optManaged");
    el.parentElement.append(note);
  }
  if (note) note.hidden = !managed;
}

async function showSettings() {
  const { settings: s, managedKeys } = await loadSettingsAndManaged();
  for (const [id, field] of Object.entries(FIELDS)) {
    const el = $(id);
    if (el !== document.activeElement) field.show(el, s);
    markManaged(el, managedKeys.includes(field.setting ?? id));
  }
}

async function showHistory() {
  const body = $("history").querySelector("tbody");
  body.replaceChildren();
  for (const h of await ask(REQUESTS.recentHandOvers, { incognito: inPrivateContext() })) {
    const row = body.insertRow();
    row.insertCell().textContent = new Date(h.time).toLocaleString();
    row.insertCell().textContent = h.address || t("optNoAddress");
    const outcome = outcomeText(h.outcome);
    row.insertCell().textContent = h.why ? `${outcome}: ${h.why}` : outcome;
  }
  const problem = await readProblem();
  $("problem").hidden = !problem;
  $("problem").textContent = problem ? t("optProblem", problem) : "";
}

let shownWaiting = "";

async function showWaiting() {
  const waiting = await ask(REQUESTS.waitingHandOvers);
  // Rows are made again only when the list changed: a button being clicked
  // stays where it is.
  const signature = JSON.stringify(waiting.map((w) => [w.id, Boolean(w.asked)]));
  if (signature === shownWaiting) return;
  shownWaiting = signature;
  $("waitingSection").hidden = waiting.length === 0;
  const body = $("waiting").querySelector("tbody");
  body.replaceChildren();
  for (const w of waiting) {
    const row = body.insertRow();
    row.insertCell().textContent = new Date(w.time).toLocaleTimeString();
    row.insertCell().textContent = loggableAddress(w.url);
    const what = row.insertCell();
    if (!w.asked) {
      what.textContent = t("optWaitingForBridge");
      continue;
    }
    ["browser", "tarnwick"].forEach((choice, i) => {
      const button = document.createElement("button");
      button.type = "button";
      button.textContent = t(HELD_CHOICES[i]);
      button.addEventListener("click", () => ask(REQUESTS.resolveHeld, { id: w.id, choice }).then(showWaiting));
      what.append(button);
    });
  }
}

async function save() {
  const all = {
    catching: $("catching").checked,
    program: $("program").value,
    fileTypes: parseFileTypes($("fileTypes").value),
    excludedSites: parseSites($("excludedSites").value),
    privateWindows: $("privateWindows").checked,
    siteRules: parseSiteRules($("siteRules").value),
  };
  // Keys that are no combination of Ctrl, Alt, Shift and Meta are not saved.
  const bypass = parseKeys($("keysBypass").value);
  const force = parseKeys($("keysForce").value);
  if (bypass !== null && force !== null) all.keys = { bypass, force };
  const minSize = Number($("minSizeMiB").value);
  if ($("minSizeMiB").value !== "" && Number.isFinite(minSize) && minSize >= 0) all.minSizeMiB = minSize;
  // What the organisation set is not the user's to save.
  const changes = Object.fromEntries(Object.entries(all).filter(([id]) => !$(id === "keys" ? "keysBypass" : id).disabled));
  const { error } = await saveSettings(changes);
  // A storage for settings that is full refuses what grew (the site rules):
  // the user is told, and what fits stays saved.
  $("saved").textContent = error ? t("settingsNotSaved", error) : t("optSaved");
}

localizePage();
$("settings").addEventListener("change", () => save());
// Only the changes this page shows are followed: a tab's media or a
// request's headers changing in storage.session reads nothing here.
api.storage.onChanged.addListener((changes, area) => {
  if (area === "sync" || area === "managed") showSettings();
  const keys = Object.keys(changes);
  if (keys.some((k) => k.startsWith(PREFIX.history) || k === "problem")) showHistory();
  if (keys.some((k) => k.startsWith(PREFIX.pending))) showWaiting();
});
showSettings();
showHistory();
showWaiting();
// A hand-over becomes "waiting" by time alone, not by a change in storage.
setInterval(showWaiting, 1000);
