// Downloads the bridge holds while a host runs: whether the user cancelled
// one meanwhile, when one counts as waiting, and what a restarted background
// does with the held downloads an earlier background left. Pure.

// A hand-over the host has not answered for this long is shown as waiting.
export const WAIT_NOTICE_MS = 3000;

// Whether the user cancelled a download the bridge held: it shows as
// interrupted by the user, and did not when it was held. (Firefox shows a
// download held before its first bytes arrived that way from the start;
// there a cancel by the user cannot be told apart, and it is given back.)
export function cancelledByUser(now, held) {
  const cancelled = (d) => d?.state === "interrupted" && d?.error === "USER_CANCELED" && !d?.paused;
  return cancelled(now) && !cancelled(held);
}

// Whether the download runs in the browser again (the user resumed it):
// then it is the browser's, and nobody asks about it.
export function runsAgain(item) {
  return item?.state === "in_progress" && !item.paused;
}

// What a restarted background does with a held download's record, given
// the download as the browser shows it now:
// - "drop": it is gone, complete, or runs again: the record goes, nobody asks;
// - "ask": the earlier background's host answer is lost: the user is asked
//   (once: the record says so from then on);
// - "keep": the user was asked already, or it is this background's own.
// Held downloads show as paused (Chromium) or interrupted (Firefox shows
// every held download so, and one the user cancelled alike): both are kept.
export function recoveryStep(record, item, instance) {
  if (!item || item.state === "complete" || runsAgain(item)) return "drop";
  if (record.instance === instance || record.asked) return "keep";
  return "ask";
}

// The answers the user has for a held download, as message keys.
export const HELD_CHOICES = Object.freeze(["choiceBrowser", "choiceTarnwick"]);
