// The life of one download the browser reports, as one state machine. Pure:
// step(life, event) returns the life's next state and the effects the
// background's owner (background/owner.js) carries out, in order; the owner
// feeds back what each effect came to as the next event. Nothing but the
// owner pauses, resumes, restarts, cancels or erases a download, and it does
// so only as an effect of this machine.
//
// States:
//   reported        the browser reported it; the bridge decides
//   holding         caught: its record is written, then it is paused
//   held            paused; its record, with how the browser showed it once
//                   paused (the snapshot), is written
//   asked-the-host  the request is made and the host asked
//   asked-the-user  nobody can know whether Tarnwick took it (the host said
//                   `unknown`, or its answer was lost with a restart): the
//                   user answers "browser" or "tarnwick"
//   ended           it ended: `end` says where ("tarnwick", "browser", or
//                   "nowhere" where the user cancelled it or its private
//                   window closed)
//
// Events: reported, decided, recorded, record-failed, paused, pause-failed,
// snapshot-failed, prepared, prepare-failed, host-replied, user-answered, changed, erased, private-closed;
// restore() makes a life of a record an earlier background left.
//
// Effects: release (the browser may name and finish it: Chromium's file
// name), write-record, drop-record, pause, prepare (make the request; decide
// again with the page it came from), ask-host, give-back (resume it, or start
// it again in its own context), erase (cancel it and take it from the
// browser's list), ask-user, note (the recent hand-overs), report (the
// bridge's problem), clear-problem, badge.
//
// A user who cancels a held download ends it nowhere, or in Tarnwick where
// the host delivered it: never in the browser. A user who resumes it while
// the host is asked does not make it finish in the browser meanwhile: it is
// paused again, in both browsers (Chromium's file is not named until it is
// given back, but only while this background lives: once it ends, Chromium
// names the file itself and finishes it). Once the host answers, it ends in
// one place: erased where the host handed it over, otherwise it goes on in
// the browser.

import { msg } from "./message-keys.js";
import { HANDED_OVER, LEFT_TO_BROWSER } from "./history.js";

export const STATE = Object.freeze({
  reported: "reported",
  holding: "holding",
  held: "held",
  askedHost: "asked-the-host",
  askedUser: "asked-the-user",
  ended: "ended",
});

// Where a download ended.
export const END = Object.freeze({ tarnwick: "tarnwick", browser: "browser", nowhere: "nowhere" });

// A record's phase, as stored: "holding" (not yet paused, or paused without a
// snapshot), "host" (held, the host asked or about to be), "user" (the user
// is asked).
export const PHASE = Object.freeze({ holding: "holding", host: "host", user: "user" });

// At most this many downloads are held at once; a download beyond them
// stays with the browser. A held record is small (LONGEST_RECORDED_URL
// bounds its address), so the held records stay far below any quota.
export const MAX_HELD = 100;
export const LONGEST_RECORDED_URL = 8 * 1024;

// What of a download the records keep: how the browser shows it (state,
// paused, error, whether it can be resumed, bytes), and what a restart in
// its own context needs.
const VIEW_FIELDS = ["state", "paused", "error", "canResume", "bytesReceived", "startTime"];

export function viewOf(item) {
  if (!item) return null;
  const view = {};
  for (const field of VIEW_FIELDS) if (item[field] !== undefined) view[field] = item[field];
  return view;
}

// Whether the browser shows a download as interrupted by the user and not
// paused (Firefox shows every paused download interrupted, and one paused
// before its first bytes arrived as not paused, not resumable: exactly as
// one the user cancelled).
function looksCancelled(view) {
  return view?.state === "interrupted" && view?.error === "USER_CANCELED" && !view?.paused;
}

// Whether the user cancelled a held download: it looks cancelled now, and
// did not when the bridge paused it (the snapshot). A download whose
// snapshot looks cancelled already (Firefox, paused before any bytes) was
// paused by the bridge, not cancelled: the user can only retry such a one
// (it runs again) or remove it (erased).
// Without a snapshot (a record of an earlier version, or one not yet paused)
// nothing tells: it is not taken for the user's cancel.
export function cancelledByUser(now, snapshot) {
  return Boolean(snapshot) && looksCancelled(now) && !looksCancelled(snapshot);
}

// Whether the download runs in the browser (not paused, not ended).
export function runs(view) {
  return view?.state === "in_progress" && !view?.paused;
}

