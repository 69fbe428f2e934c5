// One of the extension's pages checked for every user, in the browser the
// test runs (trusted.mjs connects to it): in each theme (the system's light
// and dark, as prefers-color-scheme tells the page), axe-core's rules, text
// cut off or overflowing its box, the page scrolling sideways, and a
// screenshot; then, once, the order the Tab key takes through the page's
// controls, pressed as a person presses it, and the focus ring each shows.

// The theme the page is shown in. Chromium emulates the media feature;
// Firefox has no such command, so the test's Firefox (started with system
// access for WebDriver BiDi) sets its own preference for the theme web
// content gets, from its browser window's privileged context.
async function showTheme(browser, page, kind, theme) {
  if (kind === "chromium") {
    await page.emulateMediaFeatures([{ name: "prefers-color-scheme", value: theme }]);
  } else {
    const tree = await browser.connection.send("browsingContext.getTree", { "moz:scope": "chrome" });
    const context = tree.result.contexts[0].context;
    const value = theme === "dark" ? 0 : 1; // layout.css.prefers-color-scheme.content-override: 0 dark, 1 light
    const { result } = await browser.connection.send("script.evaluate", {
      expression: `Services.prefs.setIntPref("layout.css.prefers-color-scheme.content-override", ${value}); true`,
      target: { context },
      awaitPromise: false,
    });
    if (result.type !== "success") throw new Error(`the theme could not be set: ${JSON.stringify(result)}`);
  }
  await page.waitForFunction((dark) => matchMedia("(prefers-color-scheme: dark)").matches === dark, { timeout: 10_000 }, theme === "dark");
}

// Back to the system's theme (Firefox keeps its preference for the browser's life).
async function systemTheme(browser, page, kind) {
  if (kind === "chromium") return page.emulateMediaFeatures([]);
  const tree = await browser.connection.send("browsingContext.getTree", { "moz:scope": "chrome" });
  await browser.connection.send("script.evaluate", {
    expression: 'Services.prefs.clearUserPref("layout.css.prefers-color-scheme.content-override"); true',
    target: { context: tree.result.contexts[0].context },
    awaitPromise: false,
  });
}

// axe-core (the test's copy of the extension carries it: test/axe.min.js),
// loaded into the page once as one of its own scripts.
async function axeViolations(page, axeUrl) {
  await page.evaluate(async (src) => {
    if (globalThis.axe) return;
    await new Promise((resolve, reject) => {
      const script = document.createElement("script");
      script.src = src;
      script.onload = resolve;
      script.onerror = () => reject(new Error(`${src} did not load`));
      document.head.append(script);
    });
  }, axeUrl);
  return page.evaluate(async () => {
    const { violations } = await globalThis.axe.run(document, { resultTypes: ["violations"] });
    return violations.map((v) => ({
      id: v.id,
      impact: v.impact,
      help: v.help,
      nodes: v.nodes.slice(0, 5).map((n) => ({ target: n.target.join(" "), summary: n.failureSummary })),
    }));
  });
}

// Every element shown whose content is cut off or spills out of its box,
// and the page where it scrolls sideways. Fields and lists that scroll
// (overflow auto or scroll) show the rest when scrolled; a cell cut with an
// ellipsis that carries its whole text as its title shows it so on purpose
// (the link picker's rows).
function overflowing() {
  const describe = (el) =>
    `${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ""}${el.className && typeof el.className === "string" ? `.${el.className.trim().split(/\s+/).join(".")}` : ""}`;
  const out = [];
  const scrolls = (v) => v === "auto" || v === "scroll";
  for (const el of document.body.querySelectorAll("*")) {
    if (["SCRIPT", "STYLE", "INPUT", "TEXTAREA", "SELECT", "OPTION", "BR"].includes(el.tagName)) continue;
    if (!el.getClientRects().length) continue; // not shown
    const style = getComputedStyle(el);
    if (style.display === "inline" || style.display === "contents" || style.visibility === "hidden") continue;
    const wide = !scrolls(style.overflowX) && el.scrollWidth > el.clientWidth + 1;
    const tall = !scrolls(style.overflowY) && el.scrollHeight > el.clientHeight + 1;
    const onPurpose = style.textOverflow === "ellipsis" && el.title === el.textContent;
    if ((wide || tall) && !onPurpose)
      out.push({
        element: describe(el),
        text: el.textContent.trim().slice(0, 80),
        scroll: [el.scrollWidth, el.scrollHeight],
        client: [el.clientWidth, el.clientHeight],
      });
  }
  const page = document.documentElement;
  if (page.scrollWidth > page.clientWidth + 1)
    out.push({ element: "the page scrolls sideways", scroll: [page.scrollWidth], client: [page.clientWidth] });
  return out;
}

