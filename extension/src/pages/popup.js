// The toolbar popup: catching on or off; whether the bridge can be reached;
// the current tab's site and its rule, changed with one click; downloads
// waiting for the user's answer; the page's media; the last few hand-overs,
// and for a link that did not reach Tarnwick, its download in the browser.
// Opened with ?tab=<id> it shows that tab's site and media (the popup of a
// tab opened as a page of its own); otherwise the window's active tab's.
import { api, bindBrowser } from "../browser/api.js";
import { localizePage, outcomeText, t } from "../browser/i18n.js";
import { ask, inPrivateContext, REQUESTS } from "../browser/messaging.js";
import { loadSettings, loadSettingsAndManaged, saveSettings } from "../browser/settings.js";
import { readProblem } from "../browser/storage.js";
import { BRIDGE_ADVICE } from "../rules/bridge-state.js";
import { HANDED_OVER, LEFT_TO_BROWSER, loggableAddress, POPUP_RECENT } from "../rules/history.js";
import { siteStateOf, withSiteRule } from "../rules/settings.js";
import {
  addressText, answerButtons, askList, byId as $, element, focusQuietly, keepFocusWhileRendering, timeText, waitingList,
} from "./page.js";

bindBrowser();

const incognito = inPrivateContext();
const askedTab = Number(new URL(location.href).searchParams.get("tab")) || null;
// The tab the popup was opened over: asked once, as it opens (the popup
// opened as a page is the active tab itself afterwards).
const tabNow = askedTab ? api.tabs.get(askedTab).catch(() => null) : api.tabs.query({ active: true, currentWindow: true }).then(([tab]) => tab ?? null);

// Catching as it is in force: a value the organisation set is shown as such,
// and the switch cannot change it.
function showCatching({ settings, managedKeys }) {
  const managed = managedKeys.includes("catching");
  $("catching").checked = settings.catching;
  $("catching").disabled = managed;
  $("catchingManaged").hidden = !managed;
}

// What the browser refused to save, at the control that asked.
function showSaved({ error }) {
  $("notSaved").textContent = error ? t("settingsNotSaved", error) : "";
}

// The line that says the bridge cannot be reached, and what to do.
async function showBridge() {
  const state = await ask(REQUESTS.bridgeState);
  const advice = BRIDGE_ADVICE[state];
  $("bridge").hidden = !advice;
  $("bridge").textContent = advice ? t(advice) : "";
}

// The tab's site, its rule, and what keeps the rule from being changed here.
function showSite(tab, { settings, managedKeys }) {
  const state = siteStateOf(tab?.url, settings, managedKeys);
  $("siteSection").hidden = !state;
  if (!state) return;
  $("site").textContent = state.site;
  for (const radio of document.querySelectorAll("input[name=siteRule]")) {
    radio.checked = state.locked ? radio.value === "never" : radio.value === state.rule;
    radio.disabled = Boolean(state.locked);
  }
  $("siteLocked").hidden = !state.locked;
  $("siteLocked").textContent = state.locked
    ? t(state.locked === "organisation" ? "siteLockedOrganisation" : "siteLockedExcluded", state.pattern)
    : "";
}

async function changeSiteRule(rule) {
  const tab = await tabNow;
  const state = siteStateOf(tab?.url, await loadSettings());
  if (!state) return;
  const { siteRules } = await loadSettings();
  const saved = await saveSettings({ siteRules: withSiteRule(siteRules, state.site, rule) });
  showSite(tab, saved);
  showSaved(saved);
}

const waitingNow = waitingList(incognito);

// Held downloads waiting for their hand-over; where the user is asked
// (whether Tarnwick took one is not known), both answers. A private
// window's only to a popup of a private window.
async function showWaiting() {
  const waiting = await waitingNow();
  if (!waiting) return;
  $("waitingSection").hidden = waiting.length === 0;
  keepFocusWhileRendering($("waiting"), () =>
    waiting.map((w) => {
      const item = element("li", { dataset: { id: w.id } }, [
        addressText(loggableAddress(w.url)),
        element("div", { className: "meta", textContent: w.asked ? timeText(w.time) : `${timeText(w.time)} · ${t("optWaitingForBridge")}` }),
      ]);
      if (w.asked) {
        const buttons = answerButtons(w, () => Promise.all([showWaiting(), showRecent()]));
        item.append(element("div", { className: "actions" }, buttons));
      }
      return item;
    }),
    $("recentHeading"),
  );
}

