// The one owner of the downloads the browser reports: every event that
// concerns a download (reported, its file name asked for, changed, erased,
// the host's reply, the user's answer, a private session's end, the
// background's start) goes through feed() into the download's state machine
// (rules/download-life.js), and the effects it returns are carried out here,
// one download's events in turn. Only this module pauses, resumes, restarts,
// cancels, erases or starts a download.
//
// A held download's record is written before the download is paused, and
// again with the snapshot of how the browser shows it once paused: a
// download is never held without a record, and a restarted background (or
// browser) gives it back by the browser's own rules. Normal windows' records
// live in storage.local (a browser that restarts keeps its downloads);
// private windows' in storage.session, and go with the last private window.
import { api, isFirefox } from "../browser/api.js";
import { t, text } from "../browser/i18n.js";
import {
  allRecords, dropPending, dropRecordEverywhere, putRecord, readSessionMark, remember, sessionArea, writeSessionMark,
} from "../browser/storage.js";
import {
  answerOf, giveBackPlan, isHeld, newLife, restore, STATE, step, viewOf,
} from "../rules/download-life.js";
import { WAIT_NOTICE_MS } from "../rules/held.js";
import { loggableAddress } from "../rules/history.js";
import { msg } from "../rules/message-keys.js";
import { readReply } from "../rules/reply.js";
import { refreshBadge } from "./badge.js";
import { privateWindowsOpen } from "./contexts.js";
import { confirm, decisionFor } from "./downloads.js";
import { sendNativeRequest } from "./handover.js";
import { askAboutHeld, clearProblem, clearQuestion, HELD_NOTIFICATION, reportProblem } from "./notifications.js";
import { done, mark } from "./trace.js";

// This background's mark on the records it writes: a record without it was
// left by an earlier background, whose host's answer is lost.
const newInstance = () => `${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 10)}`;
let INSTANCE = newInstance();
// An ended download is remembered this long: the browser may report it again.
const ENDED_MEMORY_MS = 60_000;

const lives = new Map(); // download id -> its life (download-life.js)
const turns = new Map(); // download id -> the last event queued for it
const extra = new Map(); // download id -> { item, reportedAt, decision, prepared, endedAt } (memory only)
const suggests = new Map(); // Chromium: download id -> the file name callback still to be called
const released = new Set(); // Chromium: downloads released before their file name was asked for
const watchers = new Set();
const busy = new Set(); // work in flight outside the turns (decisions, requests being made)
const hosts = new Set(); // hosts asked that have not answered
let generation = 0; // a test's restart of the background leaves the earlier one's work without effect
let session = "";
let started = null;

// A test or the soak harness sees every step: fn({ id, event, state, end, effects }).
export function watchSteps(fn) {
  watchers.add(fn);
  return () => watchers.delete(fn);
}

const firefox = () => isFirefox();

// ---- the events -----------------------------------------------------------------

// One download's events one at a time, in the order they came.
function inTurn(id, work) {
  const next = (turns.get(id) ?? Promise.resolve()).then(work, work);
  const settled = next.catch(() => {});
  turns.set(id, settled);
  settled.then(() => {
    if (turns.get(id) === settled) turns.delete(id);
  });
  return next;
}

// Feeds one event to a download's machine and carries out its effects.
export function feed(id, event, { from = generation } = {}) {
  return inTurn(id, async () => {
    if (from !== generation) return; // an earlier background's work
    const life = lives.get(id);
    if (!life) return;
    // How many are held is counted as the decision is taken, in the same
    // moment as the step: decisions that come back together each see the
    // others already held.
    const out = step(life, event.type === "decided" ? { ...event, held: heldCount() } : event);
    lives.set(id, out.life);
    if (out.life.state === STATE.ended && life.state !== STATE.ended) (extra.get(id) ?? {}).endedAt = Date.now();
    for (const watch of watchers) watch({ id, event: event.type, state: out.life.state, end: out.life.end, effects: out.effects });
    for (const effect of out.effects) await carryOut(id, out.life, effect);
    if (life.state === STATE.askedUser && out.life.state !== STATE.askedUser && !askedCount()) await clearQuestion().catch(() => {});
  });
}

