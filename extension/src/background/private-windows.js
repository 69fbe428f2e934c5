// Nothing of a private window outlasts it: when the last private window
// closes, what the bridge kept of private windows goes (the recent
// hand-overs of them, held downloads' records, the headers of their
// requests, their form POSTs, the keys of their clicks, their links kept to
// download in the browser). Their tabs' media
// went with the tabs.
import { forgetPrivateHistory, sessionArea } from "../browser/storage.js";
import { forgetPrivateClicks } from "./clicks.js";
import { privateWindowsOpen } from "./contexts.js";
import { forgetPrivatePosts } from "./form-posts.js";
import { privateSessionEnded } from "./owner.js";
import { forgetPrivateRetries } from "./retry-links.js";
import { forgetPrivateRequests } from "./sent-headers.js";
import { refreshBadge } from "./badge.js";

export async function onWindowRemoved() {
  if (await privateWindowsOpen()) return;
  await Promise.all([
    forgetPrivateClicks().catch(() => {}),
    forgetPrivateHistory(sessionArea()).catch(() => {}),
    privateSessionEnded().catch(() => {}),
    forgetPrivateRequests().catch(() => {}),
    forgetPrivatePosts().catch(() => {}),
    forgetPrivateRetries().catch(() => {}),
  ]);
  await refreshBadge().catch(() => {});
}
