// The link picker: the links a user can see on a page (at most MAX_LINKS,
// addresses of at most LONGEST_LINK_URL: selection.js), filtered by type and
// text, chosen one by one or all at once, each sent to the background to be
// handed to the queue, at most HOSTS_AT_ONCE at a time, each with its
// outcome. Long lists render only the rows in view.
import { api, bindBrowser } from "../browser/api.js";
import { localizePage, outcomeText, t } from "../browser/i18n.js";
import { ask, REQUESTS } from "../browser/messaging.js";
import { visibleLinksInPage } from "../content/visible-links.js";
import { urlFileType } from "../rules/filters.js";
import { HANDED_OVER } from "../rules/history.js";
import { runLimited } from "../rules/run-limited.js";
import { boundedLinks, filterLinks, HOSTS_AT_ONCE, LINK_BOUNDS, typesOf, visibleRows } from "../rules/selection.js";

bindBrowser();

const $ = (id) => document.getElementById(id);
const ROW_HEIGHT = 28; // pages.css: .picked
const tabId = Number(new URL(location.href).searchParams.get("tab"));

let links = []; // every link of the page
let shown = []; // those the filters let through
const chosen = new Set(); // addresses
const states = new Map(); // address -> { text, failed }
// The row the keyboard is on: the list is one stop of the Tab key, and the
// arrow keys (Home, End, Page Up and Down too) move along its rows.
let active = 0;

function render() {
  const view = $("viewport");
  $("spacer").style.height = `${shown.length * ROW_HEIGHT}px`;
  const { first, last } = visibleRows(shown.length, ROW_HEIGHT, view.scrollTop, view.clientHeight);
  if (active < first || active >= last) active = Math.min(first, Math.max(0, shown.length - 1));
  const rows = $("rows");
  const focused = rows.contains(document.activeElement) ? document.activeElement.dataset.url : null;
  rows.style.top = `${first * ROW_HEIGHT}px`;
  rows.replaceChildren(
    ...shown.slice(first, last).map((l, i) => {
      const row = document.createElement("label");
      row.className = "picked";
      const box = document.createElement("input");
      box.type = "checkbox";
      box.checked = chosen.has(l.url);
      box.dataset.url = l.url;
      box.dataset.index = String(first + i);
      box.tabIndex = first + i === active ? 0 : -1;
      box.addEventListener("change", () => {
        if (box.checked) chosen.add(l.url);
        else chosen.delete(l.url);
        count();
      });
      // Cut to its column where it is longer, with the whole text as its
      // title (and in the box's name, which is the row's text).
      const cell = (cls, text) => {
        const span = document.createElement("span");
        span.className = cls;
        span.textContent = text;
        span.title = text;
        return span;
      };
      const state = states.get(l.url);
      const stateCell = cell(`state${state?.failed ? " failed" : ""}`, state?.text ?? "");
      row.append(box, cell("type", urlFileType(l.url)), cell("address", l.url), cell("text", l.text), stateCell);
      return row;
    }),
  );
  // The row that had the focus keeps it when the rows are made again.
  if (focused !== null) [...rows.querySelectorAll("input[data-url]")].find((b) => b.dataset.url === focused)?.focus();
}

// The keys that move along the rows: the row they lead to, in view.
function moveTo(index) {
  const view = $("viewport");
  active = Math.max(0, Math.min(shown.length - 1, index));
  if (active * ROW_HEIGHT < view.scrollTop) view.scrollTop = active * ROW_HEIGHT;
  else if ((active + 1) * ROW_HEIGHT > view.scrollTop + view.clientHeight)
    view.scrollTop = (active + 1) * ROW_HEIGHT - view.clientHeight;
  render();
  $("rows").querySelector(`input[data-index="${active}"]`)?.focus();
}

function onRowKey(e) {
  const index = Number(e.target.dataset?.index);
  if (!Number.isInteger(index)) return;
  const page = Math.max(1, Math.floor($("viewport").clientHeight / ROW_HEIGHT) - 1);
  const to = { ArrowDown: index + 1, ArrowUp: index - 1, Home: 0, End: shown.length - 1, PageDown: index + page, PageUp: index - page }[e.key];
  if (to === undefined) return;
  e.preventDefault();
  moveTo(to);
}

function count() {
  $("count").textContent = t("pickerCount", chosen.size, links.length);
  $("send").disabled = chosen.size === 0;
}

function applyFilters() {
  shown = filterLinks(links, { type: $("type").value, text: $("text").value });
  active = 0;
  render();
  count();
}

async function send() {
  const list = links.filter((l) => chosen.has(l.url));
  $("send").disabled = true;
  await runLimited(list, HOSTS_AT_ONCE, async (l) => {
    states.set(l.url, { text: t("pickerSending") });
    render();
    // Each link's outcome shows in its row; no notification for each.
    const why = await ask(REQUESTS.handOverLink, { tabId, url: l.url, text: l.text });
    states.set(l.url, why === null ? { text: outcomeText(HANDED_OVER) } : { text: String(why?.error ?? why), failed: true });
    render();
  });
  count();
}

async function load() {
  localizePage();
  const tab = await api.tabs.get(tabId);
  $("page").textContent = tab.title || tab.url;
  const [result] = await api.scripting.executeScript({
    target: { tabId },
    func: visibleLinksInPage,
    args: [LINK_BOUNDS, false],
  });
  links = boundedLinks(result?.result ?? []);
  for (const type of typesOf(links)) {
    const option = document.createElement("option");
    option.value = type;
    option.textContent = type;
    $("type").append(option);
  }
  applyFilters();
}

$("type").addEventListener("change", applyFilters);
$("text").addEventListener("input", applyFilters);
$("all").addEventListener("click", () => {
  for (const l of shown) chosen.add(l.url);
  render();
  count();
});
$("none").addEventListener("click", () => {
  chosen.clear();
  render();
  count();
});
$("send").addEventListener("click", () => send());
$("viewport").addEventListener("scroll", render);
$("rows").addEventListener("keydown", onRowKey);
$("rows").addEventListener("focusin", (e) => {
  const index = Number(e.target.dataset?.index);
  if (Number.isInteger(index) && index !== active) {
    active = index;
    for (const box of $("rows").querySelectorAll("input[data-index]")) box.tabIndex = Number(box.dataset.index) === active ? 0 : -1;
  }
});
load();
