// Download interception: a download the browser starts and the filters
// take is paused at once and handed to the bridge; only once the host has
// answered is it cancelled and erased from the browser's list. When the
// bridge is missing, fails or is late, the download goes on in the browser:
// never both, never neither.
import { api } from "./api.js";
import { handOver } from "./bridge.js";
import { catchVerdict } from "./filters.js";
import { clearPending, loadSettings, markPending, pendingDownloads, postedUrls } from "./settings.js";
import { clearProblem, HANDED_OVER, LEFT_TO_BROWSER, remember, reportProblem } from "./status.js";

// Chromium lets an extension hold a download before its file is named (and
// so before it can finish): there the decision waits for the file name.
// Firefox names the file before it reports the download.
export function decidesOnFileName() {
  return Boolean(api.downloads.onDeterminingFilename);
}

// One decision per download, however many events ask for it.
const decisions = new Map();

function decide(item) {
  if (!decisions.has(item.id)) {
    decisions.set(
      item.id,
      takeOver(item).finally(() => setTimeout(() => decisions.delete(item.id), 60_000)),
    );
  }
  return decisions.get(item.id);
}

export function onCreated(item) {
  if (decidesOnFileName()) return;
  decide(item).catch(() => {});
}

// Chromium: the file name is suggested only once the download is either
// handed over (then it is cancelled) or left to the browser.
export function onDeterminingFilename(item, suggest) {
  decide(item).then(
    (handedOver) => {
      if (!handedOver) suggest();
    },
    () => suggest(),
  );
  return true; // suggest() comes later
}

async function pageTitleOf(referrer) {
  if (!referrer) return "";
  try {
    const tabs = await api.tabs.query({});
    return tabs.find((t) => t.url === referrer)?.title ?? "";
  } catch {
    return "";
  }
}

function storeOf(item) {
  if (item.cookieStoreId) return item.cookieStoreId; // Firefox names it
  return item.incognito ? "1" : "0";
}

// true when the download went to the bridge (and is gone from the browser).
async function takeOver(item) {
  const settings = await loadSettings();
  const verdict = catchVerdict(item, settings, { ownId: api.runtime.id, postedUrls: await postedUrls() });
  const url = item.finalUrl || item.url;
  if (!verdict.caught) {
    if (verdict.reportable) await remember(url, LEFT_TO_BROWSER, verdict.reason);
    return false;
  }
  try {
    await api.downloads.pause(item.id);
  } catch {
    // It finished (or failed) before it could be held: it is the browser's.
    await remember(url, LEFT_TO_BROWSER, "it had finished before it could be held");
    return false;
  }
  await markPending(item.id, url);
  try {
    await handOver({
      kind: settings.program,
      url,
      pageTitle: await pageTitleOf(item.referrer),
      pageUrl: item.referrer || null,
      storeId: storeOf(item),
    });
  } catch (error) {
    await giveBack(item);
    await remember(url, LEFT_TO_BROWSER, error.message);
    await reportProblem(error);
    return false;
  } finally {
    await clearPending(item.id);
  }
  await api.downloads.cancel(item.id).catch(() => {});
  await api.downloads.erase({ id: item.id }).catch(() => {});
  await remember(url, HANDED_OVER);
  await clearProblem();
  return true;
}

// The download goes on in the browser. Firefox cannot resume a download
// held before its first bytes arrived: there it starts again (as a download
// of this extension, which the filters then leave alone).
export async function giveBack(item) {
  const [now] = await api.downloads.search({ id: item.id });
  if (!now || now.state === "complete") return;
  if (now.state === "in_progress" && now.canResume !== false) {
    try {
      await api.downloads.resume(item.id);
      return;
    } catch {
      // start it again below
    }
  }
  await api.downloads.cancel(item.id).catch(() => {});
  await api.downloads.erase({ id: item.id }).catch(() => {});
  const again = { url: item.url, saveAs: false, conflictAction: "uniquify" };
  const name = String(item.filename || "").split(/[\\/]/).pop();
  if (name) again.filename = name;
  if (item.cookieStoreId) again.cookieStoreId = item.cookieStoreId;
  if (item.incognito) again.incognito = true;
  await api.downloads.download(again);
}

// After a restart of the background worker: a download that was held for a
// hand-over that never ended is given back to the browser.
export async function recoverPending() {
  for (const [id, { url }] of Object.entries(await pendingDownloads())) {
    const [item] = await api.downloads.search({ id: Number(id) }).catch(() => []);
    if (item && item.paused) {
      await giveBack(item).catch(() => {});
      await remember(url, LEFT_TO_BROWSER, "the hand-over was cut short by a restart");
    }
    await clearPending(Number(id));
  }
}
