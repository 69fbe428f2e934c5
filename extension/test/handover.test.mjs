// The background's orchestration of a caught download, against a stand-in
// browser (fake-browser.mjs): held, handed to the host, and then either
// removed from the browser or given back, never both and never neither.
import assert from "node:assert/strict";
import { test } from "node:test";

import { decide, notePostedForm, onSendHeaders, recoverPending, SENT_WAIT_MS } from "../src/background/downloads.js";
import { HELD_NOTIFICATION, PROBLEM_NOTIFICATION } from "../src/background/notifications.js";
import { bindBrowser } from "../src/browser/api.js";
import { settingsChanged } from "../src/browser/settings.js";
import { allPending, putPending, readHistory } from "../src/browser/storage.js";
import { HANDED_OVER, LEFT_TO_BROWSER } from "../src/rules/history.js";
import { fakeBrowser, startDownload } from "./fake-browser.mjs";

function freshBrowser(options) {
  const browser = fakeBrowser(options);
  bindBrowser(browser);
  settingsChanged();
  return browser;
}

const names = (browser) => browser.calls.map(([name]) => name);
let nextId = 100;
const newId = () => (nextId += 1);

test("a download the host took is held while the host runs, then cancelled and erased; the request carries what the browser sent", async () => {
  const browser = freshBrowser();
  const url = "https://files.example/dl/big.zip";
  onSendHeaders({
    url, method: "GET", type: "main_frame", tabId: 1,
    requestHeaders: [{ name: "Cookie", value: "sid=abc; theme=dark" }, { name: "User-Agent", value: "TestBrowser/1.0" }],
  });
  const item = startDownload(browser, { id: newId(), url });
  let atHost = null;
  const send = browser.runtime.sendNativeMessage;
  browser.runtime.sendNativeMessage = (host, message) => {
    atHost = { calls: names(browser), pending: Object.keys(browser.storage.session.data).filter((k) => k.startsWith("pending.")) };
    return send(host, message);
  };

  assert.equal(await decide(item), true);
  assert.deepEqual(atHost.calls, ["pause"], "held before the host is asked, and nothing else done yet");
  assert.deepEqual(atHost.pending, [`pending.${item.id}`], "its record is there for a restarted background");
  assert.deepEqual(names(browser).filter((n) => n !== "badge"), ["pause", "cancel", "erase"]);
  const [{ host, message }] = browser.messagesToHost;
  assert.equal(host, "qavchromemsghost");
  const lines = message.text.split("%0D%0A");
  assert.deepEqual(lines.slice(0, 3), ["QAVQueue Parameter File", url, "pagetitle=The page"]);
  assert.ok(lines.includes("agent=TestBrowser/1.0"), lines);
  assert.ok(lines.includes("cookielist=sid=abc; theme=dark"), lines);
  assert.deepEqual(await allPending(browser.storage.session), {});
  const [entry] = await readHistory(browser.storage.local);
  assert.equal(entry.outcome, HANDED_OVER);
});

test("a download reported before its request's headers waits for them, and works them out when none come", async () => {
  const browser = freshBrowser();
  const url = "https://files.example/dl/early.zip";
  const decided = decide(startDownload(browser, { id: newId(), url }));
  await new Promise((resolve) => setTimeout(resolve, 40));
  onSendHeaders({
    url, method: "GET", type: "main_frame", tabId: 1,
    requestHeaders: [{ name: "Cookie", value: "late=yes" }, { name: "User-Agent", value: "TestBrowser/2.0" }],
  });
  assert.equal(await decided, true);
  const lines = browser.messagesToHost[0].message.text.split("%0D%0A");
  assert.ok(lines.includes("cookielist=late=yes") && lines.includes("agent=TestBrowser/2.0"), lines);

  // No request seen at all: the cookies the browser holds for the link are taken.
  browser.cookies.getAll = async () => [{ name: "held", value: "1", domain: "files.example", hostOnly: true, path: "/",
    secure: true, httpOnly: false, sameSite: "lax", session: true, storeId: "0" }];
  const started = Date.now();
  assert.equal(await decide(startDownload(browser, { id: newId(), url: "https://files.example/dl/unseen.zip" })), true);
  assert.ok(Date.now() - started >= SENT_WAIT_MS - 20, "it waited for the headers first");
  assert.ok(browser.messagesToHost[1].message.text.split("%0D%0A").includes("cookielist=held=1"), browser.messagesToHost[1]);
});

test("a host that handed nothing on gives the download back: resumed, never erased, the reason kept and reported", async () => {
  const answers = [
    [{ text: "OK", handover: "not-installed" }, "whyNotInstalled"],
    [{ text: "OK", handover: "too-old" }, "whyTooOld"],
    [{ text: "OK", handover: "not-started" }, "whyNotStarted"],
    [{ text: "OK", handover: "not-delivered" }, "whyNotDelivered"],
    [{ text: "OK", handover: "unknown" }, "whyUnknown"],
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
  notePostedForm(posted);
  assert.equal(await decide(startDownload(browser, { id: newId(), url: posted })), false, "a form POST's answer");
  assert.deepEqual(names(browser).filter((n) => n !== "badge"), [], "nothing held, erased or resumed");
  assert.equal(browser.messagesToHost.length, 0);
});

test("a download that ended before it could be held stays the browser's, with no record left", async () => {
  const browser = freshBrowser();
  const item = startDownload(browser, { id: newId(), url: "https://files.example/dl/quick.zip", state: "complete" });
  assert.equal(await decide(item), false);
  assert.equal(browser.messagesToHost.length, 0);
  assert.deepEqual(await allPending(browser.storage.session), {});
  assert.match((await readHistory(browser.storage.local))[0].why, /^whyFinishedEarly/);
});

test("however many events ask about one download, it is decided once and sent once", async () => {
  const browser = freshBrowser();
  const item = startDownload(browser, { id: newId(), url: "https://files.example/dl/once.zip" });
  const answers = await Promise.all([decide(item), decide(item), decide({ ...item })]);
  assert.deepEqual(answers, [true, true, true]);
  assert.equal(browser.messagesToHost.length, 1);
});

test("after a restart, a download an earlier background held stays held and the user is asked", async () => {
  const browser = freshBrowser();
  const item = startDownload(browser, { id: newId(), url: "https://files.example/dl/lost.zip", paused: true });
  await putPending(browser.storage.session, item.id, { url: item.url, time: Date.now() - 10_000, incognito: false, instance: "an-earlier-one" });
  const gone = newId();
  await putPending(browser.storage.session, gone, { url: "https://files.example/dl/gone.zip", time: 1, incognito: false, instance: "an-earlier-one" });

  await recoverPending();
  const pending = await allPending(browser.storage.session);
  assert.deepEqual(Object.keys(pending), [String(item.id)], "the one no longer in the browser's list is dropped");
  assert.equal(pending[item.id].ask, true);
  assert.ok(browser.calls.some(([name, id]) => name === "notify" && id === HELD_NOTIFICATION));
  assert.deepEqual(names(browser).filter((n) => ["pause", "resume", "cancel", "erase"].includes(n)), [], "the download is left as it is");
  assert.equal(browser.downloadsMap.get(item.id).paused, true);
});
