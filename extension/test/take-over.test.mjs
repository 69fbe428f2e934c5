// The background's take-over of a download the browser starts, against a
// stand-in browser (fake-browser.mjs): held, handed to the host, and then
// either removed from the browser or given back, never both and never
// neither, whatever fails on the way; the download's own request's headers;
// held downloads after restarts of the background; private windows closing.
import assert from "node:assert/strict";
import { test } from "node:test";

import { forgetAllClicks, noteClick } from "../src/background/clicks.js";
import { notePostedForm } from "../src/background/form-posts.js";
import { HELD_NOTIFICATION, PROBLEM_NOTIFICATION } from "../src/background/notifications.js";
import {
  answer, determiningFilename, erased, lifeOf, report, restartForTests, settled, start,
} from "../src/background/owner.js";
import { onWindowRemoved } from "../src/background/private-windows.js";
import { fromOwnPage, onMessage } from "../src/background/requests.js";
import { closeGateForTests } from "../src/background/ready.js";
import { forgetAllRequests, onSendHeaders, SENT_WAIT_MS } from "../src/background/sent-headers.js";
import { noteTab, seedTabs } from "../src/background/contexts.js";
import { bindBrowser } from "../src/browser/api.js";
import { REQUESTS } from "../src/browser/messaging.js";
import { settingsChanged } from "../src/browser/settings.js";
import { allPending, putPending, readHistory } from "../src/browser/storage.js";
import { END, STATE } from "../src/rules/download-life.js";
import { HANDED_OVER, LEFT_TO_BROWSER } from "../src/rules/history.js";
import { fakeBrowser, startDownload } from "./fake-browser.mjs";

function freshBrowser(options) {
  const browser = fakeBrowser(options);
  bindBrowser(browser);
  settingsChanged();
  forgetAllRequests();
  forgetAllClicks();
  restartForTests();
  closeGateForTests();
  for (const tab of browser.tabsList) noteTab(tab);
  return browser;
}

// The browser reports the download; once the owner has done all it does
// (the host answered), whether it went to Tarnwick.
async function decide(item) {
  await report(item);
  await settled();
  return lifeOf(item.id)?.end === END.tarnwick;
}

// A background that starts again: its memory gone, the records read.
async function restarted() {
  restartForTests();
  closeGateForTests();
  await start();
  await settled();
}

const names = (browser) => browser.calls.map(([name]) => name);
let nextId = 100;
const newId = () => (nextId += 1);
let nextRequest = 1;

// The browser sends a request's headers (onSendHeaders), `ago` ms before now.
function sends(url, { cookie = "", agent = "TestBrowser/1.0", type = "main_frame", tabId = 1, ago = 5, ...rest } = {}) {
  onSendHeaders({
    requestId: String((nextRequest += 1)), url, method: "GET", type, tabId, timeStamp: Date.now() - ago,
    requestHeaders: [{ name: "Cookie", value: cookie }, { name: "User-Agent", value: agent }], ...rest,
  });
}

const linesOf = (message) => message.text.split("%0D%0A");

test("a download the host took is held while the host runs, then cancelled and erased; the request carries what the browser sent", async () => {
  const browser = freshBrowser();
  const url = "https://files.example/dl/big.zip";
  sends(url, { cookie: "sid=abc; theme=dark" });
  const item = startDownload(browser, { id: newId(), url });
  let atHost = null;
  const send = browser.runtime.sendNativeMessage;
  browser.runtime.sendNativeMessage = (host, message) => {
    atHost = { calls: names(browser), pending: Object.keys(browser.storage.local.data).filter((k) => k.startsWith("pending.")) };
    return send(host, message);
  };

  assert.equal(await decide(item), true);
  assert.deepEqual(atHost.calls, ["pause"], "held before the host is asked, and nothing else done yet");
  assert.deepEqual(atHost.pending, [`pending.${item.id}`], "its record is there for a restarted background");
  assert.deepEqual(names(browser).filter((n) => n !== "badge"), ["pause", "cancel", "erase"]);
  const [{ host, message }] = browser.messagesToHost;
  assert.equal(host, "qavchromemsghost");
  const lines = linesOf(message);
  assert.deepEqual(lines.slice(0, 3), ["QAVQueue Parameter File", url, "pagetitle=The page"]);
  assert.ok(lines.includes("agent=TestBrowser/1.0"), lines);
  assert.ok(lines.includes("cookielist=sid=abc; theme=dark"), lines);
  assert.deepEqual(await allPending(browser.storage.local), {});
  const [entry] = await readHistory(browser.storage.local);
  assert.equal(entry.outcome, HANDED_OVER);
});

