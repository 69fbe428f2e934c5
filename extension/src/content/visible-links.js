// Runs in the page (scripting.executeScript hands it over as source, so it
// uses nothing outside itself): the links a user can see, in document order,
// with their texts cut short; only those the selection touches when asked.
// A link counts as seen when it is rendered, larger than a pixel each way,
// inside the page (not moved off it), and not clipped away by an ancestor
// that hides what overflows it. A page controls how many links it has and
// how long they are, so the bounds (selection.js's LINK_BOUNDS) apply as
// the links are collected: at most `maxLinks` of them, each address once,
// of the `schemes` given and at most `longestUrl` long, and no more of a
// text than `longestText` characters is ever copied.
export function visibleLinksInPage({ longestText, maxLinks, longestUrl, schemes }, inSelection) {
  const selection = globalThis.getSelection();
  const ranges = [];
  for (let i = 0; inSelection && i < selection.rangeCount; i += 1) ranges.push(selection.getRangeAt(i));
  const pageWidth = Math.max(document.documentElement.scrollWidth, innerWidth);
  const pageHeight = Math.max(document.documentElement.scrollHeight, innerHeight);
  const clipped = (a, box) => {
    let left = box.left;
    let top = box.top;
    let right = box.right;
    let bottom = box.bottom;
    for (let el = a.parentElement, depth = 0; el && depth < 32; el = el.parentElement, depth += 1) {
      const style = getComputedStyle(el);
      if (/(hidden|clip)/.test(style.overflow + style.overflowX + style.overflowY)) {
        const r = el.getBoundingClientRect();
        left = Math.max(left, r.left);
        top = Math.max(top, r.top);
        right = Math.min(right, r.right);
        bottom = Math.min(bottom, r.bottom);
        if (right - left <= 1 || bottom - top <= 1) return true;
      }
    }
    return false;
  };
  const visible = (a) => {
    if (a.checkVisibility && !a.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true })) return false;
    const box = a.getBoundingClientRect();
    if (box.width <= 1 || box.height <= 1) return false;
    const x = box.left + scrollX;
    const y = box.top + scrollY;
    if (x + box.width <= 0 || y + box.height <= 0 || x >= pageWidth || y >= pageHeight) return false;
    const style = getComputedStyle(a);
    if (style.clipPath === "inset(50%)" || style.clipPath === "inset(100%)") return false;
    if (style.clip && /rect\(0(px)?,? 0(px)?,? 0(px)?,? 0(px)?\)/.test(style.clip)) return false;
    return !clipped(a, box);
  };
  // The first `longestText` characters of the link's text (its textContent),
  // read a piece at a time.
  const textOf = (a) => {
    let out = "";
    const stack = [a];
    while (stack.length && out.length < longestText) {
      const node = stack.pop();
      if (node.nodeType === 3 || node.nodeType === 4) out += node.substringData(0, longestText - out.length);
      else for (let child = node.lastChild; child; child = child.previousSibling) stack.push(child);
    }
    return out;
  };
  const links = [];
  const seen = new Set();
  for (const a of document.querySelectorAll("a[href]")) {
    if (links.length >= maxLinks) break;
    const url = a.href;
    if (url.length > longestUrl || seen.has(url) || !schemes.includes(url.slice(0, url.indexOf(":") + 1))) continue;
    if (inSelection && !ranges.some((r) => r.intersectsNode(a))) continue;
    if (!visible(a)) continue;
    seen.add(url);
    links.push({ url, text: textOf(a) });
  }
  return links;
}
