#include "rules/bridge/RequestRules.h"

#include <cstring>

#include "contract/Contract.h"
#include "rules/text/ByteSearch.h"

namespace qav {

ProgramSelection SelectProgram(std::string request) {
  struct Row { std::string_view header; const wchar_t* program; size_t eraseCount; };
  static constexpr Row kTable[] = {
      {contract::kMainHeader, kMainProgram, 0},
      {contract::kQueueHeader, kQueueAddProgram, 5},  // the word Queue
      {contract::kExplorerHeader, kLinkExplorerProgram, 2},  // the letters LE
  };
  for (const Row& row : kTable) {
    if (std::string_view(request).starts_with(row.header)) {
      request.erase(3, row.eraseCount);
      return {row.program, std::move(request)};
    }
  }
  return {std::wstring(), std::move(request)};
}

std::string ExpandLineBreaks(std::string text) {
  // The text only shrinks: each piece moves down within the same buffer.
  constexpr std::string_view kBreak = contract::kLineBreak;
  const std::string_view view(text);
  // The next break at or after `from`, found by its "%" (a title of
  // megabytes has few).
  auto nextBreak = [&](size_t from) {
    for (size_t at = detail::FindByte(view, '%', from); at != std::string_view::npos; at = detail::FindByte(view, '%', at + 1))
      if (view.substr(at, kBreak.size()) == kBreak) return at;
    return std::string_view::npos;
  };
  size_t from = 0, to = 0;
  for (size_t at; (at = nextBreak(from)) != std::string_view::npos; from = at + kBreak.size()) {
    if (to != from) std::memmove(text.data() + to, text.data() + from, at - from);
    to += at - from;
    text[to++] = '\r';
    text[to++] = '\n';
  }
  if (to != from) std::memmove(text.data() + to, text.data() + from, text.size() - from);
  text.resize(to + (text.size() - from));
  return text;
}

std::string DigestBytes(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t c : text) out += c < 128 ? static_cast<char>(c) : '?';
  return out;
}

std::wstring CompanionCommandLine(const std::wstring& program, const std::wstring& argument) {
  return L"\"" + program + L"\" \"" + argument + L"\"";
}

namespace {

// Where the line that starts at `from` ends, and where the next one starts.
std::pair<size_t, size_t> LineEnd(std::string_view text, size_t from) {
  const size_t end = text.find_first_of("\r\n", from);
  if (end == std::string_view::npos) return {text.size(), text.size()};
  return {end, end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1)};
}

}  // namespace

std::string_view SecondLine(std::string_view text) {
  const size_t second = LineEnd(text, 0).second;
  if (second >= text.size()) return {};
  return text.substr(second, LineEnd(text, second).first - second);
}

std::optional<std::string> UrlLineForOlderLinkExplorer(std::string_view fileContents) {
  // Two lines or more: a break at the very end adds no line.
  if (LineEnd(fileContents, 0).second >= fileContents.size()) return std::nullopt;
  return std::string(SecondLine(fileContents));
}


}  // namespace qav