test("the download's own request, not the last request of its address", async () => {
  // requests of the address around the download's own -> the cookie handed over
  const cases = [
    ["another tab's fetch without credentials after it", [{ cookie: "", type: "xmlhttprequest", tabId: 3, ago: 2 }], "sid=USER"],
    ["an image of the same address after it", [{ cookie: "img=1", type: "image", ago: 2 }], "sid=USER"],
    ["a fetch that set its own user agent", [{ cookie: "x=1", agent: "Page/9", type: "xmlhttprequest", ago: 1 }], "sid=USER"],
    ["a private window's navigation after it", [{ cookie: "private=1", tabId: 2, ago: 3 }], "sid=USER"],
    ["an older request of the same context before it", [{ cookie: "older=1", ago: 500 }], "sid=USER"],
    ["another tab's navigation after the download was reported", [{ cookie: "later=1", ago: -50 }], "sid=USER"],
  ];
  for (const [what, others, cookie] of cases) {
    const browser = freshBrowser();
    const url = `https://files.example/dl/own-${newId()}.zip`;
    sends(url, { cookie: "sid=USER", ago: 10 });
    for (const other of others) sends(url, other);
    assert.equal(await decide(startDownload(browser, { id: newId(), url })), true, what);
    const lines = linesOf(browser.messagesToHost[0].message);
    assert.ok(lines.includes(`cookielist=${cookie}`), `${what}: ${lines}`);
    assert.ok(lines.includes("agent=TestBrowser/1.0"), `${what}: ${lines}`);
  }
  // A private window's download takes its own request, never the normal window's.
  const browser = freshBrowser();
  const url = "https://files.example/dl/private-own.zip";
  sends(url, { cookie: "normal=1", ago: 20 });
  sends(url, { cookie: "private=1", tabId: 2, ago: 10 });
  await browser.storage.sync.set({ privateWindows: true });
  settingsChanged();
  assert.equal(await decide(startDownload(browser, { id: newId(), url, incognito: true })), true);
  assert.ok(linesOf(browser.messagesToHost[0].message).includes("cookielist=private=1"));
});

test("a download reported before its request's headers waits for them, and works them out when none come", async () => {
  const browser = freshBrowser();
  const url = "https://files.example/dl/early.zip";
  const decided = decide(startDownload(browser, { id: newId(), url }));
  await new Promise((resolve) => setTimeout(resolve, 40));
  // Sent before the download was reported, told afterwards.
  sends(url, { cookie: "late=yes", agent: "TestBrowser/2.0", ago: 60 });
  assert.equal(await decided, true);
  const lines = linesOf(browser.messagesToHost[0].message);
  assert.ok(lines.includes("cookielist=late=yes") && lines.includes("agent=TestBrowser/2.0"), lines);

  // No request seen at all: the cookies the browser holds for the link are taken.
  browser.cookies.getAll = async () => [{ name: "held", value: "1", domain: "files.example", hostOnly: true, path: "/",
    secure: true, httpOnly: false, sameSite: "lax", session: true, storeId: "0" }];
  const started = Date.now();
  assert.equal(await decide(startDownload(browser, { id: newId(), url: "https://files.example/dl/unseen.zip" })), true);
  assert.ok(Date.now() - started >= SENT_WAIT_MS - 20, "it waited for the headers first");
  assert.ok(linesOf(browser.messagesToHost[1].message).includes("cookielist=held=1"), browser.messagesToHost[1]);
});

test("a host that handed nothing on gives the download back: resumed, never erased, the reason kept and reported", async () => {
  const answers = [
    [{ text: "OK", handover: "not-installed" }, "whyNotInstalled"],
    [{ text: "OK", handover: "too-old" }, "whyTooOld"],
    [{ text: "OK", handover: "not-started" }, "whyNotStarted"],
    [{ text: "OK", handover: "not-delivered" }, "whyNotDelivered"],
    [new Error("Specified native messaging host not found."), "whyCannotStart"],
    [{ text: "busy" }, "whyAnswered"],
  ];
  for (const [answer, why] of answers) {
    const browser = freshBrowser();
    browser.hostAnswer = answer;
    const item = startDownload(browser, { id: newId(), url: `https://files.example/dl/${why}.zip` });
    assert.equal(await decide(item), false, why);
    const done = names(browser).filter((n) => n !== "badge" && n !== "notify");
    assert.deepEqual(done, ["pause", "resume"], why);
    assert.equal(browser.downloadsMap.get(item.id).paused, false, why);
    assert.deepEqual(await allPending(browser.storage.session), {}, why);
    const [entry] = await readHistory(browser.storage.local);
    assert.equal(entry.outcome, LEFT_TO_BROWSER, why);
    assert.match(entry.why, new RegExp(`^${why}`), why);
    assert.ok(browser.calls.some(([name, id]) => name === "notify" && id === PROBLEM_NOTIFICATION), why);
  }
});

