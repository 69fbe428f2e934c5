/*
 * Writes and reads a tab-separated, six-field log format and groups its lines by request.
 * FormatLogLine escapes each text field so that tabs and line breaks inside values keep the
 * layout, and ParseLogLine splits on tabs and unescapes. ReadTraces parses a whole log, skips
 * lines that fail to parse or carry no request id, and gathers the rest per id in order of first
 * appearance. LoggableUrl and UrlHost shorten URLs for the detail field and for summaries.
 */
#include "platform/LogRules.h"

#include <algorithm>

#include "platform/TextRules.h"

namespace qav {
namespace {

std::string Escape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (char c : field) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

// A backslash before t, r or n gives that control character and before any other character gives
// that character, so a doubled backslash gives one; a lone trailing backslash is kept.
std::string Unescape(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 1 < field.size()) {
      const char e = field[++i];
      out += e == 't' ? '\t' : e == 'r' ? '\r' : e == 'n' ? '\n' : e;
    } else {
      out += field[i];
    }
  }
  return out;
}

// The detail's value of "key=" up to the next blank, or empty.
std::string DetailValue(std::string_view detail, std::string_view key) {
  // A match counts only at the start or after a blank, so url= does not match inside xurl=; the
  // value runs to the next blank, or to the end when npos minus start keeps the rest.
  for (size_t at = 0; (at = detail.find(key, at)) != std::string_view::npos; ++at) {
    if (at != 0 && detail[at - 1] != ' ') continue;
    const size_t start = at + key.size();
    return std::string(detail.substr(start, detail.find(' ', start) - start));
  }
  return {};
}

}  // namespace

std::string FormatLogLine(std::string_view time, std::string_view program, unsigned long processId,
                          std::string_view requestId, std::string_view event, std::string_view detail) {
  // The process id is written as decimal digits and needs no escaping.
  return Escape(time) + '\t' + Escape(program) + '\t' + std::to_string(processId) + '\t' + Escape(requestId) + '\t' +
         Escape(event) + '\t' + Escape(detail) + '\n';
}

std::string LoggableUrl(std::string_view url) {
  const size_t scheme = url.find("://");
  // prefix keeps the scheme with its ://, and the query and fragment are cut from the rest.
  const std::string_view prefix = scheme == std::string_view::npos ? std::string_view() : url.substr(0, scheme + 3);
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  const size_t pathStart = rest.find('/');
  const std::string_view authority = AuthorityHost(rest.substr(0, pathStart));
  const std::string_view path = pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
  // Blanks would split the detail's key=value pairs.
  std::string out = std::string(prefix) + std::string(authority) + std::string(path.substr(0, kLongestLoggedUrl));
  // The path is cut to kLongestLoggedUrl and the joined result is cut again, so the whole string
  // is at most kLongestLoggedUrl characters.
  if (out.size() > kLongestLoggedUrl) out.resize(kLongestLoggedUrl);
  std::replace(out.begin(), out.end(), ' ', '+');
  return out;
}

std::string UrlHost(std::string_view url) {
  std::string cut = LoggableUrl(url);
  const size_t scheme = cut.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  // The host runs from after :// to the next slash, or to the end when there is no slash.
  return cut.substr(start, cut.find('/', start) - start);
}

bool ParseLogLine(std::string_view line, LogLine& out) {
  std::vector<std::string_view> fields;
  for (size_t start = 0;;) {
    const size_t tab = line.find('\t', start);
    // There is always one more field than tabs, so exactly five tabs are needed, and an empty line
    // gives one field and fails.
    fields.push_back(line.substr(start, tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  if (fields.size() != 6) return false;
  // The process id field is copied without unescaping, as FormatLogLine wrote it as plain digits.
  out = {Unescape(fields[0]), Unescape(fields[1]), std::string(fields[2]), Unescape(fields[3]), Unescape(fields[4]),
         Unescape(fields[5])};
  return true;
}

std::vector<RequestTrace> ReadTraces(std::string_view logText) {
  std::vector<RequestTrace> traces;
  for (size_t start = 0; start < logText.size();) {
    const size_t end = logText.find('\n', start);
    const std::string_view line = logText.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // A last line with no newline is still parsed.
    start = end == std::string_view::npos ? logText.size() : end + 1;
    LogLine parsed;
    if (!ParseLogLine(line, parsed) || parsed.requestId.empty()) continue;
    auto it = std::find_if(traces.begin(), traces.end(), [&](const RequestTrace& t) { return t.requestId == parsed.requestId; });
    if (it == traces.end()) {
      traces.push_back({parsed.requestId, parsed.time, {}, {}, {}});
      it = traces.end() - 1;
    }
    // Only the first url= found in a request's lines is kept.
    if (it->url.empty()) it->url = DetailValue(parsed.detail, "url=");
    // A later end event replaces an earlier ending.
    if (parsed.event == kEndEvent) it->ending = parsed.detail;
    it->lines.push_back(std::move(parsed));
  }
  return traces;
}

std::string SummaryLine(const RequestTrace& trace) {
  const std::string host = trace.url.empty() ? std::string("(no URL)") : UrlHost(trace.url);
  // The first time, the host or "(no URL)", and the ending or "unfinished", separated by two
  // blanks.
  return trace.firstTime + "  " + host + "  " + (trace.ending.empty() ? std::string("unfinished") : trace.ending);
}

}  // namespace qav
