// Whether the bridge can be reached at all, as the last replies showed (no
// host registered for the extension, or no Tarnwick installation): noted
// from every reply of the host and every error of the browser's call, kept
// in storage.local (it holds no address) and written only when it changes,
// for the popup, which says what to do.
import { readBridgeState, writeBridgeState } from "../browser/storage.js";
import { BRIDGE_STATES, bridgeStateAfter } from "../rules/bridge-state.js";
import { readReply } from "../rules/reply.js";

let last = null; // Promise of the state last noted

function note(state) {
  last = (last ?? readBridgeState().catch(() => "")).then(async (before) => {
    if (before !== state) await writeBridgeState(state).catch(() => {});
    return state;
  });
  return last;
}

// Passes the host's answer (a promise: sendNativeMessage's) through, noting
// what it shows.
export function watchReply(answer) {
  answer.then(
    (reply) => note(bridgeStateAfter({ word: readReply(reply).word })),
    (error) => note(bridgeStateAfter({ error })),
  );
  return answer;
}

// The state the last reply showed: "reachable" where none has said otherwise.
export async function bridgeState() {
  return (await (last ?? readBridgeState().catch(() => ""))) || BRIDGE_STATES.reachable;
}

// For the tests: the memory of a background that has just started.
export function forgetBridgeState() {
  last = null;
}