// How a held download goes back to the browser, given how it shows now and
// as it was once paused:
// - "none": gone from the list, complete, running, or cancelled by the user
//   (then it ends nowhere);
// - "resume": it can be resumed (Chromium's pause; Firefox's once bytes
//   arrived);
// - "restart": it cannot (Firefox, paused before any bytes): it starts
//   again, in its own context (container, private window), as the same
//   request;
// - "leave": Chromium, a private window's download that cannot be resumed:
//   the background's own download would be made in the normal profile, with
//   the normal session's cookies, so it is left with the browser as it is.
export function giveBackPlan(now, snapshot, { firefox, incognito }) {
  if (!now || now.state === "complete" || runs(now) || cancelledByUser(now, snapshot)) return "none";
  if (now.canResume === true || (now.paused && now.canResume !== false)) return "resume";
  if (!firefox && incognito) return "leave";
  return "restart";
}

// The host's answer, read back (reply.js), as the machine takes it:
// "handed" (started, duplicate, an older host's bare OK), "unknown" (the
// host cannot know: asked, never guessed), or "not" (anything else).
export function answerOf(outcome) {
  if (outcome.handedOver) return "handed";
  return outcome.word === "unknown" ? "unknown" : "not";
}

// A new life: the download as reported, and which browser's rules apply.
export function newLife(id, { firefox = false, session = "" } = {}) {
  return { id, state: STATE.reported, firefox, session, record: null, snapshot: null, cancelled: false, end: null };
}

const act = (effect, fields = {}) => ({ do: effect, ...fields });
const note = (outcome, why) => act("note", { outcome, why });

function ended(life, end, effects) {
  return { life: { ...life, state: STATE.ended, end }, effects: [...effects, act("badge")] };
}

function stay(life, effects = []) {
  return { life, effects };
}

// The held download goes back to the browser (or, cancelled by the user, nowhere).
function giveBack(life, why, { report = false } = {}) {
  const effects = [act("give-back", { snapshot: life.snapshot }), act("drop-record"), note(LEFT_TO_BROWSER, why)];
  if (report) effects.push(act("report", { why }));
  return ended(life, life.cancelled ? END.nowhere : END.browser, effects);
}

// The user cancelled it while held: it ends nowhere (the host is never asked
// again, nothing is given back).
function cancelledNowhere(life) {
  return ended(life, END.nowhere, [act("drop-record"), act("release"), note(LEFT_TO_BROWSER, msg("whyCancelledByUser"))]);
}

function recordWith(life, fields) {
  return { ...life.record, ...fields };
}

// A change of the download while it is held (the user's doing, or its end).
function onChanged(life, view) {
  if (!view) return cancelledNowhere(life);
  if (view.state === "complete") {
    // Finished in the browser (the user resumed it and it completed before
    // it could be paused again): it is the browser's, never erased. Where
    // the host is not asked yet, or the user is, it ends there now; where
    // the host is asked, it ends when the host answers.
    if (life.state === STATE.held || life.state === STATE.askedUser)
      return ended(life, END.browser, [act("drop-record"), act("release"), note(LEFT_TO_BROWSER, msg("whyFinishedEarly"))]);
    return { life: { ...life, complete: true }, effects: [] };
  }
  if (cancelledByUser(view, life.snapshot)) {
    if (life.state === STATE.askedHost) {
      // The host may still deliver it: it ends in Tarnwick or nowhere.
      const cancelled = { ...life, cancelled: true, record: recordWith(life, { cancelled: true }) };
      return stay(cancelled, [act("write-record", { record: cancelled.record })]);
    }
    return cancelledNowhere(life);
  }
  // Whether it runs is kept: bytes arriving for one that ran already are
  // no resume of the user's.
  const seen = { ...life, running: runs(view) };
  if (runs(view) && !life.running) {
    // The user resumed it. Asked the user: that is the user's answer.
    if (life.state === STATE.askedUser) return ended(life, END.browser, [act("drop-record"), act("release"), note(LEFT_TO_BROWSER, msg("whyChoseBrowser"))]);
    // The host is asked: paused again. Chromium's file name is withheld, but
    // a background that ends (an idle service worker, stopped) withholds
    // nothing any more, and Chromium would finish it beside the link the
    // host may deliver.
    if (!life.cancelled) return stay(seen, [act("pause")]);
  }
  return stay(seen);
}

