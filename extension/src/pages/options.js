// The options page, in sections: catching, sites, keys, private windows and
// the recent links (downloads waiting for their hand-over among them). Each
// control saves its own setting as it changes, and says at the control where
// the browser would not save it; the site rules are a list with add and
// remove; keys are set by pressing them. It follows the storage areas it
// shows, and never replaces what the user is typing in a field.
import { api, bindBrowser } from "../browser/api.js";
import { localizePage, outcomeText, t, text } from "../browser/i18n.js";
import { inPrivateContext, REQUESTS } from "../browser/messaging.js";
import { loadSettings, loadSettingsAndManaged, saveSettings } from "../browser/settings.js";
import { PREFIX, readProblem } from "../browser/storage.js";
import { loggableAddress } from "../rules/history.js";
import { captureStep, IDLE, KEY_ORDER, keysLabel, RECORDING } from "../rules/key-capture.js";
import { listedSiteRules, parseFileTypes, parseSites, siteRuleInput, withSiteRule } from "../rules/settings.js";
import { addressText, answerButtons, askList, byId as $, element, keepFocusWhileRendering, timeText, waitingList } from "./page.js";

bindBrowser();

const incognito = inPrivateContext();

// Each field: how it shows its setting, and the value it saves (undefined
// for one that cannot be saved, with the message that says why).
const FIELDS = {
  catching: { show: (el, s) => (el.checked = s.catching), read: (el) => ({ value: el.checked }) },
  program: { show: (el, s) => (el.value = s.program), read: (el) => ({ value: el.value }) },
  fileTypes: { show: (el, s) => (el.value = s.fileTypes.join(" ")), read: (el) => ({ value: parseFileTypes(el.value) }) },
  minSizeMiB: {
    show: (el, s) => (el.value = String(s.minSizeMiB)),
    read: (el) => {
      const size = Number(el.value);
      return el.value !== "" && Number.isFinite(size) && size >= 0 ? { value: size } : { error: t("optMinSizeBad") };
    },
  },
  excludedSites: { show: (el, s) => (el.value = s.excludedSites.join("\n")), read: (el) => ({ value: parseSites(el.value) }) },
  privateWindows: { show: (el, s) => (el.checked = s.privateWindows), read: (el) => ({ value: el.checked }) },
};

// A message at a control: what was saved, or why not (then a field is
// marked as holding what was not saved).
function say(id, message, failed = false) {
  const at = $(`${id}Message`);
  at.textContent = message;
  at.classList.toggle("failed", failed);
  const control = $(id === "siteRule" ? "newSite" : id);
  if (failed && control.matches("input, textarea, select")) control.setAttribute("aria-invalid", "true");
  else control.removeAttribute("aria-invalid");
}

// A value the organisation set is shown as such, and cannot be changed here.
function markManaged(el, managed) {
  el.disabled = managed;
  el.dataset.managed = managed ? "yes" : "";
  const setting = el.closest(".setting");
  let note = setting.querySelector(".managed");
  if (managed && !note) {
    note = element("p", { className: "managed", textContent: t("optManaged") });
    (el.closest(".check") ?? el).after(note);
  }
  if (note) note.hidden = !managed;
}

async function showSettings() {
  const { settings: s, managedKeys } = await loadSettingsAndManaged();
  for (const [id, field] of Object.entries(FIELDS)) {
    const el = $(id);
    if (el !== document.activeElement) field.show(el, s);
    markManaged(el, managedKeys.includes(id));
  }
  showSiteRules(s.siteRules);
  showKeys(s.keys);
}

async function saveField(id) {
  const { value, error } = FIELDS[id].read($(id));
  if (error) return say(id, error, true);
  const saved = await saveSettings({ [id]: value });
  // A storage for settings that is full refuses what grew: the user is told
  // at the field, and what fits stays saved.
  if (saved.error) say(id, t("settingsNotSaved", saved.error), true);
  else say(id, t("optSaved"));
}

// ---- site rules: a list, each with its remove button, and a form to add one ---

function showSiteRules(rules) {
  const listed = listedSiteRules(rules);
  $("noSiteRules").hidden = listed.length > 0;
  keepFocusWhileRendering(
    $("siteRules"),
    () =>
      listed.map(({ site, rule }) => {
        const name = element("span", { className: "address", id: `rule-${site}`, textContent: site });
        return element("li", { className: "row", dataset: { site } }, [
          name,
          element("span", { textContent: t(rule === "always" ? "popupRuleAlways" : "popupRuleNever") }),
          element("button", {
            type: "button",
            textContent: t("optSiteRuleRemove"),
            "aria-describedby": name.id,
            onclick: () => changeRule(site, "", "remove"),
          }),
        ]);
      }),
    $("newSite"),
  );
}

// Adds, changes or removes one site's rule; says at the form where the
// browser would not save it.
async function changeRule(site, rule, what) {
  const { siteRules } = await loadSettings();
  const saved = await saveSettings({ siteRules: withSiteRule(siteRules, site, rule) });
  const kept = (saved.settings.siteRules[site] ?? "") === rule;
  showSiteRules(saved.settings.siteRules);
  if (!kept) say("siteRule", t("settingsNotSaved", saved.error || "?"), true);
  else say("siteRule", t(what === "remove" ? "optSiteRuleRemoved" : "optSiteRuleAdded", site));
  return kept;
}

