#pragma once
// The queue-add program's command-line rules, free of system calls.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rules/text/CommandLine.h"

namespace qav {

// Splits a command line the platform's usual way for this program: at white
// space, double quotes group and are removed; a backslash is an ordinary
// character. Element 0 is the program.
std::vector<std::wstring> SplitCommandLine(std::wstring_view commandLine);

inline constexpr std::wstring_view kBatchPrefix = L"qavqueue=";
inline constexpr std::wstring_view kParamFilePrefix = L"paramfile=";
inline constexpr std::wstring_view kLinkExplorerMarker = L"linkexplorer";
inline constexpr std::wstring_view kTitleOpen = L"[<{(";
inline constexpr std::wstring_view kTitleClose = L")}>]";

// "START" or "STOP", ASCII letters without regard to case, whole argument.
enum class QueueCommand { None, Start, Stop };
QueueCommand ParseQueueCommand(std::wstring_view p1);

// What the first argument asks for, in the order the forms are tested.
enum class RequestForm { QueueStart, QueueStop, Batch, Request };
struct CommandRoute {
  RequestForm form = RequestForm::Request;
  std::wstring batch;                     // Batch: everything after "qavqueue="
  bool parameterFile = false;             // Request: the first argument names an existing file
  std::optional<std::wstring> namedFile;  // Request: the path after "paramfile="
};
// `isFile` says whether a path names an existing file (not a folder).
CommandRoute RouteFirstArgument(std::wstring_view p1, bool p1IsFile);

// The word the request log gives the route ("command=START", "command=file"...).
std::string_view RouteLogWord(const CommandRoute& route);

// The request id in a parameter file's name (qavparams-<16 hex digits>.$$$),
// which ties the queue-add program's log lines to the host's.
std::optional<std::wstring> RequestIdFromParameterFile(std::wstring_view path);

// URL, and the wrapped title when there is one.
std::wstring UrlWithTitle(std::wstring_view url, std::wstring_view title);

// The queue manager's pipe messages, as the pieces of their text in order:
// joined, they are the message. A URL of megabytes is not copied to make one.
using MessageText = std::vector<std::wstring_view>;
MessageText AddUrlMessage(std::wstring_view url, std::wstring_view title);
MessageText AddUrlsMessage(std::wstring_view batch);

// Whether a request goes to the link explorer: its list has two lines or more
// and line 1, or the title, is exactly "linkexplorer". The list's part is
// taken before the list is read, since reading takes the URL out of it.
struct LinkExplorerCue {
  bool severalLines = false;
  bool markerLine = false;  // line 1 is the marker
};
LinkExplorerCue LinkExplorerCueOf(const std::vector<std::wstring>& list);
bool GoesToLinkExplorer(LinkExplorerCue cue, std::wstring_view title);

// A request's text inside a quoted command-line argument: a double quote (or
// a character that `turnsIntoQuote` says becomes one) would end the quotes
// and let the rest become arguments of its own. In a URL it becomes %22 (the
// same address); in a title, U+201D (an apostrophe where even U+201D would
// turn into a quote).
std::wstring QuotedUrlArgument(std::wstring_view url, std::wstring_view title,
                               QuoteTest turnsIntoQuote = IsAsciiQuote);

// QuotedUrlArgument for a program whose path has `programPathLength`
// characters, so that the whole command line fits the system's limit: the
// title is shortened as far as needed (never the URL; a character pair is
// never split). Nothing when the URL alone cannot fit.
std::optional<std::wstring> FittedUrlArgument(std::wstring_view url, std::wstring_view title,
                                               size_t programPathLength, QuoteTest turnsIntoQuote = IsAsciiQuote);

}  // namespace qav
