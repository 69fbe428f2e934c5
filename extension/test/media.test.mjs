import assert from "node:assert/strict";
import { test } from "node:test";

import { addMedia, classifyMedia, LONGEST_MEDIA_URL, MAX_MEDIA_PER_TAB, SMALLEST_MEDIA } from "../src/rules/media.js";

const response = (url, type, length, statusCode = 200) => ({
  url,
  statusCode,
  responseHeaders: [
    ...(type ? [{ name: "Content-Type", value: type }] : []),
    ...(length !== undefined ? [{ name: "content-length", value: String(length) }] : []),
  ],
});

test("media by type and by name; segments, tiny answers and failures are not", () => {
  const big = SMALLEST_MEDIA * 10;
  const rows = [
    [response("https://v.example/movie.mp4", "video/mp4", big), "video"],
    [response("https://v.example/get?id=7", "video/webm; codecs=vp9", undefined), "video"],
    [response("https://a.example/song", "audio/mpeg", big), "audio"],
    [response("https://v.example/live/master.m3u8", "application/vnd.apple.mpegurl", 900), "hls"],
    [response("https://v.example/live/index.m3u8", "text/plain", 900), "hls"],
    [response("https://v.example/play", "application/x-mpegURL", 900), "hls"],
    [response("https://v.example/manifest.mpd", "application/dash+xml", 3000), "dash"],
    [response("https://v.example/x.mpd", "", undefined), "dash"],
    // the pieces of a stream
    [response("https://v.example/live/seg-00012.ts", "video/mp2t", big), null],
    [response("https://v.example/live/chunk_3.m4s", "video/iso.segment", big), null],
    [response("https://v.example/dash/video/1080/000123.m4s", "video/mp4", big), null],
    [response("https://v.example/hls/frag5", "video/mp4", big), null],
    [response("https://v.example/seq/17.mp4", "video/mp4", big), null],
    // not media, too small, failed
    [response("https://v.example/ping.gif", "image/gif", 43), null],
    [response("https://v.example/click.mp3", "audio/mpeg", 2048), null],
    [response("https://v.example/movie.mp4", "video/mp4", big, 404), null],
    [response("https://v.example/movie.mp4", "video/mp4", big, 206), "video"],
    [response("blob:https://v.example/1", "video/mp4", big), null],
    [response("https://v.example/page", "text/html", 5000), null],
  ];
  for (const [details, kind] of rows) assert.equal(classifyMedia(details)?.kind ?? null, kind, details.url);
  assert.deepEqual(classifyMedia(response("https://v.example/movie.mp4", "video/mp4", big)), {
    kind: "video", url: "https://v.example/movie.mp4", type: "video/mp4", size: big,
  });
});

test("a tab's list: each address once, a master playlist once without its variants", () => {
  const master = { kind: "hls", url: "https://v.example/live/master.m3u8" };
  let list = [];
  for (const e of [
    master,
    { kind: "hls", url: "https://v.example/live/720p/index.m3u8" },
    { kind: "hls", url: "https://v.example/live/1080p.m3u8" },
    master,
    { kind: "video", url: "https://v.example/clip.mp4" },
    { kind: "hls", url: "https://other.example/show/master.m3u8" },
    null,
  ])
    list = addMedia(list, e).list;
  assert.deepEqual(list.map((e) => e.url), [
    "https://v.example/live/master.m3u8", "https://v.example/clip.mp4", "https://other.example/show/master.m3u8",
  ]);
});

test("a tab's list keeps the newest 100 entries, and says what it added and dropped", () => {
  let list = [];
  const dropped = [];
  for (let i = 0; i < 250; i += 1) {
    const change = addMedia(list, { kind: "hls", url: `https://v.example/f${i}/index.m3u8` });
    assert.equal(change.added?.url, `https://v.example/f${i}/index.m3u8`);
    dropped.push(...change.dropped);
    list = change.list;
  }
  assert.equal(list.length, MAX_MEDIA_PER_TAB);
  assert.equal(list[0].url, "https://v.example/f150/index.m3u8");
  assert.equal(list.at(-1).url, "https://v.example/f249/index.m3u8");
  assert.deepEqual(dropped.map((e) => e.url), Array.from({ length: 150 }, (_, i) => `https://v.example/f${i}/index.m3u8`));
  const same = addMedia(list, { kind: "hls", url: "https://v.example/f249/index.m3u8" });
  assert.equal(same.list, list, "an address listed already changes nothing");
  assert.equal(same.added, null);
});

test("an address longer than 8 KiB is not listed", () => {
  const long = `https://v.example/${"a".repeat(LONGEST_MEDIA_URL)}.m3u8`;
  const headers = [{ name: "Content-Type", value: "application/vnd.apple.mpegurl" }];
  assert.equal(classifyMedia({ url: long, statusCode: 200, responseHeaders: headers }), null);
  assert.equal(classifyMedia({ url: long.slice(0, LONGEST_MEDIA_URL), statusCode: 200, responseHeaders: headers })?.kind, "hls");
});