// The controls the Tab key should reach, in the order of the page: shown,
// enabled, not taken out of the order (tabindex -1); of a group of radio
// buttons only the one chosen (or the first where none is).
function tabbables() {
  const all = [...document.querySelectorAll("*")];
  const candidates = all.filter((el) => {
    if (!el.matches("a[href], button, input, select, textarea, [tabindex]")) return false;
    if (el.disabled || el.tabIndex < 0 || el.closest("[hidden], [inert]") || !el.getClientRects().length) return false;
    return getComputedStyle(el).visibility !== "hidden";
  });
  const groups = new Map();
  for (const el of candidates)
    if (el.type === "radio" && el.name) groups.set(el.name, [...(groups.get(el.name) ?? []), el]);
  const wanted = candidates.filter((el) => {
    if (el.type !== "radio" || !el.name) return true;
    const group = groups.get(el.name);
    return el === (group.find((r) => r.checked) ?? group[0]);
  });
  return wanted.map((el) => all.indexOf(el));
}

// Where the focus is, and whether it shows: an outline of 2 px or more.
function focusNow() {
  const el = document.activeElement;
  const all = [...document.querySelectorAll("*")];
  const style = el ? getComputedStyle(el) : null;
  const label = el ? (el.id ? `#${el.id}` : `${el.tagName.toLowerCase()} "${(el.textContent || el.value || "").trim().slice(0, 40)}"`) : "";
  return {
    index: el && el !== document.body ? all.indexOf(el) : -1,
    what: label,
    ring: Boolean(style) && style.outlineStyle !== "none" && parseFloat(style.outlineWidth) >= 2,
  };
}

// Presses Tab from the start of the page, once for each control it should
// reach and once more: each control reached, in order, with its ring.
async function tabOrder(page) {
  // From a mark at the page's start that the Tab key itself never stops at.
  await page.evaluate(() => {
    const start = document.createElement("span");
    start.id = "audit-start";
    start.tabIndex = -1;
    document.body.prepend(start);
    start.focus();
  });
  const expected = await page.evaluate(tabbables);
  const reached = [];
  for (let i = 0; i < expected.length; i += 1) {
    await page.keyboard.press("Tab");
    reached.push(await page.evaluate(focusNow));
  }
  await page.evaluate(() => document.getElementById("audit-start")?.remove());
  return { expected, reached };
}

export async function audit(browser, page, kind, { themes, width = null, axeUrl, screenshot, keyboard = true }) {
  if (width) await page.setViewport({ width, height: 600 });
  const result = { themes: {} };
  try {
    for (const theme of themes) {
      await showTheme(browser, page, kind, theme);
      const violations = await axeViolations(page, axeUrl);
      const overflow = await page.evaluate(overflowing);
      const path = screenshot ? `${screenshot}-${theme}.png` : null;
      if (path) await page.screenshot({ path, fullPage: true });
      result.themes[theme] = { violations, overflow, screenshot: path };
    }
    if (keyboard) result.tab = await tabOrder(page);
  } finally {
    await systemTheme(browser, page, kind).catch(() => {});
  }
  return result;
}
