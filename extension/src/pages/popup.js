// The toolbar popup: catching on or off, the rule for the current tab's
// site, and what the bridge did last.
import { api, bindBrowser } from "../browser/api.js";
import { localizePage, outcomeText, t } from "../browser/i18n.js";
import { ask, inPrivateContext, REQUESTS } from "../browser/messaging.js";
import { loadSettings, loadSettingsAndManaged, saveSettings } from "../browser/settings.js";
import { readProblem } from "../browser/storage.js";
import { HANDED_OVER, LEFT_TO_BROWSER } from "../rules/history.js";
import { siteRuleOf } from "../rules/settings.js";
import { hostOf, siteOf } from "../rules/site.js";

bindBrowser();

const $ = (id) => document.getElementById(id);

async function currentTab() {
  const [tab] = await api.tabs.query({ active: true, currentWindow: true });
  return tab;
}

// Catching as it is in force: a value the organisation set is shown as such,
// and the switch cannot change it.
function showCatching({ settings, managedKeys }) {
  const managed = managedKeys.includes("catching");
  $("catching").checked = settings.catching;
  $("catching").disabled = managed;
  $("catchingManaged").hidden = !managed;
}

// What the browser refused to save, where it did.
function showSaved({ error }) {
  $("notSaved").hidden = !error;
  $("notSaved").textContent = error ? t("settingsNotSaved", error) : "";
}

async function show() {
  const [current, tab, history, problem] = await Promise.all([
    loadSettingsAndManaged(),
    currentTab(),
    ask(REQUESTS.recentHandOvers, { incognito: inPrivateContext() }),
    readProblem(),
  ]);
  const { settings } = current;
  showCatching(current);
  const host = tab?.url && /^https?:/.test(tab.url) ? hostOf(tab.url) : "";
  $("siteSection").hidden = !host;
  if (host) {
    $("site").textContent = siteOf(host);
    $("siteRule").value = siteRuleOf(settings.siteRules, tab.url) ?? "";
  }
  const last = history[0];
  if (last) {
    const outcome = outcomeText(last.outcome);
    $("last").textContent = `${last.address}: ${last.why ? `${outcome} (${last.why})` : outcome}`;
  }
  $("todo").hidden = !problem;
  if (tab) showMedia(tab.id, await ask(REQUESTS.tabMedia, { tabId: tab.id }));
}

// An address shortened to its host and the end of its path.
function shortAddress(url) {
  try {
    const u = new URL(url);
    const path = u.pathname.length > 28 ? `…${u.pathname.slice(-27)}` : u.pathname;
    return u.host + path;
  } catch {
    return url;
  }
}

function sizeText(size) {
  if (size === null || size === undefined) return "";
  return size >= 1024 * 1024 ? `${(size / 1024 / 1024).toFixed(1)} MiB` : `${Math.ceil(size / 1024)} KiB`;
}

function showMedia(tabId, media) {
  $("mediaSection").hidden = media.length === 0;
  const list = $("media");
  list.replaceChildren();
  for (const m of media) {
    const item = document.createElement("li");
    const kind = document.createElement("span");
    kind.className = "kind";
    kind.textContent = m.kind;
    const address = document.createElement("span");
    address.className = "address";
    address.textContent = [shortAddress(m.url), sizeText(m.size)].filter(Boolean).join(" · ");
    address.title = m.url;
    const send = document.createElement("button");
    send.type = "button";
    send.textContent = t("menuLinkToQueue");
    send.addEventListener("click", async () => {
      send.disabled = true;
      const ok = await ask(REQUESTS.sendMedia, { tabId, url: m.url });
      send.textContent = outcomeText(ok ? HANDED_OVER : LEFT_TO_BROWSER);
    });
    item.append(kind, address, send);
    list.append(item);
  }
}

$("catching").addEventListener("change", async () => {
  const saved = await saveSettings({ catching: $("catching").checked });
  showCatching(saved);
  showSaved(saved);
});
$("siteRule").addEventListener("change", async () => {
  const tab = await currentTab();
  const site = siteOf(hostOf(tab.url));
  const { siteRules } = await loadSettings();
  const rules = { ...siteRules };
  if ($("siteRule").value) rules[site] = $("siteRule").value;
  else delete rules[site];
  showSaved(await saveSettings({ siteRules: rules }));
});
$("pick").addEventListener("click", async () => {
  const tab = await currentTab();
  await api.tabs.create({ url: api.runtime.getURL(`src/pages/picker.html?tab=${tab.id}`) });
  globalThis.close();
});
$("options").addEventListener("click", (e) => {
  e.preventDefault();
  api.runtime.openOptionsPage();
});
localizePage();
show();
