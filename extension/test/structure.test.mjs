// How the extension's code is laid out, checked: pages talk to the
// background only by messages, pure rules use no other layer, and each
// message or item name is written in one module only.
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import { dirname, join, relative } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

const src = join(dirname(dirname(fileURLToPath(import.meta.url))), "src");

function modules(folder = src) {
  const out = [];
  for (const entry of readdirSync(folder, { withFileTypes: true })) {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) {
      if (entry.name !== "vendor") out.push(...modules(path));
    } else if (entry.name.endsWith(".js")) out.push(path);
  }
  return out;
}

const importsOf = (path) => [...readFileSync(path, "utf8").matchAll(/^import[^;]*?from\s+"([^"]+)"/gms)].map((m) => m[1]);
const layerOf = (path) => relative(src, path).split("/")[0];

test("each layer imports only the layers below it: pages never the background", () => {
  // layer -> the layers it may import
  const allowed = {
    rules: ["rules"],
    browser: ["browser", "rules"],
    content: ["content"],
    background: ["background", "browser", "rules", "content"],
    pages: ["pages", "browser", "rules", "content"],
  };
  for (const path of modules()) {
    const layer = layerOf(path);
    for (const imported of importsOf(path)) {
      const target = layerOf(join(dirname(path), imported));
      assert.ok(allowed[layer].includes(target), `${relative(src, path)} imports ${imported}`);
    }
  }
});

test("no message, menu or notification name is written in more than one module", () => {
  const seen = new Map(); // name -> modules
  for (const path of modules()) {
    for (const [, name] of readFileSync(path, "utf8").matchAll(/["'`](qav-[a-z0-9-]+)["'`]/g)) {
      const where = seen.get(name) ?? new Set();
      where.add(relative(src, path));
      seen.set(name, where);
    }
  }
  assert.ok(seen.size > 0);
  for (const [name, where] of seen) assert.equal(where.size, 1, `${name} in ${[...where]}`);
});

test("only the owner pauses, resumes, cancels, erases or starts a download", () => {
  const calls = /\bdownloads\.(pause|resume|cancel|erase|download|removeFile)\(/;
  const callers = modules().filter((path) => calls.test(readFileSync(path, "utf8"))).map((path) => relative(src, path));
  assert.deepEqual(callers, ["background/owner.js"]);
  const life = readFileSync(join(src, "rules", "download-life.js"), "utf8");
  assert.ok(/export function step\(/.test(life) && /export function restore\(/.test(life), "the state machine is pure rules");
});
