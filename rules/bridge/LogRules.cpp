#include "rules/bridge/LogRules.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include "rules/text/Fields.h"
#include "rules/text/Url.h"
#include "rules/text/Utf8.h"

namespace qav {
namespace {

// The detail's value of "key=" up to the next blank, or empty.
std::string DetailValue(std::string_view detail, std::string_view key) {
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
  return EscapeField(time) + '\t' + EscapeField(program) + '\t' + std::to_string(processId) + '\t' +
         EscapeField(requestId) + '\t' + EscapeField(event) + '\t' + EscapeField(detail) + '\n';
}

std::string FormatStepTimes(const std::vector<StepTime>& steps) {
  std::string out = "steps=";
  for (const StepTime& step : steps) {
    char ms[32];
    std::snprintf(ms, sizeof ms, "%.3f", step.ms < 0 ? 0.0 : step.ms);
    if (&step != steps.data()) out += ',';
    out.append(step.name).append(1, ':').append(ms);
  }
  return out;
}

std::vector<std::pair<std::string, double>> ParseStepTimes(std::string_view detail) {
  std::vector<std::pair<std::string, double>> steps;
  const size_t at = detail.find("steps=");
  if (at == std::string_view::npos) return steps;
  std::string_view rest = detail.substr(at + 6);
  rest = rest.substr(0, rest.find(' '));
  while (!rest.empty()) {
    const std::string_view item = rest.substr(0, rest.find(','));
    rest.remove_prefix(std::min(rest.size(), item.size() + 1));
    const size_t colon = item.find(':');
    if (colon == std::string_view::npos) continue;
    steps.emplace_back(std::string(item.substr(0, colon)), std::strtod(std::string(item.substr(colon + 1)).c_str(), nullptr));
  }
  return steps;
}

namespace {

bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// The path without the ";" parameters of its segments ("/a;jsessionid=x/b"
// gives "/a/b"); backslashes read as slashes, as browsers read them.
std::string PathWithoutParameters(std::string_view path) {
  std::string out;
  bool inParameters = false;
  for (char c : path) {
    if (c == '/' || c == '\\') {
      out += '/';
      inParameters = false;
    } else if (c == ';') {
      inParameters = true;
    } else if (!inParameters) {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string LoggableUrl(std::string_view url) {
  const size_t colon = url.find(':');
  const bool hasScheme = colon != std::string_view::npos && colon > 0 &&
                         ((url[0] >= 'a' && url[0] <= 'z') || (url[0] >= 'A' && url[0] <= 'Z')) &&
                         std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon), IsSchemeChar);
  std::string prefix;
  std::string_view rest = url;
  if (hasScheme) {
    const std::string scheme = LowerAscii(url.substr(0, colon));
    // Only these carry an authority the log may show. Every other scheme
    // (data:, javascript:, blob:, about:, mailto: ...) holds its payload
    // right after the colon: the scheme alone is logged.
    if (scheme != "http" && scheme != "https" && scheme != "ftp") return scheme + ":";
    prefix = scheme + "://";
    rest = url.substr(colon + 1);
    // Browsers skip any run of slashes and backslashes before the authority.
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  const size_t pathStart = rest.find_first_of("/\\");
  const std::string_view authority = AuthorityHost(rest.substr(0, pathStart));
  // The path is cut before its parameters go (a path may be megabytes
  // long), and like every cut here between characters.
  const std::string path = pathStart == std::string_view::npos
                               ? std::string()
                               : PathWithoutParameters(Utf8Prefix(rest.substr(pathStart), kLongestLoggedUrl));
  // Blanks would split the detail's key=value pairs.
  std::string out = prefix + std::string(authority) + path;
  out.resize(Utf8Prefix(out, kLongestLoggedUrl).size());  // never half a character
  std::replace(out.begin(), out.end(), ' ', '+');
  return out;
}

std::string UrlHost(std::string_view url) {
  std::string cut = LoggableUrl(url);
  const size_t scheme = cut.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  return cut.substr(start, cut.find('/', start) - start);
}

bool ParseLogLine(std::string_view line, LogLine& out) {
  std::vector<std::string> fields = SplitFields(line);
  if (fields.size() != 6) return false;
  // A line may hold bytes no writer of ours made (a torn write, another
  // program): whatever is read back is well-formed UTF-8.
  for (std::string& f : fields) f = ReplaceInvalidUtf8(f);
  out = {std::move(fields[0]), std::move(fields[1]), std::move(fields[2]),
         std::move(fields[3]), std::move(fields[4]), std::move(fields[5])};
  return true;
}

std::vector<RequestTrace> ReadTraces(std::string_view logText) {
  std::vector<RequestTrace> traces;
  std::unordered_map<std::string, size_t> byId;  // request id -> its trace
  for (size_t start = 0; start < logText.size();) {
    const size_t end = logText.find('\n', start);
    const std::string_view line = logText.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? logText.size() : end + 1;
    LogLine parsed;
    if (!ParseLogLine(line, parsed) || parsed.requestId.empty()) continue;
    auto [it, added] = byId.try_emplace(parsed.requestId, traces.size());
    if (added) traces.push_back({parsed.requestId, parsed.time, {}, {}, false, {}});
    RequestTrace& trace = traces[it->second];
    if (trace.url.empty()) trace.url = DetailValue(parsed.detail, "url=");
    if (parsed.event == kEndEvent) trace.ending = parsed.detail;
    if (parsed.event == kProbeEvent) trace.probe = true;
    trace.lines.push_back(std::move(parsed));
  }
  return traces;
}

std::vector<RequestTrace> UserRequests(std::vector<RequestTrace> traces) {
  std::erase_if(traces, [](const RequestTrace& t) { return t.probe; });
  return traces;
}

std::string SummaryLine(const RequestTrace& trace) {
  const std::string host = trace.url.empty() ? std::string("(no URL)") : UrlHost(trace.url);
  return trace.firstTime + "  " + host + "  " + (trace.ending.empty() ? std::string("unfinished") : trace.ending);
}

}  // namespace qav
