import assert from "node:assert/strict";
import { test } from "node:test";

import { domainMatches, isLoopbackHost, isSameSite, isSecureUrl, matchesSitePattern, siteOf, siteOfInput } from "../src/rules/site.js";

test("the site of a host", () => {
  const rows = [
    ["www.example.com", "example.com"],
    ["a.b.example.com", "example.com"],
    ["example.com", "example.com"],
    ["dl.example.co.uk", "example.co.uk"],
    ["x.shop.com.au", "shop.com.au"],
    ["a.b.de", "b.de"],
    ["localhost", "localhost"],
    ["127.0.0.1", "127.0.0.1"],
    ["[::1]", "[::1]"],
    ["WWW.Example.COM.", "example.com"],
    // Public Suffix List: private suffixes and deeper public ones.
    ["user.github.io", "user.github.io"],
    ["a.b.user.github.io", "user.github.io"],
    ["city.kawasaki.jp", "city.kawasaki.jp"],
    ["www.city.kawasaki.jp", "city.kawasaki.jp"],
    ["x.example.pvt.k12.ma.us", "example.pvt.k12.ma.us"],
    ["co.uk", "co.uk"],
  ];
  for (const [host, site] of rows) assert.equal(siteOf(host), site, host);
});

test("same-site is schemeful and by registrable domain", () => {
  const rows = [
    ["https://www.example.com/", "https://dl.example.com/a", true],
    ["https://example.com/", "https://example.org/a", false],
    ["http://example.com/", "https://example.com/a", false],
    ["http://127.0.0.1:8000/", "http://127.0.0.1:9000/a", true],
    ["http://127.0.0.1/", "http://127.0.0.2/a", false],
    ["https://alice.github.io/", "https://bob.github.io/x", false],
    ["https://a.example.co.uk/", "https://b.example.co.uk/x", true],
    ["https://example.co.uk/", "https://other.co.uk/x", false],
    [null, "https://a.com/", false], // no referrer: nothing vouches for it
    ["", "https://a.com/", false],
    ["not a url", "https://a.com/", false],
  ];
  for (const [page, url, same] of rows) assert.equal(isSameSite(page, url), same, `${page} ${url}`);
});

test("domain matching and site patterns", () => {
  assert.equal(domainMatches("a.example.com", ".example.com"), true);
  assert.equal(domainMatches("example.com", "example.com"), true);
  assert.equal(domainMatches("badexample.com", "example.com"), false);
  assert.equal(domainMatches("1.2.3.4", "2.3.4"), false);
  assert.equal(matchesSitePattern("a.example.com", "example.com"), true);
  assert.equal(matchesSitePattern("example.com", "*.example.com"), true);
  assert.equal(matchesSitePattern("notexample.com", "example.com"), false);
  assert.equal(matchesSitePattern("example.com", "  "), false);
});

test("secure requests: https, and http to localhost or a loopback address", () => {
  const rows = [
    ["https://example.com/", true],
    ["http://example.com/", false],
    ["http://localhost:8080/a", true],
    ["http://dev.localhost/", true],
    ["http://127.0.0.1/", true],
    ["http://127.8.9.10/", true],
    ["http://[::1]:81/", true],
    ["http://128.0.0.1/", false],
    ["http://localhost.example.com/", false],
    ["ftp://localhost/", false],
    ["not a url", false],
  ];
  for (const [url, secure] of rows) assert.equal(isSecureUrl(url), secure, url);
  assert.equal(isLoopbackHost("LOCALHOST."), true);
});

test("the site a person names by typing it", () => {
  // [typed, site, or null where it names none]
  const rows = [
    ["example.com", "example.com"],
    ["DL.Example.COM.", "example.com"],
    ["https://dl.example.com/a.zip", "example.com"],
    ["example.com:8080/files", "example.com"],
    ["*.example.org", "example.org"],
    ["foo.github.io", "foo.github.io"],
    ["bücher.de", "xn--bcher-kva.de"],
    ["localhost", "localhost"],
    ["fileserver", "fileserver"],
    ["127.0.0.1", "127.0.0.1"],
    ["http://[::1]:8080/x", "[::1]"],
    ["com", null],
    ["co.uk", null],
    ["github.io", null],
    ["exa mple.com", null],
    ["example..com", null],
    ["-", null],
    ["a-.com", null],
    ["http://", null],
    ["", null],
  ];
  for (const [typed, site] of rows) assert.equal(siteOfInput(typed), site, JSON.stringify(typed));
});
