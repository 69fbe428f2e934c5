#!/usr/bin/env node
// Writes the extension for both browsers from the one source tree:
//   node extension/build.mjs OUT [VERSION]
// gives OUT/chromium (a background service worker, the key that fixes the
// extension's ID) and OUT/firefox (background scripts, the fixed add-on ID),
// each with the sources, the icons and its manifest; OUT/tarnwick.ico is the
// installer's icon. VERSION defaults to the project's version in
// CMakeLists.txt.
import { cpSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { deflateSync } from "node:zlib";

const here = dirname(fileURLToPath(import.meta.url));
const root = dirname(here);

export function projectVersion() {
  const cmake = readFileSync(join(root, "CMakeLists.txt"), "utf8");
  const m = /project\(\s*\w+\s+VERSION\s+([0-9.]+)/.exec(cmake);
  if (!m) throw new Error("no project version in CMakeLists.txt");
  return m[1];
}

export function readContract() {
  return JSON.parse(readFileSync(join(here, "contract.json"), "utf8"));
}

// src/rules/contract.js: what the extension needs of contract.json, as a module
// (the browsers load no JSON modules). The build writes it anew into each
// package; the copy in the source tree serves the tests and is checked
// against this.
export function contractModule(contract = readContract()) {
  const { request } = contract;
  const lookAlikes = Object.fromEntries(
    Object.entries(request.lookAlikes).map(([from, to]) => [String.fromCodePoint(parseInt(from, 16)), String.fromCodePoint(parseInt(to, 16))]),
  );
  const json = (v) => JSON.stringify(v).replace(/[\u007f-\uffff]/g, (c) => "\\u" + c.charCodeAt(0).toString(16).toUpperCase().padStart(4, "0"));
  return [
    "// Written by extension/build.mjs from extension/contract.json, which the",
    "// programs, the installers and the tests read too. Change that file, not this.",
    `export const HOST_NAME = ${json(contract.host)};`,
    `export const HEADERS = Object.freeze(${json(request.headers)});`,
    `export const LINE_BREAK = ${json(request.lineBreak)};`,
    `export const COOKIE_TAGS = Object.freeze(${json(request.cookieTags)});`,
    `export const LOOK_ALIKES = Object.freeze(${json(lookAlikes)});`,
    "",
  ].join("\n");
}

export function manifestFor(browser, version, source = JSON.parse(readFileSync(join(here, "manifest.json"), "utf8"))) {
  const ids = readContract();
  const m = { ...source, version };
  if (browser === "chromium") {
    m.key = ids.chromium.key;
    m.background = { service_worker: "src/background/main.js", type: "module" };
    m.minimum_chrome_version = "116";
    // What an administrator may set by policy (Firefox takes its "3rdparty"
    // policy without a schema).
    m.storage = { managed_schema: "src/managed_schema.json" };
  } else if (browser === "firefox") {
    m.background = { scripts: ["src/background/main.js"], type: "module" };
    m.browser_specific_settings = {
      gecko: { id: ids.firefox.id, strict_min_version: "128.0", data_collection_permissions: { required: ["none"] } },
    };
  } else {
    throw new Error(`unknown browser ${browser}`);
  }
  return m;
}

// ---- icons: a round blue mark with a white arrow pointing down -----------------

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  out.write(type, 4, "ascii");
  data.copy(out, 8);
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
  return out;
}

export function iconPng(size) {
  const rows = [];
  const c = (size - 1) / 2;
  for (let y = 0; y < size; y += 1) {
    const row = Buffer.alloc(1 + size * 4); // filter byte 0, then RGBA
    for (let x = 0; x < size; x += 1) {
      const dx = (x - c) / size;
      const dy = (y - c) / size;
      const inCircle = dx * dx + dy * dy <= 0.25;
      const u = x / size;
      const v = y / size;
      const shaft = Math.abs(u - 0.5) < 0.09 && v > 0.2 && v < 0.6;
      const head = v >= 0.5 && v < 0.78 && Math.abs(u - 0.5) < (0.78 - v) * 1.1;
      const white = inCircle && (shaft || head);
      const [r, g, b, a] = !inCircle ? [0, 0, 0, 0] : white ? [255, 255, 255, 255] : [43, 108, 176, 255];
      row.set([r, g, b, a], 1 + x * 4);
    }
    rows.push(row);
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header.set([8, 6, 0, 0, 0], 8); // 8 bits, RGBA
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(Buffer.concat(rows))),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

// An icon file whose images are PNGs (Windows Vista and later read these).
export function iconIco(sizes) {
  const images = sizes.map(iconPng);
  const head = Buffer.alloc(6 + 16 * images.length);
  head.writeUInt16LE(1, 2);
  head.writeUInt16LE(images.length, 4);
  let offset = head.length;
  images.forEach((img, i) => {
    const e = 6 + 16 * i;
    head.writeUInt8(sizes[i] >= 256 ? 0 : sizes[i], e);
    head.writeUInt8(sizes[i] >= 256 ? 0 : sizes[i], e + 1);
    head.writeUInt16LE(1, e + 4);
    head.writeUInt16LE(32, e + 6);
    head.writeUInt32LE(img.length, e + 8);
    head.writeUInt32LE(offset, e + 12);
    offset += img.length;
  });
  return Buffer.concat([head, ...images]);
}

// The npm libraries the extension ships, bundled into its own tree: each
// file in src/rules/vendor/ re-exports an installed package in the source tree,
// and the package's single-file ES module takes its place in the build.
export const VENDORED = Object.freeze({ "tldts.js": "node_modules/tldts/dist/index.esm.min.js" });

export function vendoredSource(file) {
  const text = readFileSync(join(here, VENDORED[file]), "utf8");
  return text.replace(/\n?\/\/# sourceMappingURL=\S+\s*$/, "\n");
}

export function build(out, version = projectVersion()) {
  for (const browser of ["chromium", "firefox"]) {
    const dir = join(out, browser);
    rmSync(dir, { recursive: true, force: true });
    mkdirSync(join(dir, "icons"), { recursive: true });
    cpSync(join(here, "src"), join(dir, "src"), { recursive: true });
    cpSync(join(here, "_locales"), join(dir, "_locales"), { recursive: true });
    for (const file of Object.keys(VENDORED)) writeFileSync(join(dir, "src", "rules", "vendor", file), vendoredSource(file));
    writeFileSync(join(dir, "src", "rules", "contract.js"), contractModule());
    for (const size of [16, 32, 48, 128]) writeFileSync(join(dir, "icons", `icon-${size}.png`), iconPng(size));
    writeFileSync(join(dir, "manifest.json"), JSON.stringify(manifestFor(browser, version), null, 2) + "\n");
  }
  writeFileSync(join(out, "tarnwick.ico"), iconIco([16, 32, 48]));
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  const [out, version] = process.argv.slice(2);
  if (!out) {
    console.error("usage: node extension/build.mjs OUT [VERSION] | node extension/build.mjs --contract");
    process.exit(2);
  }
  if (out === "--contract") {
    writeFileSync(join(here, "src", "rules", "contract.js"), contractModule());
    console.log(`written: ${join(here, "src", "rules", "contract.js")}`);
    process.exit(0);
  }
  build(out, version);
  console.log(`extension ${version ?? projectVersion()}: ${join(out, "chromium")}, ${join(out, "firefox")}`);
}
