// Added to a copy of the built extension by the browser test, never shipped.
// An extension page that takes commands from the test's loopback server
// (long polling /next), runs them with the extension's own modules and the
// browser's API, and posts each result back to /result.
import { api, bindBrowser } from "../src/browser/api.js";
import { prepareRequest } from "../src/background/handover.js";
import { MENU, onMenuClicked, sendSelection } from "../src/background/menus.js";
import { ask, REQUESTS } from "../src/browser/messaging.js";
import { saveSettings } from "../src/browser/settings.js";

bindBrowser();

// The test's server, at the path of this browser's commands (/b/<n>): a
// driver of a browser that has ended takes none of the next one's.
const server = new URL(location.href).searchParams.get("server");

// What the driver and the pages it opens say while a command runs: the
// test shows the last of it when a command gets no answer.
function say(text) {
  fetch(`${server}/said`, { method: "POST", body: String(text) }).catch(() => {});
}
addEventListener("error", (e) => say(`driver error: ${e.message} (${e.filename}:${e.lineno})`));
addEventListener("unhandledrejection", (e) => say(`driver rejection: ${e.reason?.message ?? e.reason}`));

// A tab opened on an address has loaded it: complete, and no longer the
// blank page a new tab starts with (Firefox can call that complete too).
async function waitForTab(tabId) {
  let tab = null;
  // Ten seconds by the clock: a driver in a background tab may have its
  // timers slowed.
  for (const end = Date.now() + 10_000; Date.now() < end; ) {
    tab = await api.tabs.get(tabId);
    if (tab.status === "complete" && tab.url && tab.url !== "about:blank") return tab;
    await new Promise((r) => setTimeout(r, 50));
  }
  say(`tab ${tabId} still ${tab?.status} at ${tab?.url}`);
  return api.tabs.get(tabId);
}

// The first true value of `probe` within ten seconds (by the clock), else null.
async function until(probe, bound = 10_000) {
  for (const end = Date.now() + bound; Date.now() < end; ) {
    const value = probe();
    if (value) return value;
    await new Promise((r) => setTimeout(r, 50));
  }
  return probe() || null;
}

// One of the extension's pages opened in a tab, and its window once it has
// loaded. The page is found among the extension's own views: a tab does not
// show the address of the extension's own page to an extension without the
// "tabs" permission in every version of Chromium.
async function openPage(path, active = false, windowId = undefined) {
  say(`opening ${path}`);
  const url = api.runtime.getURL(path);
  const tab = await api.tabs.create({ url, active, windowId });
  say(`${path}: tab ${tab.id} made`);
  // A loaded machine (a soak's eight downloads at once) may take Firefox
  // well over ten seconds to load a page.
  const view = await until(() =>
    api.extension.getViews({ type: "tab" }).find((v) => v.location.href === url && v.document.readyState === "complete"), 30_000,
  );
  if (!view) {
    await api.tabs.remove(tab.id).catch(() => {});
    throw new Error(`${path} did not open within 30 s`);
  }
  say(`${path}: open`);
  view.addEventListener("error", (e) => say(`${path} error: ${e.message} (${e.filename}:${e.lineno})`));
  view.addEventListener("unhandledrejection", (e) => say(`${path} rejection: ${e.reason?.message ?? e.reason}`));
  return { tab, view, doc: view.document };
}

// A download as the browser's list shows it.
function downloadShown(d) {
  return {
    id: d.id, url: d.url, state: d.state, paused: d.paused, filename: d.filename, byExtensionId: d.byExtensionId ?? null,
    incognito: d.incognito ?? null, error: d.error ?? null, canResume: d.canResume ?? null, exists: d.exists ?? null,
    bytesReceived: d.bytesReceived ?? null,
  };
}

// What the popup shows once it has read the settings.
function popupShown(doc) {
  const rule = doc.querySelector("input[name=siteRule]:checked");
  return {
    site: doc.getElementById("site").textContent,
    rule: rule ? rule.value : null,
    ruleLocked: Boolean(rule?.disabled),
    catching: doc.getElementById("catching").checked,
    label: doc.querySelector("[data-i18n=popupCatching]").textContent,
    dir: doc.documentElement.dir,
    lang: doc.documentElement.lang,
    catchingDisabled: doc.getElementById("catching").disabled,
    catchingManaged: !doc.getElementById("catchingManaged").hidden,
    media: doc.querySelectorAll("#media li").length,
    bridge: doc.getElementById("bridge").hidden ? "" : doc.getElementById("bridge").textContent,
    waiting: [...doc.querySelectorAll("#waiting li")].map((li) => ({
      text: li.textContent,
      answers: [...li.querySelectorAll("button[data-choice]")].map((b) => b.dataset.choice),
    })),
    recent: [...doc.querySelectorAll("#recent li")].map((li) => ({
      text: li.textContent,
      retry: li.querySelector("button[data-retry]")?.dataset.retry ?? null,
    })),
  };
}