function sweep(now) {
  for (const [id, life] of lives) {
    const e = extra.get(id);
    if (life.state === STATE.ended && e?.endedAt && now - e.endedAt > ENDED_MEMORY_MS) {
      lives.delete(id);
      extra.delete(id);
      released.delete(id);
    }
  }
}

function heldCount() {
  let n = 0;
  for (const life of lives.values()) if (isHeld(life)) n += 1;
  return n;
}

// Whether another download the owner still holds carries this one's id
// (Chromium's private windows), or its last steps still run: this one then
// stays the browser's, untouched. The ended life of another download with
// the id is forgotten: the id is this one's now.
function idHeldByAnother(item) {
  const life = lives.get(item.id);
  if (!life || isThis(identityOf(item.id), item, { truthful: true })) return false;
  if (life.state !== STATE.ended || turns.has(item.id)) return true;
  lives.delete(item.id);
  extra.delete(item.id);
  released.delete(item.id);
  suggests.delete(item.id);
  return false;
}

// The browser reported a download (Firefox: onCreated; Chromium: as it asks
// for its file name). A download known already (reported twice, or held by
// an earlier background and reported again to this one) is not decided again.
export function report(item, reportedAt = Date.now()) {
  const id = item.id;
  sweep(reportedAt);
  if (idHeldByAnother(item) || lives.has(id)) return Promise.resolve();
  lives.set(id, newLife(id, { firefox: firefox(), session }));
  const from = generation;
  const e = { item, reportedAt, decision: null, prepared: null, endedAt: null };
  extra.set(id, e);
  mark(id, "event", item.finalUrl || item.url);
  return track(busy, decisionFor(item, reportedAt).then(async (found) => {
    let decision = found;
    // (A normal window's download is found first by its id: only a private
    // one cannot be told apart.)
    if (decision.caught && !(await reachable(id))) {
      decision = { ...decision, caught: false, why: msg("whySharedNumber"), reportable: true };
    }
    return decision;
  }).then(
    (decision) => {
      mark(id, "settings");
      e.decision = decision;
      if (decision.caught) {
        // The request is made while the download is held.
        e.prepared = confirm(item, decision, reportedAt);
        e.prepared.catch(() => {});
      }
      return feed(id, {
        type: "decided", ...decision, item, now: Date.now(), instance: INSTANCE, decision,
        again: againOptions(item),
      }, { from });
    },
    (error) => feed(id, { type: "decided", caught: false, why: String(error?.message ?? error), reportable: true }, { from }),
  ));
}

function track(set, promise) {
  set.add(promise);
  const settle = () => set.delete(promise);
  promise.then(settle, settle);
  return promise;
}

// Chromium's onDeterminingFilename: the file name is given only once the
// download is left to the browser (or given back); true, for a later answer.
export function determiningFilename(item, suggest) {
  if (idHeldByAnother(item)) {
    try {
      suggest();
    } catch {
      // the browser has moved on
    }
    return true;
  }
  const life = lives.get(item.id);
  if (life && released.has(item.id)) {
    suggest();
    return true;
  }
  suggests.set(item.id, suggest);
  if (!life) report(item).catch(() => {});
  return true;
}

// downloads.onChanged: what the user (or the network) did to a download the
// bridge holds.
export async function changed(delta) {
  const life = lives.get(delta.id);
  if (!life || !isHeld(life)) return;
  const from = generation;
  const now = await viewNow(delta.id);
  // Gone from the list: onErased says so.
  if (now) await feed(delta.id, { type: "changed", view: viewOf(now) }, { from });
}

