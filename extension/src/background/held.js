// Downloads held while a host runs: giving one back to the browser or
// removing it, what a restarted background does with the held downloads an
// earlier one left (it asks the user, once), and the user's answer.
import { api, isFirefox } from "../browser/api.js";
import { t } from "../browser/i18n.js";
import { allPending, putPending, remember, sessionArea } from "../browser/storage.js";
import { cancelledByUser, recoveryStep } from "../rules/held.js";
import { HANDED_OVER, LEFT_TO_BROWSER } from "../rules/history.js";
import { refreshBadge } from "./badge.js";
import { dropRecord, forgetAllRecords, INSTANCE, records } from "./held-records.js";
import { askAboutHeld } from "./notifications.js";

// The download leaves the browser's list (and its partial file goes). One
// that completed in the browser meanwhile (the user resumed it) stays: its
// file is there, and an erase would take only its entry.
export async function removeFromBrowser(id) {
  const [now] = await api.downloads.search({ id }).catch(() => []);
  if (now?.state === "complete") return false;
  await api.downloads.cancel(id).catch(() => {});
  await api.downloads.erase({ id }).catch(() => {});
  return true;
}

// The download goes on in the browser, unless it is complete already, gone
// from the list, or the user cancelled it meanwhile. Firefox cannot resume
// a download held before its first bytes arrived: there it starts again (as
// a download of this extension, which the filters then leave alone).
// `held`: the download as the browser showed it once held.
export async function giveBack(item, held = null) {
  const [now] = await api.downloads.search({ id: item.id });
  if (!now || now.state === "complete") return;
  if (cancelledByUser(now, held)) return;
  if (now.state === "in_progress" && now.canResume !== false) {
    try {
      await api.downloads.resume(item.id);
      return;
    } catch {
      // start it again below
    }
  }
  if (now.state === "in_progress" && !now.paused) return; // it runs
  await api.downloads.cancel(item.id).catch(() => {});
  await api.downloads.erase({ id: item.id }).catch(() => {});
  const again = { url: item.url, saveAs: false, conflictAction: "uniquify" };
  const name = String(item.filename || "").split(/[\\/]/).pop();
  if (name) again.filename = name;
  // Only Firefox knows these options; Chromium refuses a call that has them.
  if (isFirefox()) {
    if (item.cookieStoreId) again.cookieStoreId = item.cookieStoreId;
    if (item.incognito) again.incognito = true;
  }
  await api.downloads.download(again);
}

// ---- held downloads whose hand-over lost its answer ---------------------------

let earlier = null;

// The downloads an earlier background held (their records read once a
// start): a browser that reports one of them again to this background
// (Chromium asks a restarted worker for a held download's file name again)
// gets no second hand-over of it; the user is asked about it instead.
export function heldByEarlier() {
  earlier ??= allPending(sessionArea()).then(
    (pending) => new Set(Object.entries(pending).filter(([, r]) => r.instance !== INSTANCE).map(([id]) => Number(id))),
    () => new Set(),
  );
  return earlier;
}

// After a restart of the background: a download held by an earlier
// background had a host running whose answer is lost. Whether Tarnwick
// took it is not known, so it stays held and the user is asked, once; a
// download the user resumed meanwhile, or one gone or complete, is
// dropped. Returns how many were newly asked about.
export async function recoverPending() {
  let asked = 0;
  for (const [id, record] of Object.entries(await allPending(sessionArea()))) {
    const [item] = await api.downloads.search({ id: Number(id) }).catch(() => []);
    const step = recoveryStep(record, item, INSTANCE);
    if (step === "drop") {
      await dropRecord(id);
      continue;
    }
    const kept = step === "ask" ? { ...record, asked: true } : record;
    records.set(Number(id), kept);
    if (step === "ask") {
      await putPending(sessionArea(), id, kept).catch(() => {});
      asked += 1;
    }
  }
  if (asked) await askAboutHeld(asked);
  await refreshBadge();
  return asked;
}

// The user's answer for a held download: "browser" gives it back, "tarnwick"
// leaves it to Tarnwick (it is removed from the browser).
export async function resolveHeld(id, choice) {
  const record = records.get(Number(id));
  if (!record) return false;
  const [item] = await api.downloads.search({ id: Number(id) }).catch(() => []);
  await dropRecord(id);
  const incognito = Boolean(record.incognito);
  if (choice === "browser") {
    if (item) await giveBack(item);
    await remember(record.url, LEFT_TO_BROWSER, t("whyChoseBrowser"), { incognito }).catch(() => {});
  } else {
    if (item) await removeFromBrowser(item.id);
    await remember(record.url, HANDED_OVER, t("whyLeftToTarnwick"), { incognito }).catch(() => {});
  }
  await refreshBadge();
  return true;
}

// Every download the user is asked about, answered at once.
export async function resolveAllAsked(choice) {
  for (const [id, record] of [...records]) if (record.asked) await resolveHeld(id, choice);
}

// The records of private windows' downloads (their last window closed: the
// browser ends those downloads).
export async function forgetPrivateHeld() {
  for (const [id, record] of [...records]) if (record.incognito) await dropRecord(id);
}

// For the tests: the memory of a background that has just started.
export function forgetAllHeld() {
  forgetAllRecords();
  earlier = null;
}