test("a download whose record cannot be written is not kept held: given back with the reason", async () => {
  const browser = freshBrowser();
  browser.storage.local.full = true;
  const item = startDownload(browser, { id: newId(), url: "https://files.example/dl/full.zip" });
  assert.equal(await decide(item), false);
  assert.equal(browser.messagesToHost.length, 0, "the host is never asked");
  assert.equal(browser.downloadsMap.get(item.id).paused, false, "it runs in the browser");
  assert.ok(!names(browser).includes("erase") && !names(browser).includes("cancel"));
  assert.deepEqual(await allPending(browser.storage.local), {});
  const [entry] = await readHistory(browser.storage.local);
  assert.match(entry.why, /^whyNoRecord/);
  assert.ok(browser.calls.some(([name, id]) => name === "notify" && id === PROBLEM_NOTIFICATION));
});

test("a storage that is full everywhere leaves every download in exactly one place", async () => {
  for (const answer of [{ text: "OK", handover: "started" }, { text: "OK", handover: "not-delivered" }]) {
    const browser = freshBrowser();
    browser.hostAnswer = answer;
    browser.storage.session.full = true;
    browser.storage.local.full = true;
    const item = startDownload(browser, { id: newId(), url: "https://files.example/dl/everything-full.zip" });
    assert.equal(await decide(item), false);
    const d = browser.downloadsMap.get(item.id);
    assert.ok(d && d.state === "in_progress" && !d.paused, "the browser has it, running");
    assert.equal(browser.messagesToHost.length, 0);
  }
});

test("anything that fails once the download is held gives it back", async () => {
  const browser = freshBrowser();
  // The browser's list fails once, as the download was just held.
  const search = browser.downloads.search;
  const pause = browser.downloads.pause;
  let failOnce = false;
  browser.downloads.pause = async (id) => {
    await pause(id);
    failOnce = true;
  };
  browser.downloads.search = (query) => {
    if (failOnce) {
      failOnce = false;
      throw new TypeError("the downloads list is not there");
    }
    return search(query);
  };
  const item = startDownload(browser, { id: newId(), url: "https://files.example/dl/broken.zip" });
  assert.equal(await decide(item), false);
  assert.equal(browser.downloadsMap.get(item.id).paused, false, "resumed");
  assert.deepEqual(await allPending(browser.storage.local), {});
  assert.equal(browser.messagesToHost.length, 0);
  const [entry] = await readHistory(browser.storage.local);
  assert.equal(entry.outcome, LEFT_TO_BROWSER);
  assert.match(entry.why, /downloads list/);
});

test("downloads the bridge does not take are never held and never reach the host", async () => {
  const browser = freshBrowser();
  const cases = [
    ["a small file", { fileSize: 1000, totalBytes: 1000 }],
    ["a type not caught", { url: "https://files.example/page.html", mime: "text/html" }],
    ["a blob: address", { url: "blob:https://files.example/1234" }],
    ["the extension's own download", { byExtensionId: "bridge@test" }],
  ];
  for (const [what, fields] of cases) {
    const item = startDownload(browser, { id: newId(), url: "https://files.example/dl/some.zip", ...fields });
    assert.equal(await decide(item), false, what);
  }
  const posted = "https://files.example/form-answer.zip";
  await notePostedForm({ url: posted, tabId: 1 });
  assert.equal(await decide(startDownload(browser, { id: newId(), url: posted })), false, "a form POST's answer");
  // As the browser reports a form sent with POST: its request's headers.
  const sentPost = "https://files.example/export.zip";
  sends(sentPost, { method: "POST", type: "sub_frame" });
  await new Promise((resolve) => setTimeout(resolve, 20)); // the note is written
  assert.equal(await decide(startDownload(browser, { id: newId(), url: sentPost })), false, "a form POST seen as it was sent");
  // A page's own fetch with POST is no form: its address is not kept from the bridge.
  const fetched = "https://files.example/api/report.zip";
  sends(fetched, { method: "POST", type: "xmlhttprequest" });
  sends(fetched);
  assert.deepEqual(names(browser).filter((n) => n !== "badge"), [], "nothing held, erased or resumed");
  assert.equal(browser.messagesToHost.length, 0);
  assert.equal(await decide(startDownload(browser, { id: newId(), url: fetched })), true, "a fetch's POST is no form");
});

