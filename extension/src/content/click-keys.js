// Content script: notes which keys were held for a click on a link, so
// that the download the click starts can be decided by them (modifiers.js).
// Only trusted clicks count, and nothing else of the page is read.
(() => {
  const api = globalThis.browser ?? globalThis.chrome;
  function note(event) {
    if (!event.isTrusted) return;
    const link = event.target instanceof Element ? event.target.closest("a[href]") : null;
    if (!link) return;
    const mods = { alt: event.altKey, shift: event.shiftKey, ctrl: event.ctrlKey, meta: event.metaKey };
    if (!mods.alt && !mods.shift && !mods.ctrl && !mods.meta) return;
    api.runtime.sendMessage({ type: "qav-link-click", url: link.href, mods }).catch(() => {});
  }
  // Before the page's own handlers, which may stop the event.
  globalThis.addEventListener("click", note, true);
  globalThis.addEventListener("auxclick", note, true);
})();