// The last few hand-overs, how each ended, and for a link that did not
// reach Tarnwick and is still kept, its download in the browser.
async function showRecent() {
  const [history, retryable] = await Promise.all([
    askList(REQUESTS.recentHandOvers, { incognito }),
    askList(REQUESTS.retryableLinks, { incognito }),
  ]);
  const recent = history.slice(0, POPUP_RECENT);
  $("nothingYet").hidden = recent.length > 0;
  keepFocusWhileRendering($("recent"), () =>
    recent.map((h) => {
      const outcome = outcomeText(h.outcome);
      const item = element("li", {}, [
        addressText(h.address || t("optNoAddress")),
        element("div", { className: "meta", textContent: `${timeText(h.time)} · ${h.why ? `${outcome}: ${h.why}` : outcome}` }),
      ]);
      if (h.retry && retryable.includes(h.retry)) {
        const button = element("button", {
          type: "button",
          textContent: t("choiceBrowser"),
          dataset: { retry: h.retry },
          onclick: async () => {
            button.disabled = true;
            const started = await ask(REQUESTS.downloadInBrowser, { name: h.retry, incognito });
            const said = element("p", { className: "note", role: "status", textContent: t(started ? "popupDownloading" : "popupNotKept") });
            button.replaceWith(said);
            focusQuietly(said);
          },
        });
        item.append(element("div", { className: "actions" }, [button]));
      }
      return item;
    }),
  );
}

function sizeText(size) {
  if (size === null || size === undefined) return "";
  return size >= 1024 * 1024 ? `${(size / 1024 / 1024).toFixed(1)} MiB` : `${Math.ceil(size / 1024)} KiB`;
}

// The tab's media, each with its button to send it.
function showMedia(tabId, media) {
  $("mediaSection").hidden = media.length === 0;
  $("media").replaceChildren(
    ...media.map((m) => {
      const send = element("button", {
        type: "button",
        textContent: t("menuLinkToQueue"),
        onclick: async () => {
          send.disabled = true;
          const ok = await ask(REQUESTS.sendMedia, { tabId, url: m.url });
          send.textContent = outcomeText(ok ? HANDED_OVER : LEFT_TO_BROWSER);
          showRecent();
        },
      });
      return element("li", {}, [
        element("div", {}, [element("span", { className: "kind", textContent: m.kind }), addressText(m.url)]),
        m.size === null || m.size === undefined ? "" : element("div", { className: "meta", textContent: sizeText(m.size) }),
        element("div", { className: "actions" }, [send]),
      ]);
    }),
  );
}

async function show() {
  const [current, tab, problem] = await Promise.all([loadSettingsAndManaged(), tabNow, readProblem()]);
  showCatching(current);
  showSite(tab, current);
  $("todo").hidden = !problem;
  await Promise.all([showBridge(), showWaiting(), showRecent()]);
  if (tab) showMedia(tab.id, await askList(REQUESTS.tabMedia, { tabId: tab.id }));
  document.body.dataset.shown = "yes";
}

$("catching").addEventListener("change", async () => {
  const saved = await saveSettings({ catching: $("catching").checked });
  showCatching(saved);
  showSaved(saved);
});
$("siteRule").addEventListener("change", (e) => changeSiteRule(e.target.value));
$("pick").addEventListener("click", async () => {
  const tab = await tabNow;
  if (!tab) return;
  await api.tabs.create({ url: api.runtime.getURL(`src/pages/picker.html?tab=${tab.id}`) });
  globalThis.close();
});
$("options").addEventListener("click", (e) => {
  e.preventDefault();
  api.runtime.openOptionsPage();
});
localizePage();
show();
// A held download's hand-over becomes "waiting" by time alone, and the user
// may be asked about one while the popup is open.
setInterval(() => showWaiting().catch(() => {}), 1000);