test("an organisation's catching off holds against the force keys", async () => {
  const browser = freshBrowser();
  browser.storage.managed = { get: async () => ({ catching: false }) };
  settingsChanged();
  const url = "https://files.example/dl/forced.zip";
  noteClick({ url, mods: { alt: true, shift: true } }, { id: "bridge@test", tab: { id: 1, incognito: false } });
  assert.equal(await decide(startDownload(browser, { id: newId(), url, tabId: 1 })), false);
  assert.equal(browser.messagesToHost.length, 0);
  // Without the organisation's value the same keys hand it over.
  const again = freshBrowser();
  await again.storage.sync.set({ catching: false });
  settingsChanged();
  const url2 = "https://files.example/dl/forced2.zip";
  noteClick({ url: url2, mods: { alt: true, shift: true } }, { id: "bridge@test", tab: { id: 1, incognito: false } });
  assert.equal(await decide(startDownload(again, { id: newId(), url: url2, tabId: 1 })), true);
});

test("a click's keys apply to a download of its own context only", async () => {
  const browser = freshBrowser();
  await browser.storage.sync.set({ catching: false });
  settingsChanged();
  const url = "https://files.example/dl/context.zip";
  // Alt+Shift in a private tab: a normal window's download of the same address is not forced.
  noteClick({ url, mods: { alt: true, shift: true } }, { id: "bridge@test", tab: { id: 2, incognito: true } });
  assert.equal(await decide(startDownload(browser, { id: newId(), url })), false);
  assert.equal(browser.messagesToHost.length, 0);
});

test("a bypass click that starts no download of its own gets the browser's download of its link", async () => {
  const browser = freshBrowser({ firefox: true });
  const url = "https://files.example/dl/alt-click.zip";
  noteClick({ url: `${url}#top`, mods: { alt: true } }, { id: "bridge@test", tab: { id: 1, incognito: false, cookieStoreId: "firefox-default" } });
  await new Promise((resolve) => setTimeout(resolve, 1700));
  const started = browser.calls.filter(([name]) => name === "download");
  assert.equal(started.length, 1);
  assert.equal(started[0][1].url, `${url}#top`);
  assert.equal(started[0][1].cookieStoreId, "firefox-default");
  // The download it starts is the extension's own: the bridge leaves it.
  assert.equal(await decide(startDownload(browser, { id: newId(), url, byExtensionId: "bridge@test" })), false);
  // A click that did start its download gets none besides.
  const other = "https://files.example/dl/alt-click-2.zip";
  noteClick({ url: other, mods: { alt: true } }, { id: "bridge@test", tab: { id: 1, incognito: false } });
  assert.equal(await decide(startDownload(browser, { id: newId(), url: other, tabId: 1 })), false);
  await new Promise((resolve) => setTimeout(resolve, 1700));
  assert.equal(browser.calls.filter(([name]) => name === "download").length, 1);
});

test("a download that completed in the browser meanwhile is not erased", async () => {
  const browser = freshBrowser({ firefox: true });
  const item = startDownload(browser, { id: newId(), url: "https://files.example/dl/done.zip" });
  browser.runtime.sendNativeMessage = async (host, message) => {
    browser.messagesToHost.push({ host, message });
    Object.assign(browser.downloadsMap.get(item.id), { state: "complete", paused: false }); // resumed and finished meanwhile
    return { text: "OK", handover: "started" };
  };
  await decide(item);
  assert.ok(!names(browser).includes("erase") && !names(browser).includes("cancel"), names(browser));
  assert.ok(browser.downloadsMap.has(item.id));
});

test("however many events ask about one download, it is decided once and sent once", async () => {
  const browser = freshBrowser();
  const item = startDownload(browser, { id: newId(), url: "https://files.example/dl/once.zip" });
  const answers = await Promise.all([decide(item), decide(item), decide({ ...item })]);
  assert.deepEqual(answers, [true, true, true]);
  assert.equal(browser.messagesToHost.length, 1);
});

