import assert from "node:assert/strict";
import { test } from "node:test";

import {
  carriableHeader, cookieHeader, isCarriable, partitionMatches, partitionOf, pathMatches, selectCookies,
} from "../src/rules/cookies.js";

const NOW = 1_800_000_000;
const cookie = (fields) => ({
  name: "c",
  value: "v",
  domain: ".example.com",
  hostOnly: false,
  path: "/",
  secure: false,
  session: true,
  sameSite: "lax",
  ...fields,
});
const names = (list) => list.map((c) => c.name);
const select = (cookies, options) => selectCookies(cookies, { now: NOW, ...options });

test("only the download URL's own cookies: domain, host-only, path, secure, expiry", () => {
  const url = "https://dl.example.com/files/a.zip";
  const rows = [
    [cookie({ name: "domain" }), true],
    [cookie({ name: "exact", domain: "dl.example.com", hostOnly: true }), true],
    [cookie({ name: "hostOnlyParent", domain: "example.com", hostOnly: true }), false],
    [cookie({ name: "otherSite", domain: ".referrer.org" }), false],
    [cookie({ name: "sibling", domain: "www.example.com", hostOnly: true }), false],
    [cookie({ name: "lookalike", domain: ".ample.com" }), false],
    [cookie({ name: "path", path: "/files" }), true],
    [cookie({ name: "pathSlash", path: "/files/" }), true],
    [cookie({ name: "pathPrefixOnly", path: "/fil" }), false],
    [cookie({ name: "otherPath", path: "/images" }), false],
    [cookie({ name: "secure", secure: true }), true],
    [cookie({ name: "expired", session: false, expirationDate: NOW - 1 }), false],
    [cookie({ name: "lasting", session: false, expirationDate: NOW + 60 }), true],
  ];
  for (const [c, sent] of rows) {
    assert.equal(select([c], { url, pageUrl: "https://www.example.com/" }).length, sent ? 1 : 0, c.name);
  }
  assert.equal(select([cookie({ secure: true })], { url: "http://dl.example.com/a.zip" }).length, 0);
});

test("no cookies for an address that is not http or https", () => {
  for (const url of ["blob:https://example.com/x", "ftp://dl.example.com/a.zip", "data:,x", "file:///C:/a.zip", "nonsense"])
    assert.equal(select([cookie({})], { url, pageUrl: "https://example.com/" }).length, 0, url);
});

test("Secure cookies go to https, and to http on localhost and loopback addresses", () => {
  const rows = [
    ["http://localhost:8080/a.zip", "localhost", true],
    ["http://127.0.0.1/a.zip", "127.0.0.1", true],
    ["http://sub.localhost/a.zip", ".localhost", true],
    ["http://example.com/a.zip", ".example.com", false],
    ["https://example.com/a.zip", ".example.com", true],
  ];
  for (const [url, domain, sent] of rows) {
    const c = cookie({ secure: true, domain, hostOnly: !domain.startsWith(".") });
    assert.equal(select([c], { url, pageUrl: url }).length, sent ? 1 : 0, url);
  }
});

test("SameSite=Strict cookies go only when the page is same-site", () => {
  const strict = cookie({ name: "strict", sameSite: "strict" });
  const rows = [
    ["https://www.example.com/page", true],
    ["https://example.com/", true],
    ["https://other.org/", false],
    ["http://www.example.com/", false], // schemeful: another scheme is another site
    [null, false], // no referrer: nothing says the link came from the same site
    ["https://example.com.evil.org/", false],
    ["https://sub.github.io/", false], // a public suffix is no shared site
  ];
  for (const [pageUrl, sent] of rows) {
    assert.equal(select([strict], { url: "https://dl.example.com/a.zip", pageUrl }).length, sent ? 1 : 0, String(pageUrl));
  }
  for (const sameSite of ["lax", "no_restriction", "unspecified"]) {
    const c = cookie({ sameSite });
    assert.equal(select([c], { url: "https://dl.example.com/a", pageUrl: "https://other.org/" }).length, 1, sameSite);
  }
});