export async function erased(id) {
  if (!lives.has(id)) return;
  // Another download with the same id was erased: this one is still listed.
  if (!firefox() && (await viewNow(id))) return;
  await feed(id, { type: "erased" });
}

// The user's answer for a held download whose hand-over nobody can know:
// "browser" or "tarnwick". Whether it was asked about.
export async function answer(id, choice) {
  const life = lives.get(Number(id));
  if (!life || life.state !== STATE.askedUser) return false;
  await feed(Number(id), { type: "user-answered", choice: choice === "browser" ? "browser" : "tarnwick" });
  return true;
}

// The notification's buttons: one answer for every download asked about.
export async function answerAll(choice) {
  const asked = [...lives].filter(([, life]) => life.state === STATE.askedUser).map(([id]) => id);
  for (const id of asked) await answer(id, choice);
  return asked.length;
}

// The last private window closed: the browser ends its downloads, and what
// the bridge held of them goes.
export async function privateSessionEnded() {
  await Promise.all([...lives.keys()].map((id) => feed(id, { type: "private-closed" })));
  // Records no life holds (never read, or left by an earlier session); a
  // normal window's download that carries the same id keeps its own.
  for (const [id, record] of await allRecords().catch(() => [])) {
    if (record.incognito) await dropPending(sessionArea(), id).catch(() => {});
  }
}

// ---- the effects -----------------------------------------------------------------

function againOptions(item) {
  return {
    url: item.url, filename: String(item.filename || "").split(/[\\/]/).pop(),
    cookieStoreId: item.cookieStoreId ?? null, incognito: Boolean(item.incognito),
  };
}

// Chromium numbers a private window's downloads apart from the normal
// window's, so two downloads may carry the same id. By id its API finds
// only one, the normal window's first; and it shows any download it lists
// as a private window's wherever the private profile has one with that id,
// whichever it found. A download is therefore known here by its id with its
// start time (its context where the start time is unknown, and in
// Firefox): a new private download whose id a normal one carries is left
// to the browser as it is decided, and a held one is acted on by id only
// where its id reaches it.
function identityOf(id) {
  const item = extra.get(id)?.item;
  const life = lives.get(id);
  return {
    incognito: Boolean(item?.incognito ?? life?.incognito),
    startTime: item?.startTime ?? life?.record?.view?.startTime ?? "",
    url: item?.url ?? life?.record?.again?.url ?? life?.record?.url ?? "",
  };
}

// `truthful`: `d` comes from an event, whose private flag is its own.
function isThis(who, d, { truthful = false } = {}) {
  if (!d) return false;
  const sameStart = !who.startTime || !d.startTime || d.startTime === who.startTime;
  const sameFlag = Boolean(d.incognito) === who.incognito;
  if (!firefox() && who.startTime && d.startTime) {
    return sameStart && (!who.url || !d.url || d.url === who.url) && (!truthful || sameFlag);
  }
  return sameFlag && sameStart;
}

async function withId(id) {
  try {
    return await api.downloads.search({ id });
  } catch {
    return [];
  }
}

async function viewNow(id) {
  const who = identityOf(id);
  const found = (await withId(id)).find((d) => isThis(who, d));
  if (found || firefox() || !who.incognito || !who.startTime) return found ?? null;
  // (A private window's download whose id a normal one carries too: found
  // by its start time and address in the whole list, where no other has
  // both.)
  const [only, ...more] = await byStart(who);
  return more.length ? null : only ?? null;
}

async function byStart(who) {
  if (!who.url) return [];
  try {
    return (await api.downloads.search({ startTime: who.startTime }))
      .filter((d) => d.startTime === who.startTime && d.url === who.url);
  } catch {
    return [];
  }
}

// Whether a pause, resume or cancel by id reaches this download: it is what
// the browser finds by its id (a normal window's always is).
async function reachable(id) {
  const who = identityOf(id);
  if (firefox() || !who.incognito) return true;
  const [first] = await withId(id);
  return !first || isThis(who, first);
}