// One of the extension's pages open in a tab, by its address.
function viewAt(url) {
  return api.extension.getViews({ type: "tab" }).find((v) => v.location.href === url) ?? null;
}

const commands = {
  // The link picker opened on a tab: how many links it lists and renders,
  // then the links `choose` picked one by one through its text filter, and
  // sent.
  async picker({ tabId, choose }) {
    const { tab, view, doc } = await openPage(`src/pages/picker.html?tab=${tabId}`);
    await until(() => doc.querySelectorAll(".picked").length > 0);
    const listed = doc.getElementById("count").textContent;
    const rendered = doc.querySelectorAll(".picked").length;
    const text = doc.getElementById("text");
    for (const url of choose) {
      text.value = new URL(url).pathname;
      text.dispatchEvent(new view.Event("input"));
      const box = await until(() => [...doc.querySelectorAll("input[data-url]")].find((b) => b.dataset.url === url));
      if (!box) throw new Error(`the picker does not list ${url}`);
      box.click();
    }
    text.value = "";
    text.dispatchEvent(new view.Event("input"));
    const chosen = doc.getElementById("count").textContent;
    doc.getElementById("send").click();
    return { listed, rendered, chosen, pickerTab: tab.id };
  },
  async hello() {
    return { userAgent: navigator.userAgent, id: api.runtime.id };
  },
  async open({ url }) {
    // In the driver's own window (a normal one): the browser's current
    // window may be a private one the test opened meanwhile.
    const own = await api.windows.getCurrent();
    const tab = await api.tabs.create({ url, active: true, windowId: own.id });
    const done = await waitForTab(tab.id);
    return { tabId: done.id, title: done.title, url: done.url };
  },
  async close({ tabId }) {
    await api.tabs.remove(tabId);
    return {};
  },
  async menu({ tabId, menuItemId, linkUrl, linkText }) {
    const tab = await api.tabs.get(tabId);
    const info = { menuItemId: MENU[menuItemId], pageUrl: tab.url, linkUrl, linkText, frameId: 0 };
    const outcome = await onMenuClicked(info, tab);
    return { outcome: outcome ?? null };
  },
  // `agree`: the question asked before many links are sent is answered yes
  // (the extension's scripts in the page ask with confirm()).
  async selectAndSend({ tabId, agree = false }) {
    await api.scripting.executeScript({
      target: { tabId },
      func: (yes) => {
        const range = document.createRange();
        range.selectNodeContents(document.getElementById("selection"));
        getSelection().removeAllRanges();
        getSelection().addRange(range);
        if (yes) globalThis.confirm = () => true;
      },
      args: [agree],
    });
    return sendSelection(await api.tabs.get(tabId), 0);
  },
  // A window of its own on the address (a private one where asked): its tab
  // is the one shown there.
  async openPrivate({ url, incognito = true }) {
    const win = await api.windows.create({ url, incognito, focused: true });
    const tab = await waitForTab(win.tabs[0].id);
    return { windowId: win.id, tabId: tab.id, url: tab.url };
  },
  async closeWindow({ windowId }) {
    await api.windows.remove(windowId);
    return {};
  },
  async storage({ area }) {
    return api.storage[area].get(null);
  },
  // What the browser counts an area's items as.
  async bytesInUse({ area }) {
    return { bytes: await api.storage[area].getBytesInUse(null) };
  },
  async waiting() {
    return { waiting: await ask(REQUESTS.waitingHandOvers) };
  },
  // The options page as the user sees it: a field's value, whether it can
  // be changed, and the note beside it.
  async optionsField({ id }) {
    const { tab, doc } = await openPage("src/pages/options.html", true);
    const el = doc.getElementById(id);
    await until(() => el.value || el.disabled);
    const note = el.closest(".setting").querySelector(".managed");
    const field = { value: el.value, disabled: el.disabled, note: note && !note.hidden ? note.textContent : "" };
    await api.tabs.remove(tab.id);
    return field;
  },
  // The options page's answer for the held downloads it asks about
  // ("browser" or "tarnwick"), clicked as a user clicks it: how many.
  async chooseOnOptions({ choice }) {
    const { tab, doc } = await openPage("src/pages/options.html", true);
    const index = choice === "browser" ? 0 : 1;
    const buttons = await until(() => {
      const rows = [...doc.querySelectorAll("#waiting tbody tr")].filter((r) => r.querySelectorAll("button").length === 2);
      return rows.length ? rows.map((r) => r.querySelectorAll("button")[index]) : null;
    });
    for (const b of buttons ?? []) b.click();
    await until(() => doc.querySelectorAll("#waiting tbody button").length === 0);
    await api.tabs.remove(tab.id);
    return { chosen: buttons?.length ?? 0 };
  },
  // The popup's page, opened in a tab over a page of the test's: the site
  // it names and that site's rule as the popup shows them.
  async popup({ tabId, media = false }) {
    // In the tab's own window: the popup shows that window's active tab.
    const { windowId } = await api.tabs.update(tabId, { active: true });
    const { tab, doc } = await openPage("src/pages/popup.html", false, windowId);
    let shown = (await until(() => doc.getElementById("site").textContent)) ? popupShown(doc) : null;
    if (shown && media) shown = (await until(() => doc.querySelectorAll("#media li").length)) ? popupShown(doc) : shown;
    await api.tabs.remove(tab.id);
    return shown;
  },
  // One of the extension's pages in front, in the window of tab `tabId`
  // where given (the popup as a page, for that tab: ?tab=), once it has
  // shown what it reads: its tab and address, for trusted input and checks.
  async showPage({ path, tabId = null }) {
    const windowId = tabId === null ? undefined : (await api.tabs.get(tabId)).windowId;
    const { tab, doc } = await openPage(path, true, windowId);
    const shown = await until(() =>
      path.includes("picker.html") ? doc.querySelectorAll(".picked").length > 0 : doc.body.dataset.shown === "yes",
    );
    if (!shown) throw new Error(`${path} showed nothing`);
    return { tabId: tab.id, url: api.runtime.getURL(path) };
  },
  // What an open page of the extension shows: for each selector, the text
  // of what it matches that is shown, and whether one is marked invalid.
  async pageText({ url, selectors }) {
    const view = viewAt(url);
    if (!view) throw new Error(`no page at ${url}`);
    const out = {};
    for (const selector of selectors) {
      const found = [...view.document.querySelectorAll(selector)].filter((el) => !el.closest("[hidden]"));
      out[selector] = { texts: found.map((el) => el.textContent.trim()), invalid: found.some((el) => el.getAttribute("aria-invalid") === "true") };
    }
    return out;
  },
  // The popup as a page over tab `tabId`, as it shows itself: see popupShown.
  async popupOver({ url }) {
    const view = viewAt(url);
    if (!view) throw new Error(`no page at ${url}`);
    return popupShown(view.document);
  },
  async media({ tabId }) {
    return { media: await ask(REQUESTS.tabMedia, { tabId }) };
  },
  // A link sent as the picker sends one, by the background: null once
  // handed over, else why not.
  async sendLink({ tabId, url, text = "" }) {
    return { why: await ask(REQUESTS.handOverLink, { tabId, url, text }) };
  },
  async sendMedia({ tabId, url }) {
    return { sent: await ask(REQUESTS.sendMedia, { tabId, url }) };
  },
  // The popup's page in a tab of its own: its texts and direction.
  async popupPage() {
    const { tab, doc } = await openPage("src/pages/popup.html", true);
    await until(() => doc.querySelector("[data-i18n=popupCatching]")?.textContent);
    await until(() => doc.getElementById("catching").checked && doc.body.dataset.shown === "yes");
    return { ...popupShown(doc), tabId: tab.id, url: api.runtime.getURL("src/pages/popup.html") };
  },
  async tabs() {
    return (await api.tabs.query({})).map((t) => ({ tabId: t.id, url: t.url ?? "" }));
  },
  async downloads() {
    return (await api.downloads.search({})).map(downloadShown);
  },
  // The downloads whose address holds `fragment`.
  async downloadsOf({ fragment }) {
    return (await api.downloads.search({})).filter((d) => d.url.includes(fragment)).map(downloadShown);
  },
  // What a user does with a download in the browser's list.
  async cancelDownload({ id }) {
    await api.downloads.cancel(id);
    return {};
  },
  async pauseDownload({ id }) {
    await api.downloads.pause(id);
    return {};
  },
  async resumeDownload({ id }) {
    await api.downloads.resume(id);
    return {};
  },
  async eraseDownload({ id }) {
    await api.downloads.erase({ id });
    return {};
  },
  // The options page's answer for the held downloads it asks about whose
  // address ends with one of `names`, clicked as a user clicks it: the
  // names answered.
  async answerOnOptions({ names, choice }) {
    const { tab, doc } = await openPage("src/pages/options.html", true);
    const index = choice === "browser" ? 0 : 1;
    const asked = () =>
      [...doc.querySelectorAll("#waiting tbody tr")]
        .filter((r) => r.querySelectorAll("button").length === 2)
        .map((r) => ({ row: r, name: names.find((n) => r.textContent.includes(n)) }))
        .filter((r) => r.name);
    const rows = (await until(() => asked().length && asked())) ?? [];
    for (const { row } of rows) row.querySelectorAll("button")[index].click();
    await until(() => asked().length === 0);
    await api.tabs.remove(tab.id);
    return { answered: rows.map((r) => r.name) };
  },
  // Chromium: a button of the held downloads' notification clicked (0: the
  // browser, 1: Tarnwick), through the listeners the background registered
  // for it (the tests' trace.js keeps them); the notifications pressed.
  async pressHeldButton({ button }) {
    return api.runtime.sendMessage({ testNotificationButton: button });
  },
  async notifications() {
    const { lastNotification } = await api.storage.local.get("lastNotification");
    return { ids: Object.keys(await api.notifications.getAll()), made: lastNotification ?? null };
  },
  async history() {
    return { history: await ask(REQUESTS.recentHandOvers, { incognito: true }) };
  },
  // Items that fill the browser's storage for settings up to its number of
  // items (`fill`), or removed again (`fill` 0).
  async fillSync({ fill }) {
    const all = await api.storage.sync.get(null);
    const fillers = Object.keys(all).filter((k) => k.startsWith("filler."));
    if (!fill) {
      if (fillers.length) await api.storage.sync.remove(fillers);
      return { items: Object.keys(all).length - fillers.length };
    }
    const items = {};
    for (let i = 0; Object.keys(all).length + i < fill; i += 1) items[`filler.${i}`] = 1;
    await api.storage.sync.set(items);
    return { items: Object.keys(await api.storage.sync.get(null)).length };
  },
  async settings({ changes }) {
    return saveSettings(changes);
  },
  // The step times the test's copy of the extension recorded (trace.js).
  async traces() {
    const all = await api.storage.session.get(null);
    return { traces: Object.entries(all).filter(([key]) => key.startsWith("trace.")).map(([, value]) => value) };
  },
  // Each download's steps through its owner and the cancels asked for
  // (trace.js), by download id.
  async traceSteps({ on }) {
    await api.storage.local.set({ traceSteps: Boolean(on) });
    return {};
  },
  async steps() {
    const all = await api.storage.session.get(null);
    return { steps: Object.entries(all).filter(([key]) => key.startsWith("steps.")).map(([key, value]) => ({ key, ...value })) };
  },
  // The time spent in the listeners every request passes through, in total
  // since the background started (trace.js).
  async listenerTimes() {
    const { listenerTimes } = await api.storage.session.get("listenerTimes");
    return listenerTimes ?? {};
  },
  async badge() {
    return { text: await api.action.getBadgeText({}) };
  },
  // The extension's own work for one link: the cookie lookup and the request.
  async measure({ url, pageUrl, runs }) {
    const times = [];
    let request = "";
    for (let i = 0; i < runs; i += 1) {
      const start = performance.now();
      request = await prepareRequest({ kind: "queue", url, pageTitle: "measure", pageUrl, storeId: undefined });
      times.push(performance.now() - start);
    }
    times.sort((a, b) => a - b);
    return { median: times[Math.floor(times.length / 2)], max: times[times.length - 1], request };
  },
};

// Runs one command and posts its result.
async function run(command) {
  let result;
  say(`command ${command.op}`);
  try {
    result = { ok: true, value: await commands[command.op](command) };
  } catch (error) {
    result = { ok: false, error: String(error?.message ?? error) };
  }
  await fetch(`${server}/result`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ seq: command.seq, ...result }),
  }).catch(() => {});
}

// Commands run as they come, several at once where the test sends several
// (each result names its command).
async function loop() {
  for (;;) {
    let command;
    try {
      command = await (await fetch(`${server}/next`)).json();
    } catch {
      await new Promise((r) => setTimeout(r, 200));
      continue;
    }
    if (command.op === "idle") continue;
    if (command.op === "quit") return;
    run(command);
  }
}

loop();