const STEPS = {
  [STATE.reported]: {
    // The decision: { caught, why, reportable, held (how many are held now) }.
    decided(reported, e) {
      // A private window's download: its notes live in the browser's session only.
      const life = { ...reported, incognito: Boolean(e.incognito) };
      if (!e.caught) {
        const effects = [act("release")];
        if (e.reportable) effects.push(note(LEFT_TO_BROWSER, e.why));
        return { life: { ...life, state: STATE.ended, end: END.browser }, effects };
      }
      if (e.held >= MAX_HELD) return { life: { ...life, state: STATE.ended, end: END.browser }, effects: [act("release"), note(LEFT_TO_BROWSER, msg("whyTooManyHeld", MAX_HELD))] };
      // Its record must stay small whatever address a page gave it, and a
      // restart in its own context needs the whole address: one longer than
      // a record keeps stays with the browser.
      if (String(e.url).length > LONGEST_RECORDED_URL || String(e.again?.url ?? "").length > LONGEST_RECORDED_URL)
        return { life: { ...life, state: STATE.ended, end: END.browser }, effects: [act("release"), note(LEFT_TO_BROWSER, msg("whyAddressTooLong", LONGEST_RECORDED_URL / 1024))] };
      const record = {
        url: String(e.url),
        time: e.now,
        incognito: Boolean(e.incognito),
        instance: e.instance,
        phase: PHASE.holding,
        view: viewOf(e.item),
        again: e.again, // what a restart in its own context needs
      };
      return { life: { ...life, state: STATE.holding, record, incognito: record.incognito, decision: e.decision ?? null }, effects: [act("write-record", { record })] };
    },
    erased: (life) => ({ life: { ...life, state: STATE.ended, end: END.nowhere }, effects: [] }),
  },
  [STATE.holding]: {
    // The record is there: now it may be held.
    recorded: (life) => stay(life, [act("pause")]),
    // No record, no holding: a restarted background would never learn of it.
    "record-failed": (life, e) =>
      ended(life, END.browser, [act("release"), note(LEFT_TO_BROWSER, msg("whyNoRecord", e.why)), act("report", { why: msg("whyNoRecord", e.why) })]),
    paused(life, e) {
      const record = recordWith(life, { phase: PHASE.host, snapshot: e.snapshot });
      return { life: { ...life, state: STATE.held, snapshot: e.snapshot, record }, effects: [act("write-record", { record })] };
    },
    // Paused, but how the browser shows it could not be read: it goes back
    // at once (without a snapshot nothing is taken for the user's cancel).
    "snapshot-failed": (life, e) => giveBack({ ...life, state: STATE.held }, e.why, { report: true }),
    // It finished (or failed) before it could be held: it is the browser's.
    "pause-failed": (life) => ended(life, END.browser, [act("drop-record"), act("release"), note(LEFT_TO_BROWSER, msg("whyFinishedEarly"))]),
    changed: (life, e) => (e.view ? stay(life) : cancelledNowhere(life)),
    erased: (life) => cancelledNowhere(life),
  },
  [STATE.held]: {
    recorded: (life) => stay(life, [act("prepare")]),
    // The snapshot could not be kept: given back at once with the one in memory.
    "record-failed": (life, e) => giveBack(life, msg("whyNoRecord", e.why), { report: true }),
    // The request is made, and the decision taken again with the page it
    // came from (its site's rules, the keys held at its click still count).
    prepared(life, e) {
      if (life.cancelled) return cancelledNowhere(life);
      if (!e.caught) return giveBack(life, e.why);
      return { life: { ...life, state: STATE.askedHost }, effects: [act("ask-host")] };
    },
    "prepare-failed": (life, e) => giveBack(life, e.why, { report: true }),
    changed: (life, e) => onChanged(life, e.view),
    erased: (life) => cancelledNowhere(life),
  },
  [STATE.askedHost]: {
    "host-replied"(life, e) {
      if (e.answer === "handed") {
        // Erased from the browser (never one complete there: its file stays).
        return ended(life, END.tarnwick, [act("erase"), act("drop-record"), note(HANDED_OVER, ""), act("clear-problem")]);
      }
      if (life.cancelled) return ended(life, END.nowhere, [act("drop-record"), act("release"), note(LEFT_TO_BROWSER, msg("whyCancelledByUser"))]);
      if (e.answer === "unknown") return askUser(life);
      return giveBack(life, e.why, { report: true });
    },
    paused(life, e) {
      // Paused again after the user resumed it: the snapshot is the new one.
      const record = recordWith(life, { snapshot: e.snapshot });
      return stay({ ...life, snapshot: e.snapshot, record }, [act("write-record", { record })]);
    },
    changed: (life, e) => onChanged(life, e.view),
    erased(life) {
      const cancelled = { ...life, cancelled: true, record: recordWith(life, { cancelled: true }) };
      return stay(cancelled, [act("write-record", { record: cancelled.record })]);
    },
  },
  [STATE.askedUser]: {
    paused: (life, e) => STEPS[STATE.askedHost].paused(life, e),
    "user-answered"(life, e) {
      if (e.choice === "browser") return giveBack(life, msg("whyChoseBrowser"));
      return ended(life, END.tarnwick, [act("erase"), act("drop-record"), note(HANDED_OVER, msg("whyLeftToTarnwick"))]);
    },
    changed: (life, e) => onChanged(life, e.view),
    erased: (life) => cancelledNowhere(life),
  },
};

