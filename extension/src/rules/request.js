// The request text the native host reads: a header line, the URL, then
// key=value lines, joined by the six characters "%0D%0A" (the host turns
// exactly that sequence into a line break). Everything a web page controls
// (URL, title, link text, cookies) is cleaned so that it can never add a
// line, and so that nothing in it reaches the host as a JSON escape: the
// host does not decode JSON, it writes the bytes of the "text" value as
// they are.

// The three request headers (one for each program: the queue-add program,
// the main program, the link explorer), the line break the host expands, the
// tag each browser files its user agent under ("QAVAgent" + tag), and the
// stand-ins for the characters a browser's JSON writer escapes (Chromium
// escapes '"', '\' and '<'; both escape controls), each looking like the
// original with no ANSI code page mapping it back onto it.
import { COOKIE_TAGS, HEADERS, LINE_BREAK, LOOK_ALIKES } from "./contract.js";

export { COOKIE_TAGS, HEADERS, LINE_BREAK, LOOK_ALIKES };

// Line breaks and every other control: C0, DEL, C1, and the two Unicode
// separators that JavaScript and JSON writers treat as line ends.
const CONTROLS = /[\u0000-\u001F\u007F-\u009F\u2028\u2029]/gu;
const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/gu;
const BREAK_ANY_CASE = /%0d%0a/gi;

// "%0D%0A" in any letter case is written "%0d%0a": for a URL the same URL
// (percent escapes ignore case), and the host leaves it as it is.
function quietBreaks(text) {
  return text.replace(BREAK_ANY_CASE, "%0d%0a");
}

// A title or link text as one clean line.
export function cleanText(text) {
  if (text == null) return "";
  return quietBreaks(
    String(text)
      .replace(LONE_SURROGATE, "\uFFFD")
      .replace(CONTROLS, " ")
      .replace(/["\\<]/g, (c) => LOOK_ALIKES[c]),
  );
}

// A URL with every character that a JSON writer would escape, and every
// space or control, percent-encoded as UTF-8; it stays the same address.
export function cleanUrl(url) {
  if (url == null) return "";
  const text = String(url).replace(LONE_SURROGATE, "\uFFFD");
  let out = "";
  for (const ch of text) {
    if (/[\u0000-\u0020\u007F-\u009F\u2028\u2029"\\<]/u.test(ch)) {
      for (const byte of new TextEncoder().encode(ch)) out += "%" + byte.toString(16).toUpperCase().padStart(2, "0");
    } else {
      out += ch;
    }
  }
  return quietBreaks(out);
}

// Builds the request. `kind` is a key of HEADERS; the values are as the
// browser has them, cleaned here. `linkText` is left out when unknown;
// `cookieHeader` is the browser's Cookie header for the URL (see cookies.js).
export function buildRequest({ kind, url, pageTitle, linkText, cookieTag, userAgent, cookieHeader }) {
  const header = HEADERS[kind];
  if (!header) throw new Error(`unknown request kind ${kind}`);
  const lines = [header, cleanUrl(url), "pagetitle=" + cleanText(pageTitle)];
  if (linkText != null && String(linkText).trim() !== "") lines.push("linktext=" + cleanText(linkText));
  lines.push("cookies=" + cleanText(cookieTag), "agent=" + cleanText(userAgent), "cookielist=" + quietBreaks(cookieHeader ?? ""));
  return lines.join(LINE_BREAK);
}

// The request lines back (for tests and the options page): what the host
// will write into the parameter file, line by line.
export function requestLines(request) {
  return request.split(LINE_BREAK);
}