// Erased by id with its start time where known: never the other download
// that carries the same id. (Chromium erases by id only the download its id
// finds: a private window's that shares its id, by its start time and
// address.)
async function eraseThis(id) {
  const { startTime, incognito, url } = identityOf(id);
  if (firefox() || !startTime) {
    await api.downloads.erase({ id });
    return;
  }
  const erased = await api.downloads.erase({ id, startTime });
  if (!erased?.length && incognito && (await byStart({ startTime, url })).length === 1) {
    await api.downloads.erase({ startTime, url });
  }
}

function release(id) {
  const suggest = suggests.get(id);
  suggests.delete(id);
  released.add(id);
  if (suggest) {
    try {
      suggest();
    } catch {
      // the browser has moved on
    }
  }
}

// The download starts again as the same request, in its own context: a
// download of this extension, which the filters leave alone. Chromium's
// downloads.download knows no context and would use the normal profile: a
// private window's download is never started again there.
async function startAgain(id, again) {
  if (!again?.url || (!firefox() && again.incognito)) return false;
  // (Gone from the list, its id may be another download's now: Firefox
  // numbers them anew as it starts.)
  if (await viewNow(id)) {
    if (await reachable(id)) await api.downloads.cancel(id).catch(() => {});
    await eraseThis(id).catch(() => {});
  }
  const options = { url: again.url, saveAs: false, conflictAction: "uniquify" };
  if (again.filename) options.filename = again.filename;
  if (firefox()) {
    if (again.cookieStoreId) options.cookieStoreId = again.cookieStoreId;
    if (again.incognito) options.incognito = true;
  }
  await api.downloads.download(options);
  return true;
}

async function giveBack(id, life, snapshot) {
  const now = await viewNow(id);
  const again = life.record?.again;
  const plan = giveBackPlan(now, snapshot, { firefox: firefox(), incognito: Boolean(life.incognito) });
  if (plan === "resume") {
    try {
      if (!(await reachable(id))) throw new Error("its id reaches another download");
      await api.downloads.resume(id);
    } catch {
      await startAgain(id, again).catch(() => {});
    }
  } else if (plan === "restart" || (!now && life.lost)) {
    // (A download the browser forgot as it started again starts anew.)
    await startAgain(id, again).catch(() => {});
  }
  release(id);
}

// Cancelled and taken from the browser's list (its partial file goes); one
// complete in the browser stays, its file with it.
async function eraseFromBrowser(id) {
  const now = await viewNow(id);
  if (now && now.state !== "complete") {
    if (await reachable(id)) await api.downloads.cancel(id).catch(() => {});
    await eraseThis(id).catch(() => {});
  }
  release(id);
}

async function askHost(id, from) {
  const e = extra.get(id);
  let event;
  try {
    const { request } = await e.prepared;
    mark(id, "request");
    const reply = track(hosts, sendNativeRequest(request));
    mark(id, "sent");
    const outcome = readReply(await reply);
    mark(id, "answered");
    event = { type: "host-replied", answer: answerOf(outcome), why: outcome.why, word: outcome.word };
  } catch (error) {
    event = { type: "host-replied", answer: "not", why: msg("whyCannotStart", error?.message ?? error) };
  } finally {
    done(id);
  }
  await feed(id, event, { from });
}

async function prepare(id, from) {
  const e = extra.get(id);
  try {
    if (!e?.prepared) throw new Error(t("whyNotAsked"));
    const { caught, why } = await e.prepared;
    await feed(id, { type: "prepared", caught, why }, { from });
  } catch (error) {
    await feed(id, { type: "prepare-failed", why: String(error?.message ?? error) }, { from });
  }
}

const waitingTimers = new Map();

