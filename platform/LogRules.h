#pragma once
// The request log's rules, free of system calls: the line format, what of a
// URL may appear in it, and reading the lines back into one trace a request.
#include <string>
#include <string_view>
#include <vector>

namespace qav {

// One line: UTC time with milliseconds, program, process id, request id,
// event, detail, separated by tabs; tabs, line breaks and backslashes inside
// a field escaped (\t \r \n \\). UTF-8, ending with "\n".
std::string FormatLogLine(std::string_view time, std::string_view program, unsigned long processId,
                          std::string_view requestId, std::string_view event, std::string_view detail);

// What of a URL the log keeps: scheme, host and path. User info, port,
// query and fragment are cut (they carry passwords and tokens), and so is
// all past kLongestLoggedUrl bytes (a batch may be megabytes long).
inline constexpr size_t kLongestLoggedUrl = 512;
std::string LoggableUrl(std::string_view url);
// The host of a URL, as LoggableUrl keeps it.
std::string UrlHost(std::string_view url);

struct LogLine {
  std::string time, program, processId, requestId, event, detail;
};
// A line back into its fields; false for a line that is not one.
bool ParseLogLine(std::string_view line, LogLine& out);

// How a request ended, as its last event says: "end" with "delivered",
// "handed-over" or "lost: <reason>".
inline constexpr std::string_view kEndEvent = "end";

struct RequestTrace {
  std::string requestId;
  std::string firstTime;
  std::string url;      // from the first event that names one ("url=...")
  std::string ending;   // the end event's detail; empty while unfinished
  std::vector<LogLine> lines;
};
// The requests of the log's text, in the order their first lines appear.
std::vector<RequestTrace> ReadTraces(std::string_view logText);

// One line of the summary: time, URL host, how it ended and why.
std::string SummaryLine(const RequestTrace& trace);

}  // namespace qav
