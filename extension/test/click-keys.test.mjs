// The content script that notes the keys held at a click on a link
// (content/click-keys.js), run against a stand-in page: only a trusted
// click with keys held on a link is noted, with the link's address however
// deep the click landed (inside the link, inside a shadow root, on an SVG
// link), and it listens before the page's own handlers.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { test } from "node:test";

const SVG = "http://www.w3.org/2000/svg";
const XLINK = "http://www.w3.org/1999/xlink";
const HTML = "http://www.w3.org/1999/xhtml";
const PAGE = "https://shop.example/catalogue/page.html";

class Element {
  constructor(localName, { ns = HTML, href = null, xlink = null } = {}) {
    Object.assign(this, { localName, namespaceURI: ns, baseURI: PAGE, href, xlink });
  }
  getAttribute(name) {
    return name === "href" ? this.href : null;
  }
  getAttributeNS(ns, name) {
    return ns === XLINK && name === "href" ? this.xlink : null;
  }
}

// The script as a page gets it, with what it registered and what it sent.
const registered = [];
const sent = [];
globalThis.Element = Element;
globalThis.addEventListener = (type, listener, capture) => registered.push({ type, listener, capture });
globalThis.chrome = { runtime: { sendMessage: async (message) => sent.push(message) } };
await import("../src/content/click-keys.js");

function click(path, { type = "click", trusted = true, keys = [] } = {}) {
  sent.length = 0;
  const event = {
    isTrusted: trusted,
    altKey: keys.includes("alt"),
    shiftKey: keys.includes("shift"),
    ctrlKey: keys.includes("ctrl"),
    metaKey: keys.includes("meta"),
    composedPath: () => path,
  };
  for (const r of registered.filter((r) => r.type === type)) r.listener(event);
  return sent.slice();
}

const notKeys = { alt: false, shift: false, ctrl: false, meta: false };
const shadowRoot = { host: "not an element" }; // a ShadowRoot is no Element
const body = new Element("body");

test("the browser runs it in the top frame of web pages only, from the start of the document", () => {
  // Every frame would cost each page a script world per frame (in Firefox a
  // sandbox each) for a note used on a few clicks; from the start, a click
  // before the page has loaded counts too.
  const manifest = JSON.parse(readFileSync(new URL("../manifest.json", import.meta.url), "utf8"));
  assert.deepEqual(manifest.content_scripts, [
    { matches: ["http://*/*", "https://*/*"], js: ["src/content/click-keys.js"], run_at: "document_start", all_frames: false },
  ]);
});

test("it listens to clicks and middle clicks before the page's own handlers", () => {
  assert.deepEqual(registered.map(({ type, capture }) => [type, capture]), [["click", true], ["auxclick", true]]);
});

const CASES = [
  {
    name: "a trusted Alt-click on a link",
    path: [new Element("a", { href: "../files/a.zip" }), body],
    keys: ["alt"],
    note: { url: "https://shop.example/files/a.zip", mods: { ...notKeys, alt: true } },
  },
  {
    name: "a trusted Alt+Shift-click on a picture inside a link",
    path: [new Element("img"), new Element("a", { href: "/b.zip#part" }), body],
    keys: ["alt", "shift"],
    note: { url: "https://shop.example/b.zip#part", mods: { ...notKeys, alt: true, shift: true } },
  },
  {
    name: "a Ctrl+Shift-click on a link inside a shadow root",
    path: [new Element("span"), new Element("a", { href: "https://cdn.example/c.zip" }), shadowRoot, new Element("x-card"), body],
    keys: ["ctrl", "shift"],
    note: { url: "https://cdn.example/c.zip", mods: { ...notKeys, ctrl: true, shift: true } },
  },
  {
    name: "an Alt-click on an SVG link (href)",
    path: [new Element("circle", { ns: SVG }), new Element("a", { ns: SVG, href: "d.zip" }), new Element("svg", { ns: SVG }), body],
    keys: ["alt"],
    note: { url: "https://shop.example/catalogue/d.zip", mods: { ...notKeys, alt: true } },
  },
  {
    name: "an Alt-click on an older SVG link (xlink:href)",
    path: [new Element("a", { ns: SVG, xlink: "/e.zip" }), body],
    keys: ["alt"],
    note: { url: "https://shop.example/e.zip", mods: { ...notKeys, alt: true } },
  },
  {
    name: "an Alt-click on an image map's area",
    path: [new Element("area", { href: "/f.zip" }), new Element("map"), body],
    keys: ["alt"],
    note: { url: "https://shop.example/f.zip", mods: { ...notKeys, alt: true } },
  },
  {
    name: "a Meta middle click on a link",
    type: "auxclick",
    path: [new Element("a", { href: "/g.zip" }), body],
    keys: ["meta"],
    note: { url: "https://shop.example/g.zip", mods: { ...notKeys, meta: true } },
  },
  {
    name: "an anchor without an address inside a link: the link's",
    path: [new Element("a"), new Element("a", { href: "/h.zip" }), body],
    keys: ["alt"],
    note: { url: "https://shop.example/h.zip", mods: { ...notKeys, alt: true } },
  },
  // Nothing noted:
  { name: "a click a page's script made (not trusted)", path: [new Element("a", { href: "/x.zip" })], keys: ["alt"], trusted: false },
  { name: "a trusted click without keys", path: [new Element("a", { href: "/x.zip" })], keys: [] },
  { name: "a trusted Alt-click beside any link", path: [new Element("p"), body], keys: ["alt"] },
  { name: "a link whose address is no address", path: [new Element("a", { href: "http://[::1" })], keys: ["alt"] },
];

for (const c of CASES) {
  test(c.name, () => {
    const sentNow = click(c.path, { type: c.type, trusted: c.trusted ?? true, keys: c.keys });
    assert.deepEqual(sentNow, c.note ? [c.note] : []);
  });
}