async function carryOut(id, life, effect) {
  const from = generation;
  const incognito = Boolean(life.incognito);
  switch (effect.do) {
    case "release":
      return release(id);
    case "write-record":
      try {
        await putRecord(id, effect.record);
      } catch (error) {
        // Fed after this event's effects, in turn.
        feed(id, { type: "record-failed", why: String(error?.message ?? error) }, { from });
        return undefined;
      }
      feed(id, { type: "recorded" }, { from });
      return undefined;
    case "drop-record":
      clearTimeout(waitingTimers.get(id));
      waitingTimers.delete(id);
      return dropRecordEverywhere(id).catch(() => {});
    case "pause":
      try {
        if (!(await reachable(id))) throw new Error("its id reaches another download");
        await api.downloads.pause(id);
      } catch {
        feed(id, { type: "pause-failed" }, { from });
        return undefined;
      }
      mark(id, "held");
      try {
        const [first] = await api.downloads.search({ id });
        const now = isThis(identityOf(id), first) ? first : await viewNow(id);
        if (!firefox() && identityOf(id).incognito && first && first !== now && !now?.paused) {
          // A normal window's download with this id came as it was paused,
          // and the pause reached it (found first): undone, and this one is
          // not held.
          if (first.paused) await api.downloads.resume(id).catch(() => {});
          feed(id, { type: "pause-failed" }, { from });
          return undefined;
        }
        feed(id, { type: "paused", snapshot: viewOf(now) }, { from });
      } catch (error) {
        feed(id, { type: "snapshot-failed", why: String(error?.message ?? error) }, { from });
      }
      return undefined;
    case "prepare":
      track(busy, prepare(id, from));
      return undefined;
    case "ask-host":
      // The badge shows a hand-over the host has not answered for a while.
      waitingTimers.set(id, setTimeout(() => refreshBadge().catch(() => {}), WAIT_NOTICE_MS + 50));
      askHost(id, from);
      return undefined;
    case "give-back":
      return giveBack(id, life, effect.snapshot ?? life.snapshot);
    case "erase":
      return eraseFromBrowser(id);
    case "ask-user":
      return askAboutHeld(askedCount()).catch(() => {});
    case "note":
      return remember(life.record?.url ?? extra.get(id)?.item?.url ?? "", effect.outcome, effect.why ? text(effect.why) : "", { incognito }).catch(() => {});
    case "report":
      return reportProblem(new Error(text(effect.why))).catch(() => {});
    case "clear-problem":
      return clearProblem().catch(() => {});
    case "badge":
      return refreshBadge().catch(() => {});
    default:
      return undefined;
  }
}

function askedCount() {
  let n = 0;
  for (const life of lives.values()) if (life.state === STATE.askedUser) n += 1;
  return n;
}

// ---- what the pages and the badge see ---------------------------------------------

// Held downloads whose hand-over has not ended: those the host has not
// answered for a while, and those the user is asked about (`asked`, with
// the answers in `choices`); `address` is what a page shows of it (scheme,
// host and file name). A private window's only to a page of a private
// window.
export function waitingHandOvers({ incognito = false, now = Date.now() } = {}) {
  const out = [];
  for (const [id, life] of lives) {
    if (!isHeld(life) || !life.record) continue;
    if (life.incognito && !incognito) continue;
    const asked = life.state === STATE.askedUser;
    if (!asked && now - life.record.time < WAIT_NOTICE_MS) continue;
    out.push({
      id, url: life.record.url, address: loggableAddress(life.record.url), time: life.record.time,
      incognito: Boolean(life.incognito), asked, choices: asked ? ["browser", "tarnwick"] : [],
    });
  }
  return out.sort((a, b) => a.time - b.time);
}

// ---- the background's start -----------------------------------------------------------

// Reads the records earlier backgrounds left and gives each its life (once a
// start; the readiness gate waits for it). A browser that started anew
// (storage.session is empty) is a new session: its user is asked again.
export function start() {
  started ??= restoreAll();
  return started;
}

