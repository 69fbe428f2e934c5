// The browser test's copy of background/trace.js (the test puts it in that
// file's place): each step of a download's decision at the time it was
// reached, in milliseconds since the epoch, kept in storage.session as
// "trace.<id>" once the decision has ended; and the time spent in each
// listener every request passes through, in total with its number of calls,
// kept as "listenerTimes" once the requests pause. The driver page reads both.
// It also keeps the listeners the background registers for notification
// buttons, so that the driver can press a button as a user does (headless
// Chromium shows no notification to click).
import { api } from "../browser/api.js";
import { lifeOf, waitingHandOvers, watchSteps } from "./owner.js";

const ns = globalThis.browser ?? globalThis.chrome;
const buttonListeners = [];
const buttons = ns?.notifications?.onButtonClicked;
if (buttons) {
  const add = buttons.addListener.bind(buttons);
  buttons.addListener = (listener) => {
    buttonListeners.push(listener);
    add(listener);
  };
}
// {testNotificationButton: n}: button n of every held downloads'
// notification shown, pressed; answers with their ids and the addresses of
// the downloads asked about as it was pressed (the button answers every one
// of them, those asked about a moment before too).
ns.runtime.onMessage.addListener((message, sender, respond) => {
  if (!message || !("testNotificationButton" in message)) return undefined;
  ns.notifications.getAll().then((all) => {
    const ids = Object.keys(all ?? {}).filter((id) => id.startsWith("qav-bridge-held"));
    const asked = ids.length ? waitingHandOvers({ incognito: true }).filter((w) => w.asked).map((w) => w.url) : [];
    for (const id of ids) for (const listener of buttonListeners) listener(id, message.testNotificationButton);
    respond({ pressed: ids, asked });
  });
  return true;
});

const marks = new Map(); // download -> { url, steps }

// Each download's steps through its owner (event, state, effects) and
// every cancel the background asked of the browser (with where from), kept
// in storage.session under "steps.<id>.<this background>": the soak reads
// them back for a download that ended where it should not.
// Kept only while storage.local's "traceSteps" is set (the soak sets it).
const boot = Math.random().toString(36).slice(2, 8);
const urls = new Map(); // download id -> address
const steps = new Map(); // download id -> { key, url, list }: its steps
let recording = false;
ns?.storage?.local?.get("traceSteps").then((v) => { recording = Boolean(v?.traceSteps); }, () => {});
ns?.storage?.onChanged?.addListener((changes, area) => {
  if (area === "local" && changes.traceSteps) recording = Boolean(changes.traceSteps.newValue);
});
// (Chromium may give two downloads one id: a new address starts a list of
// its own.)
let lists = 0;
function keepStep(id, entry) {
  if (!recording) return;
  // (The owner's download with this id first: another with the id may
  // have been reported since.)
  const url = (entry.seen?.startsWith("created") ? urls.get(id) : lifeOf(id)?.record?.url ?? urls.get(id)) ?? "";
  let kept = steps.get(id);
  if (!kept || (url && kept.url && kept.url !== url)) {
    kept = { key: `steps.${id}.${boot}.${(lists += 1)}`, url, list: [] };
    steps.set(id, kept);
  }
  kept.url ||= url;
  kept.list.push({ t: Date.now(), ...entry });
  ns.storage.session.set({ [kept.key]: { url: kept.url, steps: kept.list } }).catch(() => {});
}
// (Once every module has loaded: owner.js imports this one.)
queueMicrotask(() => watchSteps(({ id, event, state, end, effects }) => {
  const detail = effects.find((e) => e.do === "note" && e.why?.subs?.length)?.why.subs.join(" | ").slice(0, 300);
  keepStep(id, { event, state, end, effects: effects.map((e) => (e.do === "note" && e.why?.key ? `note:${e.why.key}` : e.do)),
    ...(detail ? { why: detail } : {}) });
}));
const downloads = ns?.downloads;
// What each of the background's calls on a download found or did, and what
// the browser reported of it: a download left where it should not be shows
// whether its owner saw it, and which call missed.
const shown = (d) => `${d.incognito ? "private " : ""}${d.state}${d.paused ? " paused" : ""}${d.error ? ` ${d.error}` : ""} from ${d.startTime}`;
function wrap(name, describe) {
  const call = downloads?.[name]?.bind(downloads);
  if (!call) return;
  try {
    downloads[name] = (...args) => {
      const id = typeof args[0] === "object" ? args[0]?.id : args[0];
      const where = name === "cancel" ? String(new Error().stack).split("\n").slice(2, 6).map((l) => l.trim()).join(" < ") : "";
      const result = call(...args);
      if (id === undefined || (name !== "cancel" && !urls.has(id))) return result;
      Promise.resolve(result).then(
        (value) => keepStep(id, name === "cancel" ? { cancel: where } : { call: `${name}(${JSON.stringify(args[0])}) ${describe(value)}` }),
        (error) => keepStep(id, name === "cancel" ? { cancel: `${where} failed: ${error?.message ?? error}` }
          : { call: `${name}(${JSON.stringify(args[0])}) failed: ${error?.message ?? error}` }),
      );
      return result;
    };
  } catch {
    // not replaceable here: its calls go unrecorded
  }
}
wrap("cancel", () => "");
wrap("pause", () => "done");
wrap("resume", () => "done");
wrap("erase", (ids) => `erased ${JSON.stringify(ids)}`);
wrap("search", (found) => `found [${(found ?? []).map(shown).join("; ")}]`);
downloads?.onCreated?.addListener((d) => {
  if (!/\/f\/\d+\//.test(d.url)) return;
  urls.set(d.id, d.url);
  keepStep(d.id, { seen: `created ${shown(d)}` });
});
downloads?.onChanged?.addListener((delta) => {
  if (!urls.has(delta.id)) return;
  const parts = Object.entries(delta).filter(([k]) => k !== "id").map(([k, v]) => `${k} ${JSON.stringify(v?.current)}`);
  keepStep(delta.id, { seen: `changed ${parts.join(", ")}` });
});

export function mark(id, step, url) {
  if (url) urls.set(id, url);
  const m = marks.get(id) ?? { url: url ?? "", steps: {} };
  if (!(step in m.steps)) m.steps[step] = performance.timeOrigin + performance.now();
  marks.set(id, m);
}

export function done(id) {
  const m = marks.get(id);
  marks.delete(id);
  if (m) api.storage.session.set({ [`trace.${id}`]: m }).catch(() => {});
}

// Written once no listener has run for this long: the writes stay out of
// the pages' loads that the benchmark times.
const QUIET_MS = 400;
const totals = {}; // listener -> { calls, ms }
let pending = null;

function keepTotals() {
  clearTimeout(pending);
  pending = setTimeout(() => api.storage.session.set({ listenerTimes: totals }).catch(() => {}), QUIET_MS);
}

export function timed(name, listener) {
  return (...args) => {
    const start = performance.now();
    try {
      return listener(...args);
    } finally {
      const t = (totals[name] ??= { calls: 0, ms: 0 });
      t.calls += 1;
      t.ms += performance.now() - start;
      keepTotals();
    }
  };
}
