// Cases a hostile page or an unlucky user can bring about, each at the level
// that shows it: the background as the browser runs it (main.js against the
// stand-in browser).
import assert from "node:assert/strict";
import { test } from "node:test";

import { lifeOf, settled, watchSteps } from "../src/background/owner.js";
import { REQUESTS } from "../src/browser/messaging.js";
import { isHeld, LONGEST_RECORDED_URL, MAX_HELD } from "../src/rules/download-life.js";
import { ask, boot, quiet, wait } from "./background.mjs";
import { reportDownload, startDownload } from "./fake-browser.mjs";

let nextId = 9100;
const newId = () => (nextId += 1);

// Resolves once download `id` reaches `state` in its life.
function reaches(id, state) {
  return new Promise((resolve) => {
    const stop = watchSteps((s) => {
      if (s.id === id && s.state === state) {
        stop();
        resolve();
      }
    });
  });
}

test("Firefox: a held download the user retried, complete in the browser before the host is asked, is not handed to Tarnwick too", async () => {
  const browser = await boot({ firefox: true });
  const id = newId();
  const url = `https://files.example/dl/small-${id}.zip`;
  const held = reaches(id, "held");
  // Reported before its size: the request waits a moment for the answer's headers.
  reportDownload(browser, startDownload(browser, { id, url, fileSize: -1, totalBytes: -1 }));
  await held;
  // The user retries it in the downloads panel; a small file is complete at once.
  browser.downloads.userResumes(id);
  browser.downloads.progress(id, { finish: true });
  await wait(400);
  await quiet();
  const inBrowser = browser.downloadsMap.get(id)?.state === "complete";
  const toTarnwick = browser.messagesToHost.length > 0;
  assert.ok(!(inBrowser && toTarnwick), "the file is complete in the browser and the link was handed to Tarnwick as well");
});

test("a download whose address is longer than a held record keeps stays with the browser, and nothing of it is stored", async () => {
  // address length -> held (and handed over) or kept by the browser
  const cases = [
    [LONGEST_RECORDED_URL - 200, true],
    [LONGEST_RECORDED_URL + 1, false],
    [1024 * 1024, false],
  ];
  for (const [length, held] of cases) {
    const browser = await boot();
    const id = newId();
    const head = `https://files.example/dl/long-${id}.zip?`;
    const url = head + "q".repeat(length - head.length);
    reportDownload(browser, startDownload(browser, { id, url }));
    await wait(50);
    await quiet();
    const stored = JSON.stringify([browser.storage.local.data, browser.storage.session.data]);
    assert.ok(stored.length < 4 * LONGEST_RECORDED_URL, `${length}: ${stored.length} characters stored`);
    assert.equal(browser.messagesToHost.length, held ? 1 : 0, `${length}: handed over`);
    assert.equal(browser.downloadsMap.get(id)?.state, held ? undefined : "in_progress", `${length}: ${browser.downloadsMap.get(id)?.state}`);
  }
});

test("Firefox: a private window's link sent from the context menu leaves nothing once its last private window closed", async () => {
  const browser = await boot({ firefox: true });
  await browser.storage.sync.set({ privateWindows: true });
  browser.fire("storage.onChanged", { privateWindows: { newValue: true } }, "sync");
  let answer;
  browser.hostAnswer = () => new Promise((resolve) => { answer = resolve; });
  const url = `https://files.example/dl/private-menu-${newId()}.zip`;
  const tab = { ...browser.tabsList.find((t) => t.id === 2), cookieStoreId: "firefox-private" };
  browser.fire("contextMenus.onClicked", { menuItemId: "qav-link-queue", linkUrl: url, linkText: "x", pageUrl: tab.url }, tab);
  while (!answer) await wait(10);
  // The user closes the last private window while the host still works.
  browser.windowsList = browser.windowsList.filter((w) => !w.incognito);
  browser.tabsList = browser.tabsList.filter((t) => !t.incognito);
  browser.fire("windows.onRemoved", 2);
  await wait(50);
  await quiet();
  answer({ text: "OK", handover: "not-delivered" });
  await wait(50);
  await quiet();
  const left = JSON.stringify([browser.storage.session.data, browser.storage.local.data]);
  assert.equal(left.includes("private-menu"), false, "the private window's address outlives its session");
  // A later private window's popup offers it.
  const offered = await ask(browser, { request: REQUESTS.retryableLinks, incognito: true });
  assert.deepEqual(offered, []);
});

test("downloads reported together are never held beyond the budget", async () => {
  const browser = await boot({ quick: true });
  browser.hostAnswer = () => new Promise(() => {}); // a host still delivering: every one stays held
  const ids = [];
  for (let i = 0; i < MAX_HELD + 20; i += 1) {
    const id = newId();
    ids.push(id);
    reportDownload(browser, startDownload(browser, { id, url: `https://files.example/dl/together-${id}.zip` }));
  }
  await wait(200);
  await settled({ withHosts: false });
  const held = ids.filter((id) => isHeld(lifeOf(id)));
  const running = ids.filter((id) => browser.downloadsMap.get(id)?.state === "in_progress" && !browser.downloadsMap.get(id)?.paused);
  assert.equal(held.length, MAX_HELD);
  assert.equal(running.length, 20, "the rest stay with the browser, running");
});