test("after restarts, a held download is asked about once, whether the user resumed it or not", async () => {
  const browser = freshBrowser();
  const held = startDownload(browser, { id: newId(), url: "https://files.example/dl/lost.zip", paused: true });
  const firefoxHeld = startDownload(browser, { id: newId(), url: "https://files.example/dl/ff.zip", state: "interrupted", error: "USER_CANCELED", paused: false });
  const resumed = startDownload(browser, { id: newId(), url: "https://files.example/dl/resumed.zip", paused: false });
  const gone = newId();
  for (const [id, url] of [[held.id, held.url], [firefoxHeld.id, firefoxHeld.url], [resumed.id, resumed.url], [gone, "https://files.example/dl/gone.zip"]])
    await putPending(browser.storage.session, id, { url, time: Date.now() - 10_000, incognito: false, instance: "an-earlier-one" });

  await restarted();
  const asked = [held, firefoxHeld, resumed].map((d) => lifeOf(d.id)?.state);
  // The one resumed while its host ran: asked about as well, paused again
  // first (the background that withheld its file name has ended).
  assert.deepEqual(asked, [STATE.askedUser, STATE.askedUser, STATE.askedUser], "the held ones are asked about");
  const records = async () => ({ ...(await allPending(browser.storage.session)), ...(await allPending(browser.storage.local)) });
  const pending = await records();
  assert.deepEqual(Object.keys(pending).sort(), [String(held.id), String(firefoxHeld.id), String(resumed.id)].sort());
  assert.equal(pending[held.id].phase, "user");
  const notifications = () => browser.calls.filter(([name, id]) => name === "notify" && id === HELD_NOTIFICATION).length;
  assert.ok(notifications() >= 1);
  const askedOnce = notifications();
  assert.deepEqual(browser.calls.filter(([n]) => ["pause", "resume", "cancel", "erase"].includes(n)).map(([n, id]) => [n, id]), [["pause", resumed.id]],
    "the resumed one is paused again, the others are left as they are");

  // A second restart: nobody is asked again.
  await restarted();
  assert.equal(notifications(), askedOnce);
  // The user resumes one meanwhile (Chromium cannot finish it before its
  // name is given): the next restart keeps asking, once.
  browser.downloads.userResumes(held.id);
  await restarted();
  assert.deepEqual(Object.keys(await records()).sort(), [String(held.id), String(firefoxHeld.id), String(resumed.id)].sort());
  assert.equal(notifications(), askedOnce);
});

test("a download an earlier background held, reported again to this one, is not handed over again", async () => {
  const browser = freshBrowser();
  const item = startDownload(browser, { id: newId(), url: "https://files.example/dl/again.zip", paused: true });
  await putPending(browser.storage.session, item.id, { url: item.url, time: Date.now(), incognito: false, instance: "an-earlier-one" });
  await restarted();
  assert.equal(await decide(item), false);
  assert.equal(browser.messagesToHost.length, 0);
  assert.deepEqual(names(browser).filter((n) => n !== "badge" && n !== "notify"), [], "left held, for the user to decide");
  assert.equal(lifeOf(item.id).state, STATE.askedUser);
  assert.equal((await allPending(browser.storage.local))[item.id].instance, "an-earlier-one", "its record stays");
});

test("when the last private window closes, what the bridge kept of private windows goes", async () => {
  const browser = freshBrowser();
  await browser.storage.sync.set({ privateWindows: true });
  settingsChanged();
  const url = "https://files.example/dl/private.zip";
  sends(url, { cookie: "private=1", tabId: 2 });
  await decide(startDownload(browser, { id: newId(), url, incognito: true }));
  await decide(startDownload(browser, { id: newId(), url: "https://files.example/dl/normal.zip" }));
  const history = () => readHistory(browser.storage.local, browser.storage.session);
  assert.equal((await history()).length, 2);
  assert.equal(JSON.stringify(browser.storage.local.data).includes("private.zip"), false, "nothing private in storage.local");

  // A page of a normal window never sees the private entries.
  const ask = (message) => new Promise((resolve) => {
    onMessage(message, { id: "bridge@test", url: "ext://bridge/src/pages/options.html" }, resolve);
  });
  assert.deepEqual((await ask({ request: REQUESTS.recentHandOvers, incognito: false })).map((h) => h.address), ["https://files.example/…/normal.zip"]);
  assert.equal((await ask({ request: REQUESTS.recentHandOvers, incognito: true })).length, 2);

  // A private window is still open: everything stays.
  browser.windowsList = [{ id: 1, incognito: false }, { id: 3, incognito: true }];
  await onWindowRemoved();
  assert.equal((await history()).length, 2);
  // The last one closes.
  browser.windowsList = [{ id: 1, incognito: false }];
  await onWindowRemoved();
  assert.deepEqual((await history()).map((h) => h.address), ["https://files.example/…/normal.zip"]);
  assert.equal(JSON.stringify(browser.storage.session.data).includes("private"), false, JSON.stringify(browser.storage.session.data));
});

test("a page's request is answered only when it comes from the extension's own pages", async () => {
  const browser = freshBrowser();
  await seedTabs();
  const own = { id: "bridge@test", url: "ext://bridge/src/pages/popup.html" };
  const strangers = [
    ["a web page's content script", { id: "bridge@test", url: "https://evil.example/", tab: { id: 1 } }],
    ["another extension", { id: "other@example", url: "ext://other/page.html" }],
    ["no sender", undefined],
  ];
  assert.equal(fromOwnPage(own), true);
  for (const [what, sender] of strangers) {
    assert.equal(fromOwnPage(sender), false, what);
    let answered = false;
    const later = onMessage({ request: REQUESTS.sendMedia, tabId: 1, url: "https://files.example/m.mp4" }, sender, () => {
      answered = true;
    });
    assert.equal(later, undefined, what);
    assert.equal(answered, false, what);
  }
  assert.equal(browser.messagesToHost.length, 0);
});

