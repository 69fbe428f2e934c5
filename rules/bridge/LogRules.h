#pragma once
// The request log's rules, free of system calls: the line format, what of a
// URL may appear in it, and reading the lines back into one trace a request.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qav {

// One line: UTC time with milliseconds, program, process id, request id,
// event, detail, separated by tabs; tabs, line breaks and backslashes inside
// a field escaped (\t \r \n \\). UTF-8, ending with "\n".
std::string FormatLogLine(std::string_view time, std::string_view program, unsigned long processId,
                          std::string_view requestId, std::string_view event, std::string_view detail);

// What of a URL the log keeps: for http, https and ftp the scheme, the host
// (found as a browser finds it, past any run of slashes and backslashes) and
// the path without its ";" parameters; user info, port, query and fragment
// are cut (they carry passwords and tokens). Any other scheme (data:,
// javascript:, blob:, mailto: ...) is kept alone. Never more than
// kLongestLoggedUrl bytes (a batch may be megabytes long), cut between
// characters.
inline constexpr size_t kLongestLoggedUrl = 512;
std::string LoggableUrl(std::string_view url);
// The host of a URL, as LoggableUrl keeps it.
std::string UrlHost(std::string_view url);

// How long each step of a request took, for one event's detail:
// "steps=read:0.412,cut:0.100" (milliseconds, three decimals, in the order
// the steps ran). Names are the program's own words, never request text.
struct StepTime {
  std::string_view name;
  double ms;
};
std::string FormatStepTimes(const std::vector<StepTime>& steps);
// The steps of such a detail back (none when it carries none).
std::vector<std::pair<std::string, double>> ParseStepTimes(std::string_view detail);

struct LogLine {
  std::string time, program, processId, requestId, event, detail;
};
// A line back into its fields; false for a line that is not one.
bool ParseLogLine(std::string_view line, LogLine& out);

// How a request ended, as its last event says: "end" with "delivered",
// "handed-over" or "lost: <reason>".
inline constexpr std::string_view kEndEvent = "end";

// The set-up tool's live probe sends a request text that begins so; the
// host logs the event kProbeEvent for it, and the probe is no user request.
inline constexpr std::string_view kProbeRequestPrefix = "qavsetup probe ";
inline constexpr std::string_view kProbeEvent = "probe";

struct RequestTrace {
  std::string requestId;
  std::string firstTime;
  std::string url;      // from the first event that names one ("url=...")
  std::string ending;   // the end event's detail; empty while unfinished
  bool probe = false;   // the set-up tool's own probe
  std::vector<LogLine> lines;
};
// The requests of the log's text, in the order their first lines appear
// (in time linear in the text). Every field read is well-formed UTF-8:
// invalid bytes are replaced by U+FFFD.
std::vector<RequestTrace> ReadTraces(std::string_view logText);
// The traces without the set-up tool's probes.
std::vector<RequestTrace> UserRequests(std::vector<RequestTrace> traces);

// One line of the summary: time, URL host, how it ended and why.
std::string SummaryLine(const RequestTrace& trace);

}  // namespace qav
