import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { test } from "node:test";

import { build, contractModule, iconIco, iconPng, manifestFor, projectVersion, readContract } from "../build.mjs";
import { HOST_NAME } from "../src/browser/api.js";
import { COOKIE_TAGS, HEADERS, LINE_BREAK, LOOK_ALIKES } from "../src/rules/request.js";

// Chromium's rule: the first 32 hexadecimal digits of the SHA-256 of the
// public key, each digit d written as the letter 'a' + d.
const idOfKey = (key) =>
  [...createHash("sha256").update(Buffer.from(key, "base64")).digest("hex").slice(0, 32)]
    .map((d) => String.fromCharCode(97 + parseInt(d, 16)))
    .join("");

test("the fixed IDs: the Chromium ID is the key's, the add-on ID is fixed, the host is ours", () => {
  const ids = readContract();
  assert.equal(idOfKey(ids.chromium.key), ids.chromium.id);
  assert.match(ids.chromium.id, /^[a-p]{32}$/);
  assert.match(ids.firefox.id, /^[\w.+-]+@[\w.-]+$/);
  assert.equal(ids.host, HOST_NAME);
  assert.doesNotMatch(JSON.stringify(ids), /PRIVATE/);
});

test("two manifests from one source", () => {
  const version = projectVersion();
  const chromium = manifestFor("chromium", version);
  const firefox = manifestFor("firefox", version);
  const ids = readContract();
  assert.equal(chromium.manifest_version, 3);
  assert.equal(chromium.key, ids.chromium.key);
  assert.deepEqual(chromium.background, { service_worker: "src/background/main.js", type: "module" });
  assert.equal(chromium.browser_specific_settings, undefined);
  assert.equal(firefox.key, undefined);
  assert.deepEqual(firefox.background, { scripts: ["src/background/main.js"], type: "module" });
  assert.equal(firefox.browser_specific_settings.gecko.id, ids.firefox.id);
  for (const m of [chromium, firefox]) {
    assert.equal(m.version, version);
    for (const p of ["nativeMessaging", "downloads", "contextMenus", "cookies", "storage", "notifications"])
      assert.ok(m.permissions.includes(p), p);
  }
  const { background, key, minimum_chrome_version: _c, storage, ...restC } = chromium;
  assert.deepEqual(storage, { managed_schema: "src/managed_schema.json" });
  const { background: _b, browser_specific_settings: _s, ...restF } = firefox;
  assert.deepEqual(restC, restF);
  assert.throws(() => manifestFor("safari", version));
});

test("the built trees hold every file their manifests name", () => {
  const out = mkdtempSync(join(tmpdir(), "qav-ext-"));
  try {
    build(out, "9.8.7");
    for (const browser of ["chromium", "firefox"]) {
      const dir = join(out, browser);
      const m = JSON.parse(readFileSync(join(dir, "manifest.json"), "utf8"));
      assert.equal(m.version, "9.8.7");
      const files = [
        ...(m.background.scripts ?? [m.background.service_worker]),
        m.options_ui.page,
        ...Object.values(m.icons),
        ...Object.values(m.action.default_icon),
      ];
      for (const f of files) assert.ok(existsSync(join(dir, f)), `${browser}: ${f}`);
      // The pages' own stylesheet and scripts, each there.
      for (const page of [m.action.default_popup, m.options_ui.page, "src/pages/picker.html"]) {
        const names = [...readFileSync(join(dir, page), "utf8").matchAll(/(?:href|src)="([^"#:]+)"/g)].map((x) => x[1]);
        assert.ok(names.includes("pages.css"), `${page}: the one stylesheet`);
        for (const name of names) assert.ok(existsSync(join(dir, dirname(page), name)), `${browser}: ${page} names ${name}`);
      }
      assert.ok(!existsSync(join(dir, "test")), "no tests in the package");
      const shipped = readdirSync(dir, { recursive: true }).map(String);
      assert.deepEqual(shipped.filter((f) => /axe|fast-check|\.test\./.test(f)), [], "no test tool in the package");
    }
    assert.ok(existsSync(join(out, "tarnwick.ico")));
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
});

test("icons are PNG images of their size, and the icon file holds them", () => {
  for (const size of [16, 128]) {
    const png = iconPng(size);
    assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
    assert.equal(png.readUInt32BE(16), size);
    assert.equal(png.readUInt32BE(20), size);
  }
  const ico = iconIco([16, 32]);
  assert.equal(ico.readUInt16LE(2), 1);
  assert.equal(ico.readUInt16LE(4), 2);
  const offset = ico.readUInt32LE(6 + 16 + 12);
  assert.equal(ico.readUInt32BE(offset + 16), 32);
});

test("src/rules/contract.js is contract.json's, and every package carries it so", () => {
  const expected = contractModule();
  assert.equal(readFileSync(new URL("../src/rules/contract.js", import.meta.url), "utf8"), expected,
    "src/rules/contract.js differs from contract.json: run node extension/build.mjs --contract");
  const contract = readContract();
  assert.equal(HOST_NAME, contract.host);
  assert.deepEqual({ ...HEADERS }, contract.request.headers);
  assert.equal(LINE_BREAK, contract.request.lineBreak);
  assert.deepEqual({ ...COOKIE_TAGS }, contract.request.cookieTags);
  const codePoints = Object.fromEntries(Object.entries(LOOK_ALIKES).map(([from, to]) =>
    [from.codePointAt(0).toString(16).toUpperCase().padStart(4, "0"), to.codePointAt(0).toString(16).toUpperCase().padStart(4, "0")]));
  assert.deepEqual(codePoints, contract.request.lookAlikes);
  const out = mkdtempSync(join(tmpdir(), "qav-contract-"));
  try {
    build(out, "1.2.3");
    for (const browser of ["chromium", "firefox"])
      assert.equal(readFileSync(join(out, browser, "src", "rules", "contract.js"), "utf8"), expected, browser);
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
});