// Whether the question about held downloads is still shown (a background
// that restarted finds it there).
async function questionStillShown() {
  try {
    return Object.hasOwn((await api.notifications.getAll()) ?? {}, HELD_NOTIFICATION);
  } catch {
    return false;
  }
}

async function findDownload(id, record) {
  const [byId] = await api.downloads.search({ id: Number(id) }).catch(() => []);
  const same = (d) => d && (!record.view?.startTime || !d.startTime || d.startTime === record.view.startTime)
    && [d.url, d.finalUrl].some((u) => u && String(u).slice(0, record.url.length) === record.url);
  if (same(byId)) return byId;
  // Firefox numbers downloads anew each time it starts: the same download
  // under another number.
  const found = await api.downloads.search({ url: record.again?.url ?? record.url }).catch(() => []);
  return found.find(same) ?? null;
}

async function restoreAll() {
  const from = generation;
  session = (await readSessionMark().catch(() => "")) || "";
  if (!session) {
    session = `${Date.now().toString(36)}${Math.random().toString(36).slice(2, 8)}`;
    await writeSessionMark(session).catch(() => {});
  }
  const privateOpen = await privateWindowsOpen();
  const questionShown = await questionStillShown();
  for (const [key, record] of await allRecords().catch(() => [])) {
    if (from !== generation) return;
    if (record.incognito && !privateOpen) {
      await dropRecordEverywhere(key).catch(() => {});
      continue;
    }
    const item = await findDownload(key, record);
    const id = item ? item.id : Number(key);
    if (item && item.id !== Number(key)) {
      await dropRecordEverywhere(key).catch(() => {});
      await putRecord(item.id, record).catch(() => {});
    }
    const out = restore(id, record, viewOf(item), { firefox: firefox(), session, instance: INSTANCE, questionShown });
    lives.set(id, out.life);
    extra.set(id, { item, reportedAt: 0, decision: null, prepared: null, endedAt: out.life.state === STATE.ended ? Date.now() : null });
    for (const watch of watchers) watch({ id, event: "restored", state: out.life.state, end: out.life.end, effects: out.effects });
    await inTurn(id, async () => {
      for (const effect of out.effects) await carryOut(id, out.life, effect);
    });
  }
  await refreshBadge().catch(() => {});
}

// The browser's download of a link, as this extension's own (which the
// filters leave alone), in the link's context: the download a bypass click
// asked for where the browser started none, or a link the user sent that
// did not reach Tarnwick. Whether it started.
export async function startInBrowser(click) {
  const options = { url: click.url, saveAs: false, conflictAction: "uniquify" };
  if (firefox()) {
    if (click.cookieStoreId) options.cookieStoreId = click.cookieStoreId;
    if (click.incognito) options.incognito = true;
  } else if (click.incognito) {
    return false; // Chromium would start it in the normal profile
  }
  await api.downloads.download(options);
  return true;
}

// ---- for the tests -------------------------------------------------------------------

// The memory of a background that has just started; the earlier one's work
// in flight comes to nothing.
export function restartForTests() {
  generation += 1;
  INSTANCE = newInstance();
  lives.clear();
  turns.clear();
  extra.clear();
  suggests.clear();
  released.clear();
  busy.clear();
  hosts.clear();
  for (const timer of waitingTimers.values()) clearTimeout(timer);
  waitingTimers.clear();
  started = null;
  session = "";
}

// Settles once every download's queued events and effects have run, and
// (`withHosts`) every host asked has answered.
export async function settled({ withHosts = true } = {}) {
  for (let idle = 0; idle < 2; ) {
    const pending = [...turns.values(), ...busy, ...(withHosts ? hosts : [])];
    if (pending.length) {
      idle = 0;
      await Promise.all(pending.map((p) => p.catch(() => {})));
    } else idle += 1;
    await new Promise((resolve) => setTimeout(resolve, 0));
  }
}

export function lifeOf(id) {
  return lives.get(Number(id)) ?? null;
}
