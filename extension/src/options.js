// The options page: the filters and switches, and the recent hand-overs.
import { api } from "./api.js";
import { parseFileTypes, parseSites } from "./filters.js";
import { loadSettings, saveSettings } from "./settings.js";
import { recentHandOvers } from "./status.js";

const $ = (id) => document.getElementById(id);

async function show() {
  const s = await loadSettings();
  $("catching").checked = s.catching;
  $("program").value = s.program;
  $("fileTypes").value = s.fileTypes.join(" ");
  $("minSizeMiB").value = String(s.minSizeMiB);
  $("excludedSites").value = s.excludedSites.join("\n");
  $("privateWindows").checked = s.privateWindows;
  const body = $("history").querySelector("tbody");
  body.replaceChildren();
  for (const h of await recentHandOvers()) {
    const row = body.insertRow();
    row.insertCell().textContent = new Date(h.time).toLocaleString();
    row.insertCell().textContent = h.address || "(no address)";
    row.insertCell().textContent = h.why ? `${h.outcome}: ${h.why}` : h.outcome;
  }
  const { problem } = await api.storage.local.get("problem");
  $("problem").hidden = !problem;
  $("problem").textContent = problem ? `The bridge cannot be reached: ${problem}. Run "qavsetup register", then "qavsetup check".` : "";
}

async function save() {
  const changes = {
    catching: $("catching").checked,
    program: $("program").value,
    fileTypes: parseFileTypes($("fileTypes").value),
    excludedSites: parseSites($("excludedSites").value),
    privateWindows: $("privateWindows").checked,
  };
  const minSize = Number($("minSizeMiB").value);
  if ($("minSizeMiB").value !== "" && Number.isFinite(minSize) && minSize >= 0) changes.minSizeMiB = minSize;
  await saveSettings(changes);
  $("saved").textContent = "Saved.";
}

$("settings").addEventListener("change", () => save().then(show));
api.storage.onChanged.addListener(() => show());
show();