$("addRule").addEventListener("submit", async (e) => {
  e.preventDefault();
  const input = $("newSite");
  const { site, error } = siteRuleInput(input.value);
  if (error) {
    say("siteRule", text(error), true);
    input.focus();
    return;
  }
  if (await changeRule(site, $("newRule").value, "add")) input.value = "";
});

// ---- keys: set by pressing them ----------------------------------------------

let keys = { bypass: "alt", force: "alt+shift" };
let capture = IDLE;
let capturing = null; // the button recording

// Ctrl, Alt, Shift and Meta as the keyboards of the user's language label them.
const keyNames = t("keyNames").split("|");
const keyName = (k) => keyNames[KEY_ORDER.indexOf(k)] ?? k;
const captureButtons = () => [$("keysBypass"), $("keysForce")];
const idOf = (which) => (which === "bypass" ? "keysBypass" : "keysForce");

function showKeys(now = keys) {
  keys = now;
  for (const button of captureButtons()) {
    if (button === capturing) continue;
    button.textContent = keysLabel(keys[button.dataset.which], keyName, t("optKeysNone"));
  }
}

function startCapture(button) {
  stopCapture();
  capture = RECORDING;
  capturing = button;
  button.setAttribute("aria-pressed", "true");
  button.textContent = t("optKeysPress");
  say(button.id, "");
}

function stopCapture() {
  if (!capturing) return;
  capturing.setAttribute("aria-pressed", "false");
  capturing = null;
  capture = IDLE;
  showKeys();
}

async function saveKeys(which, combination) {
  const other = which === "bypass" ? "force" : "bypass";
  const id = idOf(which);
  if (combination !== "off" && combination === keys[other]) {
    say(id, t("optKeysTaken", keysLabel(combination, keyName, "")), true);
    return;
  }
  const saved = await saveSettings({ keys: { ...keys, [which]: combination } });
  showKeys(saved.settings.keys);
  if (saved.error) say(id, t("settingsNotSaved", saved.error), true);
  else say(id, t("optSaved"));
}

function onCaptureKey(e) {
  if (!capturing) return;
  const button = capturing;
  const { state, outcome } = captureStep(capture, { type: e.type === "keydown" ? "down" : "up", key: e.key });
  capture = state;
  if (e.key !== "Tab") e.preventDefault();
  if (!outcome) return;
  if (outcome.other) return say(button.id, t("optKeysOnlyModifiers"), true);
  const which = button.dataset.which;
  stopCapture();
  if (outcome.keys) saveKeys(which, outcome.keys);
}

for (const button of captureButtons()) {
  button.addEventListener("click", () => (capturing === button ? stopCapture() : startCapture(button)));
  button.addEventListener("blur", () => {
    if (capturing === button) stopCapture();
  });
}
for (const off of [$("keysBypassOff"), $("keysForceOff")]) off.addEventListener("click", () => saveKeys(off.dataset.which, "off"));
document.addEventListener("keydown", onCaptureKey, true);
document.addEventListener("keyup", onCaptureKey, true);

// ---- downloads waiting, and the recent hand-overs --------------------------------

async function showHistory() {
  const body = $("history").querySelector("tbody");
  body.replaceChildren();
  for (const h of await askList(REQUESTS.recentHandOvers, { incognito })) {
    const row = body.insertRow();
    row.insertCell().textContent = timeText(h.time);
    row.insertCell().append(addressText(h.address || t("optNoAddress")));
    const outcome = outcomeText(h.outcome);
    row.insertCell().textContent = h.why ? `${outcome}: ${h.why}` : outcome;
  }
  const problem = await readProblem();
  $("problem").hidden = !problem;
  $("problem").textContent = problem ? t("optProblem", problem) : "";
}

const waitingNow = waitingList(incognito);

async function showWaiting() {
  // A private window's held downloads only to a page of a private window;
  // rows are made again only when the list changed.
  const waiting = await waitingNow();
  if (!waiting) return;
  $("waitingSection").hidden = waiting.length === 0;
  keepFocusWhileRendering(
    $("waiting").querySelector("tbody"),
    () =>
      waiting.map((w) => {
        const what = w.asked
          ? answerButtons(w, showWaiting)
          : [t("optWaitingForBridge")];
        return element("tr", {}, [
          element("td", { textContent: timeText(w.time) }),
          element("td", {}, [addressText(loggableAddress(w.url))]),
          element("td", {}, [element("div", { className: "actions" }, what)]),
        ]);
      }),
    $("recentHeading"),
  );
}

localizePage();
for (const id of Object.keys(FIELDS)) $(id).addEventListener("change", () => saveField(id));
// Only the changes this page shows are followed: a tab's media or a
// request's headers changing in storage.session reads nothing here.
api.storage.onChanged.addListener((changes, area) => {
  if (area === "sync" || area === "managed") showSettings();
  const changed = Object.keys(changes);
  if (changed.some((k) => k.startsWith(PREFIX.history) || k === "problem")) showHistory();
  if (changed.some((k) => k.startsWith(PREFIX.pending))) showWaiting();
});
Promise.all([showSettings(), showHistory(), showWaiting()]).then(() => (document.body.dataset.shown = "yes"));
// A hand-over becomes "waiting" by time alone, not by a change in storage.
setInterval(showWaiting, 1000);
