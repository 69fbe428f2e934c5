// Media a page plays that no link points to: responses whose type is video
// or audio, HLS playlists and DASH manifests, seen as their headers arrive.
// Pure: a response's details in, a media entry (or nothing) out.

import { BUDGETS, LONGEST_KEPT_URL } from "./budget.js";

// Smaller answers than this are icons, beacons and the like, not media.
export const SMALLEST_MEDIA = 100 * 1024;
// A page controls how many media it plays and at which addresses: a tab's
// list keeps the newest MAX_MEDIA_PER_TAB (and its bytes are budgeted too:
// budget.js), and no address longer than LONGEST_MEDIA_URL is listed.
export const MAX_MEDIA_PER_TAB = BUDGETS.tabMedia.count;
export const LONGEST_MEDIA_URL = LONGEST_KEPT_URL;

const HLS_TYPES = new Set(["application/vnd.apple.mpegurl", "application/x-mpegurl", "audio/mpegurl", "audio/x-mpegurl"]);
const DASH_TYPES = new Set(["application/dash+xml"]);
// A stream's pieces: listed through their playlist, never one by one.
const SEGMENT_TYPES = new Set(["video/mp2t", "video/iso.segment", "audio/iso.segment"]);
const SEGMENT_PATH = /\.(ts|m4s|m4f|m4v-seg|aac|cmfv|cmfa)$|\b(seg|segment|chunk|frag|fragment|part)[-_]?\d+|\/\d+\.(mp4|m4a)$/i;

function header(details, name) {
  const h = (details.responseHeaders ?? []).find((x) => String(x.name).toLowerCase() === name);
  return h?.value ?? "";
}

function pathOf(url) {
  try {
    return new URL(url).pathname;
  } catch {
    return "";
  }
}

// { kind: "hls" | "dash" | "video" | "audio", url, type, size } or null.
export function classifyMedia(details) {
  const status = details.statusCode ?? 200;
  if (status < 200 || status >= 300 || status === 204) return null;
  if (!/^https?:/i.test(String(details.url)) || String(details.url).length > LONGEST_MEDIA_URL) return null;
  const type = header(details, "content-type").split(";")[0].trim().toLowerCase();
  const length = Number.parseInt(header(details, "content-length"), 10);
  const size = Number.isFinite(length) && length >= 0 ? length : null;
  const path = pathOf(details.url).toLowerCase();
  const entry = (kind) => ({ kind, url: String(details.url), type, size });
  if (HLS_TYPES.has(type) || path.endsWith(".m3u8")) return entry("hls");
  if (DASH_TYPES.has(type) || path.endsWith(".mpd")) return entry("dash");
  if (SEGMENT_TYPES.has(type) || SEGMENT_PATH.test(path)) return null;
  if (type.startsWith("video/") || type.startsWith("audio/")) {
    if (size !== null && size < SMALLEST_MEDIA) return null;
    return entry(type.startsWith("video/") ? "video" : "audio");
  }
  return null;
}

function folderOf(url) {
  const i = url.lastIndexOf("/");
  return i < 0 ? url : url.slice(0, i + 1);
}

// A tab's list with one more entry: each address once; an HLS or DASH
// playlist below a folder whose playlist is listed already is one of its
// variants (the master comes first), and is not listed again; past
// MAX_MEDIA_PER_TAB the oldest go. Returns { list, added, dropped }: the
// new list (the same one where nothing changed), the entry added or null,
// and the entries that went.
export function addMedia(list, entry) {
  const same = { list, added: null, dropped: [] };
  if (!entry || list.some((e) => e.url === entry.url)) return same;
  if ((entry.kind === "hls" || entry.kind === "dash") &&
      list.some((e) => e.kind === entry.kind && entry.url.startsWith(folderOf(e.url))))
    return same;
  const next = [...list, entry];
  const dropped = next.length > MAX_MEDIA_PER_TAB ? next.splice(0, next.length - MAX_MEDIA_PER_TAB) : [];
  return { list: next, added: entry, dropped };
}
