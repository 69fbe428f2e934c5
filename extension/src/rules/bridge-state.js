// Whether the bridge can be reached at all, as the last replies showed:
// the browser finds no host registered for the extension, or the host runs
// and finds no Tarnwick installation. Any other reply, or an error of a host
// that was found, shows neither. Pure: a reply or the browser's error in, a
// state out; the popup says what to do for each.

export const BRIDGE_STATES = Object.freeze({ reachable: "reachable", noHost: "no-host", notInstalled: "not-installed" });

// The browser's own words when it finds no host of that name for this
// extension (Chromium: none registered, or not for this extension; Firefox
// says the same for both).
const NO_HOST_ERRORS = [/native messaging host not found/i, /native messaging host is forbidden/i, /no such native application/i];

// `error`: what sendNativeMessage rejected with; `word`: the reply's
// "handover" member (reply.js), where the host answered.
export function bridgeStateAfter({ error = null, word = null } = {}) {
  if (error !== null && error !== undefined) {
    const text = String(error?.message ?? error);
    return NO_HOST_ERRORS.some((re) => re.test(text)) ? BRIDGE_STATES.noHost : BRIDGE_STATES.reachable;
  }
  return word === "not-installed" ? BRIDGE_STATES.notInstalled : BRIDGE_STATES.reachable;
}

// What the popup says for a state, and what to do (message keys); none for
// a bridge that can be reached.
export const BRIDGE_ADVICE = Object.freeze({
  [BRIDGE_STATES.noHost]: "bridgeNoHost",
  [BRIDGE_STATES.notInstalled]: "bridgeNotInstalled",
});