// Chromium numbers a private window's downloads apart from the normal
// window's: two downloads in its list may carry one id, and by id its API
// finds the normal window's first. Neither is ever acted on for the other.
test("Chromium: two downloads with one id (a private window's and a normal one's) are never acted on for each other", async () => {
  const until = async (ready) => {
    for (let i = 0; i < 200 && !ready(); i += 1) await new Promise((resolve) => setTimeout(resolve, 5));
    assert.ok(ready(), "in time");
  };
  const url = (name) => `https://files.example/dl/${name}.zip`;
  // The host's answer, once the test lets it go.
  const heldHost = (browser, answer) => {
    let letGo;
    const gate = new Promise((resolve) => { letGo = resolve; });
    browser.hostAnswer = async () => {
      await gate;
      return answer;
    };
    return () => letGo();
  };
  const suggestFor = (browser, item) => () => browser.calls.push(["suggest", item.id, item.incognito]);
  // The first download held (its host's answer waiting), then the other
  // window's download with the same id reported (a later start time); the
  // first's decision, the host let go, and the other.
  const heldThenAnother = async (browser, id, { first, other, answer }) => {
    const letGo = heldHost(browser, answer);
    const decided = decide(startDownload(browser, { id, ...first }));
    await until(() => browser.downloadsMap.get(id)?.paused);
    const later = startDownload(browser, { id, startTime: "2026-01-01T00:00:00.000Z", ...other }, { sharesId: true });
    determiningFilename(later, suggestFor(browser, later));
    return { decided, letGo, later };
  };
  const touched = (browser, id) => browser.calls.filter(([name, which]) => ["pause", "resume", "cancel"].includes(name) && which === id);
  const cases = [
    {
      name: "both listed as they are decided: the private one stays the browser's, untouched; the normal one (found first) is handed over and erased by its start time",
      async run(browser, id) {
        const normal = startDownload(browser, { id, url: url("normal-a") });
        const secret = startDownload(browser, { id, url: url("private-a"), incognito: true, startTime: "2026-01-01T00:00:00.000Z" }, { sharesId: true });
        assert.equal(await decide(secret), false);
        const [entry] = await readHistory(browser.storage.session);
        assert.equal(entry.outcome, LEFT_TO_BROWSER);
        assert.match(entry.why, /whySharedNumber/);
        assert.deepEqual(touched(browser, id), []);
        assert.equal(await decide(normal), true);
        assert.ok(browser.calls.some(([name, which, start]) => name === "erase" && which === id && start === normal.startTime));
        const left = browser.downloadsMap.get(id);
        assert.equal(left.url, secret.url);
        assert.ok(left.state === "in_progress" && !left.paused, "the private one runs on");
        assert.equal(browser.messagesToHost.length, 1);
      },
    },
    {
      name: "a private one comes while the normal one is held: the normal one alone is handed over and erased",
      async run(browser, id) {
        const { decided, letGo, later: secret } = await heldThenAnother(browser, id, {
          first: { url: url("normal-b") }, other: { url: url("private-b"), incognito: true }, answer: { text: "OK", handover: "started" },
        });
        assert.ok(browser.calls.some(([name, which, incognito]) => name === "suggest" && which === id && incognito), "left to the browser at once");
        letGo();
        assert.equal(await decided, true);
        assert.equal(browser.downloadsMap.get(id).url, secret.url, "the private one is left, and found by its id now");
        assert.ok(browser.downloadsMap.get(id).state === "in_progress" && !browser.downloadsMap.get(id).paused);
        assert.equal(browser.messagesToHost.length, 1);
      },
    },
    {
      name: "a private one comes while the normal one is held, and the host delivers nothing: the normal one is resumed, the private one untouched",
      async run(browser, id) {
        const { decided, letGo, later: secret } = await heldThenAnother(browser, id, {
          first: { url: url("normal-h") }, other: { url: url("private-h"), incognito: true }, answer: { text: "OK", handover: "not-delivered" },
        });
        letGo();
        assert.equal(await decided, false);
        const mine = browser.downloadsMap.get(id);
        assert.ok(mine.url === url("normal-h") && mine.state === "in_progress" && !mine.paused, "the normal one runs on");
        const other = browser.otherDownloads.get(id);
        assert.ok(other.url === secret.url && !other.paused && other.state === "in_progress", "the private one is untouched");
        assert.deepEqual(touched(browser, id).map(([n]) => n), ["pause", "resume"]);
      },
    },
    {
      name: "a normal one comes while the private one is held: the private one alone is erased, the normal one never paused or cancelled",
      async run(browser, id) {
        const { decided, letGo, later: normal } = await heldThenAnother(browser, id, {
          first: { url: url("private-c"), incognito: true }, other: { url: url("normal-c") }, answer: { text: "OK", handover: "started" },
        });
        letGo();
        assert.equal(await decided, true);
        const left = browser.downloadsMap.get(id);
        assert.equal(left.url, normal.url);
        assert.ok(left.state === "in_progress" && !left.paused, "the normal one runs on");
        assert.equal(browser.otherDownloads.size, 0, "the private one is gone");
        assert.deepEqual(touched(browser, id).map(([n]) => n), ["pause"], "its pause came before the normal one; no cancel since");
      },
    },
    {
      name: "a normal one comes while the private one is held, and the host delivers nothing: the normal one is not resumed or cancelled in its place",
      async run(browser, id) {
        const { decided, letGo } = await heldThenAnother(browser, id, {
          first: { url: url("private-d"), incognito: true }, other: { url: url("normal-d") }, answer: { text: "OK", handover: "not-delivered" },
        });
        letGo();
        assert.equal(await decided, false);
        assert.deepEqual(touched(browser, id).map(([n]) => n), ["pause"]);
        assert.ok(browser.downloadsMap.get(id).state === "in_progress" && !browser.downloadsMap.get(id).paused);
        assert.ok(!browser.calls.some(([name]) => name === "erase"));
      },
    },
    {
      name: "the other one erased while one is held: the held one's hand-over goes on",
      async run(browser, id) {
        const { decided, letGo } = await heldThenAnother(browser, id, {
          first: { url: url("normal-e") }, other: { url: url("private-e"), incognito: true }, answer: { text: "OK", handover: "started" },
        });
        browser.otherDownloads.delete(id); // the user erases the private one
        await erased(id);
        assert.notEqual(lifeOf(id).state, STATE.ended, "still held");
        letGo();
        assert.equal(await decided, true);
        assert.ok(!browser.downloadsMap.has(id));
      },
    },
    {
      name: "the held one's last steps still run as the other comes: the other is left alone, and the steps end the held one",
      async run(browser, id) {
        const letGo = heldHost(browser, { text: "OK", handover: "not-delivered" });
        const normal = startDownload(browser, { id, url: url("normal-f") });
        const decided = decide(normal);
        await until(() => browser.downloadsMap.get(id)?.paused);
        // The private one is reported as the owner first looks at the list
        // to give the normal one back.
        const search = browser.downloads.search;
        let secret = null;
        browser.downloads.search = async (query) => {
          if (!secret && lifeOf(id)?.state === STATE.ended) {
            secret = startDownload(browser, { id, url: url("private-f"), incognito: true, startTime: "2026-01-01T00:00:00.000Z" }, { sharesId: true });
            determiningFilename(secret, suggestFor(browser, secret));
          }
          return search(query);
        };
        letGo();
        assert.equal(await decided, false);
        assert.ok(secret, "the private one came as the steps ran");
        const mine = browser.downloadsMap.get(id);
        assert.equal(mine.url, normal.url);
        assert.ok(mine.state === "in_progress" && !mine.paused, "the normal one is resumed");
        const other = browser.otherDownloads.get(id);
        assert.ok(other && other.state === "in_progress" && !other.paused, "the private one is untouched");
        assert.ok(!browser.calls.some(([name]) => name === "erase" || name === "download"));
      },
    },
    {
      name: "a normal one comes just as the private one is paused, and the pause reaches it: it is resumed, and the private one is not held",
      async run(browser, id) {
        const pause = browser.downloads.pause;
        let normal = null;
        browser.downloads.pause = async (which) => {
          normal = startDownload(browser, { id, url: url("normal-g"), startTime: "2026-01-01T00:00:00.000Z" }, { sharesId: true });
          determiningFilename(normal, suggestFor(browser, normal));
          return pause(which);
        };
        const secret = startDownload(browser, { id, url: url("private-g"), incognito: true });
        assert.equal(await decide(secret), false);
        const n = browser.downloadsMap.get(id);
        assert.equal(n.url, normal.url);
        assert.ok(n.state === "in_progress" && !n.paused, "the normal one runs again");
        assert.equal(browser.messagesToHost.length, 0);
      },
    },
    {
      name: "a normal one comes just after the private one is paused: the private one is held, the normal one untouched",
      async run(browser, id) {
        const letGo = heldHost(browser, { text: "OK", handover: "started" });
        const pause = browser.downloads.pause;
        browser.downloads.pause = async (which) => {
          await pause(which);
          const normal = startDownload(browser, { id, url: url("normal-i"), startTime: "2026-01-01T00:00:00.000Z" }, { sharesId: true });
          determiningFilename(normal, suggestFor(browser, normal));
        };
        const decided = decide(startDownload(browser, { id, url: url("private-i"), incognito: true }));
        await until(() => lifeOf(id)?.state === STATE.askedHost);
        const normal = browser.downloadsMap.get(id);
        assert.ok(normal.url === url("normal-i") && !normal.paused, "the normal one runs on");
        letGo();
        assert.equal(await decided, true);
        assert.equal(browser.otherDownloads.size, 0, "the private one, handed over, is erased");
        assert.deepEqual(touched(browser, id).map(([n]) => n), ["pause"]);
      },
    },
    {
      name: "a private one started in the same millisecond as the held normal one is told apart by its context",
      async run(browser, id) {
        const startTime = "2026-02-02T00:00:00.000Z";
        const { decided, letGo, later: secret } = await heldThenAnother(browser, id, {
          first: { url: url("same-ms"), startTime }, other: { url: url("same-ms"), incognito: true, startTime },
          answer: { text: "OK", handover: "not-delivered" },
        });
        assert.ok(browser.calls.some(([name, which, incognito]) => name === "suggest" && which === id && incognito), "the private one is the browser's at once");
        letGo();
        assert.equal(await decided, false);
        const mine = browser.downloadsMap.get(id);
        assert.ok(!mine.incognito && mine.state === "in_progress" && !mine.paused, "the normal one is resumed");
        assert.equal(browser.otherDownloads.get(id).url, secret.url);
      },
    },
    {
      name: "a held private one whose id a normal one took, beside another download of its link from the same millisecond: neither other is erased",
      async run(browser, id) {
        const startTime = "2026-03-03T00:00:00.000Z";
        const twin = startDownload(browser, { id: newId(), url: url("twin"), incognito: true, startTime });
        const { decided, letGo } = await heldThenAnother(browser, id, {
          first: { url: url("twin"), incognito: true, startTime }, other: { url: url("normal-j") }, answer: { text: "OK", handover: "started" },
        });
        letGo();
        await decided;
        assert.ok(browser.downloadsMap.has(twin.id), "the other download of the link stays");
        assert.equal(browser.downloadsMap.get(id).url, url("normal-j"), "the normal one stays");
        assert.ok(!browser.calls.some(([name, which]) => name === "cancel" && which === id));
      },
    },
  ];
  const failed = [];
  for (const c of cases) {
    const browser = freshBrowser();
    await browser.storage.sync.set({ privateWindows: true });
    settingsChanged();
    await c.run(browser, newId()).catch((error) => {
      failed.push(`${c.name}: ${error.message}`);
    });
  }
  assert.deepEqual(failed, []);
});

