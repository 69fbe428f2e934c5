#pragma once
// The queue-add program's command-line rules, free of system calls.
#include <string>
#include <string_view>
#include <vector>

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

// URL, and the wrapped title when there is one.
std::wstring UrlWithTitle(std::wstring_view url, std::wstring_view title);

// A request's text inside a quoted command-line argument: a double quote
// would end the quotes and let the rest become arguments of its own. In a
// URL it becomes %22 (the same address); in a title, U+201D.
std::wstring QuotedUrlArgument(std::wstring_view url, std::wstring_view title);

}  // namespace qav