test("partitioned cookies of the link's own site are included, others are not", () => {
  const part = (site, extra = {}) => cookie({ name: `p-${site}`, secure: true, partitionKey: { topLevelSite: site, ...extra } });
  const cookies = [
    cookie({ name: "plain" }),
    part("https://example.com"),
    part("https://other.org"),
    part("http://example.com"),
    part("https://example.com", { hasCrossSiteAncestor: true }),
  ];
  // The navigation makes the link the top-level page, whatever page it was on.
  for (const pageUrl of ["https://www.example.com/p", "https://www.other.org/", null]) {
    const picked = select(cookies, { url: "https://dl.example.com/a.zip", pageUrl });
    assert.deepEqual(names(picked), ["plain", "p-https://example.com"], String(pageUrl));
  }
  assert.equal(partitionMatches(undefined, null), true);
  assert.equal(partitionMatches({ topLevelSite: "https://example.com" }, null), false);
  assert.equal(partitionMatches({ topLevelSite: "https://github.io" }, "https://a.github.io/"), false);
  assert.deepEqual(partitionOf("https://dl.example.co.uk/x"), { topLevelSite: "https://example.co.uk" });
  assert.equal(partitionOf("nonsense"), null);
});

test("the header lists the longest path first, then the browser's order, without duplicates", () => {
  const cookies = [
    cookie({ name: "a", value: "1", path: "/" }),
    cookie({ name: "b", value: "2", path: "/files/deep" }),
    cookie({ name: "c", value: "3", path: "/files" }),
    cookie({ name: "d", value: "4", path: "/" }),
    cookie({ name: "a", value: "1", path: "/" }), // the same cookie from a second lookup
    cookie({ name: "a", value: "5", path: "/files" }), // same name, another path: the browser sends both
  ];
  const header = cookieHeader(select(cookies, { url: "https://example.com/files/deep/x.zip" }));
  assert.equal(header, "b=2; c=3; a=5; a=1; d=4");
  assert.equal(cookieHeader([]), "");
});

test("a cookie that would break the request's lines or arrive escaped is left out", () => {
  const rows = [
    [{ value: "a%0D%0Acookielist=evil" }, false],
    [{ value: "a%0d%0aX" }, false],
    [{ name: "x%0D%0Ay" }, false],
    [{ value: "line\nbreak" }, false],
    [{ value: "cr\rx" }, false],
    [{ value: "sep\u2028x" }, false],
    [{ value: 'quoted"' }, false],
    [{ value: "back\\slash" }, false],
    [{ value: "<b>" }, false],
    [{ value: "a;b" }, false],
    [{ name: "" }, false],
    [{ name: "{attr}x" }, false],
    [{ value: "" }, true],
    [{ value: "%0D" }, true],
    [{ value: "caf\u00E9=x==" }, true],
    [{ value: "%22quoted%22" }, true],
    // Any valid character is carried, emoji (a surrogate pair) included;
    // only a surrogate without its partner cannot be.
    [{ value: "\u{1F600}" }, true],
    [{ name: "\u{1F36A}", value: "\u00E9\u4E2D" }, true],
    [{ value: "a\uD83D" }, false],
    [{ value: "\uDE00b" }, false],
    [{ name: "x\uDE00\uD83D" }, false],
  ];
  for (const [fields, carried] of rows) {
    const c = cookie(fields);
    assert.equal(isCarriable(c), carried, JSON.stringify(fields));
    assert.equal(select([c], { url: "https://example.com/" }).length, carried ? 1 : 0);
  }
});

test("path matching follows RFC 6265", () => {
  const rows = [
    ["/", "/", true],
    ["/a", "/", true],
    ["/a/b", "/a", true],
    ["/a/b", "/a/", true],
    ["/ab", "/a", false],
    ["/a", "/a/b", false],
    ["/A", "/a", false],
  ];
  for (const [request, cookiePath, expected] of rows) assert.equal(pathMatches(request, cookiePath), expected, `${request} ${cookiePath}`);
});

test("a Cookie header the browser sent keeps every cookie that can be carried, in its order", () => {
  const rows = [
    ["a=1; b=2", "a=1; b=2"],
    ["a=1;b=2", "a=1; b=2"],
    ["", ""],
    ["sid=x; bad=a\"b; uni=\u{1F600}", "sid=x; uni=\u{1F600}"],
    ["lone; =v; k=", "k="],
    ["b=x=y==; {attr}c=1", "b=x=y=="],
    ["a=%0D%0Acookielist=evil; ok=1", "ok=1"],
  ];
  for (const [sent, carried] of rows) assert.equal(carriableHeader(sent), carried, sent);
  assert.equal(carriableHeader(undefined), "");
});