// `notify`: false where the question the user has is shown already (its
// answers count for every download asked about).
function askUser(life, { notify = true } = {}) {
  const record = recordWith(life, { phase: PHASE.user, askedIn: life.session });
  const effects = [act("write-record", { record }), ...(notify ? [act("ask-user")] : []), act("badge")];
  return { life: { ...life, state: STATE.askedUser, record }, effects };
}

// Every state: a private window's download, its last private window closed
// (the browser ends it): its record goes, nothing else is done.
function privateClosed(life) {
  if (!life.incognito || life.state === STATE.ended) return stay(life);
  return { life: { ...life, state: STATE.ended, end: END.nowhere }, effects: [act("drop-record"), act("badge")] };
}

// The next state of `life` on `event` ({ type, ... }), and the effects to
// carry out. An event a state does not take changes nothing.
export function step(life, event) {
  if (event.type === "private-closed") return privateClosed(life);
  const handler = STEPS[life.state]?.[event.type];
  if (!handler) return stay(life);
  const out = handler(life, event);
  return { life: out.life, effects: out.effects };
}

// A life for a held download's record that an earlier background left,
// given the download as the browser shows it now (null: gone from its list):
// - gone or complete: it is the browser's, and its record goes; running
//   again (the user resumed it): in Firefox the browser's where the user
//   was asked already; asked about where the host was (it was kept from
//   finishing: Chromium has not named its file, Firefox's is paused again);
// - cancelled by the user (its record, or the browser, says so): nowhere;
// - never paused by the record's knowledge (no snapshot): the host was
//   never asked: it is given back;
// - the host asked, its answer lost with the earlier background: the user
//   is asked, as for a host that answered `unknown`;
// - the user asked already: asked again only in a new browser session (the
//   question went with the browser), never twice in one. While the question
//   is still shown (`questionShown`: a record that could not say it was
//   asked, storage being full), it is not shown again: its answers count
//   for this download too.
export function restore(id, record, view, { firefox = false, session = "", instance = "", questionShown = false } = {}) {
  const life = {
    ...newLife(id, { firefox, session }), record, snapshot: record.snapshot ?? null, incognito: Boolean(record.incognito),
    cancelled: Boolean(record.cancelled), running: runs(view),
  };
  if (record.instance === instance) return { life: { ...life, state: record.phase === PHASE.user ? STATE.askedUser : STATE.askedHost }, effects: [] };
  // Firefox forgets, when it starts again, a download paused before its
  // bytes: one the host was asked about is asked about (the answer
  // "browser" starts it again from its record).
  if (!view && firefox && record.snapshot && record.phase !== PHASE.holding && !record.cancelled) {
    const lost = { ...life, lost: true };
    if (record.phase === PHASE.user && (record.askedIn === session || questionShown)) return { life: { ...lost, state: STATE.askedUser }, effects: [] };
    return askUser({ ...lost, state: STATE.askedHost }, { notify: !questionShown });
  }
  if (!view || view.state === "complete") return { life: { ...life, state: STATE.ended, end: END.browser }, effects: [act("drop-record"), act("release")] };
  if (runs(view)) {
    // Resumed by the user. Asked already, or never handed to the host: the
    // browser's. Resumed while the host was asked: the host's answer is
    // lost, and the user is asked, the download paused again first: the
    // background that withheld Chromium's file name has ended, and Chromium
    // finishes a download whose name nobody withholds any more.
    // Chromium's, asked already: nothing tells whether the user resumed it
    // before or after the question, which stays.
    if (record.phase === PHASE.user && !firefox) return { life: { ...life, state: STATE.askedUser }, effects: [] };
    if (record.phase !== PHASE.host && record.phase !== undefined) return { life: { ...life, state: STATE.ended, end: END.browser }, effects: [act("drop-record"), act("release")] };
    const asked = askUser({ ...life, state: STATE.askedHost }, { notify: !questionShown });
    return { life: asked.life, effects: [act("pause"), ...asked.effects] };
  }
  if (life.cancelled || cancelledByUser(view, life.snapshot)) return cancelledNowhere({ ...life, state: STATE.held });
  if (record.phase === PHASE.holding) return giveBack({ ...life, state: STATE.held, snapshot: null }, msg("whyNotAsked"));
  if (record.phase === PHASE.user && (record.askedIn === session || questionShown)) return { life: { ...life, state: STATE.askedUser }, effects: [] };
  return askUser({ ...life, state: STATE.askedHost }, { notify: !questionShown });
}

// Whether a life holds its download (paused or about to be, recorded).
export function isHeld(life) {
  return life.state === STATE.holding || life.state === STATE.held || life.state === STATE.askedHost || life.state === STATE.askedUser;
}