test("Firefox: the user's answer for a download the browser forgot as it started again never reaches a new download given its id", async () => {
  const browser = freshBrowser({ firefox: true });
  const id = newId();
  let letGo;
  browser.hostAnswer = () => new Promise((resolve) => { letGo = resolve; });
  const held = startDownload(browser, { id, url: "https://files.example/dl/held-before-bytes.zip", startTime: "2026-01-01T00:00:00.000Z" });
  report(held);
  for (let i = 0; i < 200 && lifeOf(id)?.state !== STATE.askedHost; i += 1) await new Promise((resolve) => setTimeout(resolve, 5));
  assert.equal(lifeOf(id)?.state, STATE.askedHost);
  // Firefox ends and starts again: it forgot the download, its session is
  // new, and it numbers its downloads anew.
  browser.downloadsMap.delete(id);
  for (const key of Object.keys(await browser.storage.session.get(null))) await browser.storage.session.remove(key);
  await restarted();
  letGo?.({ text: "OK", handover: "started" }); // the earlier background's host, answering too late
  assert.equal(lifeOf(id).state, STATE.askedUser);
  const unrelated = startDownload(browser, { id, url: "https://files.example/dl/unrelated.zip", startTime: "2026-02-01T00:00:00.000Z", bytesReceived: 4096 });
  browser.calls.length = 0;
  await answer(id, "browser");
  await settled();
  assert.deepEqual(browser.calls.filter(([name]) => ["cancel", "erase", "pause"].includes(name)), []);
  const d = browser.downloadsMap.get(id);
  assert.ok(d && d.url === unrelated.url && d.state === "in_progress", "the new download runs on");
  assert.ok(browser.calls.some(([name, options]) => name === "download" && options.url === held.url), "the forgotten one starts again");
});
