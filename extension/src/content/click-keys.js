// Content script: notes which keys were held for a click on a link, so
// that the download the click starts can be decided by them (modifiers.js).
// Only trusted clicks count, and nothing else of the page is read. Links
// inside a shadow root and SVG links count too; the background tells this
// script's notes from its own pages' requests by who sends them. The
// browser runs it in the top frame of a page only, from the document's
// start: in every frame it would cost each page a script world per frame
// (in Firefox a sandbox each) for a feature used on a few clicks. A link
// inside a frame goes by the filters; its context menu offers both ways to
// Tarnwick (the options page and the README say so).
(() => {
  // The address of a link among the elements the click went through: an
  // HTML link's, or an SVG link's (its href, or the older xlink:href).
  function linkAddress(event) {
    for (const el of event.composedPath()) {
      if (!(el instanceof Element)) continue;
      const name = el.localName;
      if (name === "a" || name === "area") {
        const svg = el.namespaceURI === "http://www.w3.org/2000/svg";
        const href = svg
          ? el.getAttribute("href") ?? el.getAttributeNS("http://www.w3.org/1999/xlink", "href")
          : el.getAttribute("href");
        if (href === null) continue;
        try {
          return new URL(href, el.baseURI).href;
        } catch {
          return null;
        }
      }
    }
    return null;
  }
  function note(event) {
    if (!event.isTrusted) return;
    const mods = { alt: event.altKey, shift: event.shiftKey, ctrl: event.ctrlKey, meta: event.metaKey };
    if (!mods.alt && !mods.shift && !mods.ctrl && !mods.meta) return;
    const url = linkAddress(event);
    if (!url) return;
    // The extension's API only now: Firefox builds a content script's API
    // objects when they are first used, work a page without a noted click
    // never needs.
    const api = globalThis.browser ?? globalThis.chrome;
    api.runtime.sendMessage({ url, mods }).catch(() => {});
  }
  // Before the page's own handlers, which may stop the event.
  globalThis.addEventListener("click", note, true);
  globalThis.addEventListener("auxclick", note, true);
})();
