/*
 * Splits the command line, recognises START and STOP, and builds the one quoted argument that
 * carries a URL and its wrapped title.
 */
#include "queueadd/CommandRules.h"

#include "platform/TextRules.h"

namespace qav {

std::vector<std::wstring> SplitCommandLine(std::wstring_view s) {
  std::vector<std::wstring> args;
  size_t i = 0;
  for (;;) {
    while (i < s.size() && s[i] <= L' ') ++i;
    if (i >= s.size()) break;
    std::wstring arg;
    bool quoted = false;
    while (i < s.size() && (quoted || s[i] > L' ')) {
      // Quotes toggle grouping and are dropped: a"b c" gives the single argument ab c.
      if (s[i] == L'"') quoted = !quoted;
      else arg += s[i];
      ++i;
    }
    // Quotes with nothing else, as "", still yield one empty argument.
    args.push_back(std::move(arg));
  }
  return args;
}

QueueCommand ParseQueueCommand(std::wstring_view p1) {
  if (SameTextAscii(p1, L"START")) return QueueCommand::Start;
  if (SameTextAscii(p1, L"STOP")) return QueueCommand::Stop;
  return QueueCommand::None;
}

std::wstring UrlWithTitle(std::wstring_view url, std::wstring_view title) {
  std::wstring out(url);
  if (!title.empty()) out.append(kTitleOpen).append(title).append(kTitleClose);
  return out;
}

std::wstring QuotedUrlArgument(std::wstring_view url, std::wstring_view title) {
  std::wstring safeTitle(title);
  for (wchar_t& c : safeTitle)
    if (c == L'"') c = L'\u201D';
  return L"\"" + UrlWithTitle(PercentEncodeQuotes(url), safeTitle) + L"\"";
}

}  // namespace qav
