// The records of the downloads held while a host runs: in memory, and each
// in storage.session for a background that restarts.
import { dropPending, putPending, sessionArea } from "../browser/storage.js";
import { WAIT_NOTICE_MS } from "../rules/held.js";

// This background's own mark on the downloads it holds: after a restart of
// the background, held downloads without it are the ones whose hand-over
// lost its host's answer.
export const INSTANCE = `${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 10)}`;

// An address is kept in a record to this length: the record serves the
// history's entry, which keeps its host and file name only.
const LONGEST_RECORDED_URL = 8 * 1024;

export const records = new Map(); // download id -> its record

export function newRecord(url, incognito) {
  return { url: String(url).slice(0, LONGEST_RECORDED_URL), time: Date.now(), incognito: Boolean(incognito), instance: INSTANCE };
}

// Writes a held download's record; a record that cannot be written raises.
export async function keepRecord(id, record) {
  records.set(Number(id), record);
  try {
    await putPending(sessionArea(), id, record);
  } catch (error) {
    records.delete(Number(id));
    throw error;
  }
}

// The record goes (its hand-over ended). Whether it was there.
export async function dropRecord(id) {
  const had = records.delete(Number(id));
  await dropPending(sessionArea(), id).catch(() => {});
  return had;
}

export function recordOf(id) {
  return records.get(Number(id)) ?? null;
}

// Held downloads whose hand-over has not ended: those the host has not
// answered for a while, and those whose host's answer was lost with a
// restart of the background (the user is asked about them).
export function waitingHandOvers(now = Date.now()) {
  const out = [];
  for (const [id, record] of records) if (record.asked || now - record.time >= WAIT_NOTICE_MS) out.push({ id, ...record });
  return out.sort((a, b) => a.time - b.time);
}


// The memory of a background that has just started (for the tests).
export function forgetAllRecords() {
  records.clear();
}
