/*
 * Pure text steps of the host: picking the program from the request header, expanding encoded line
 * breaks, preparing the digest's bytes and hex digits, building the command line and taking out
 * the URL line.
 */
#include "host/RequestRules.h"

namespace qav {

ProgramSelection SelectProgram(std::string request) {
  struct Row { std::string_view header; const wchar_t* program; size_t eraseCount; };
  static constexpr Row kTable[] = {
      {"QAV Parameter File", kMainProgram, 0},
      {"QAVQueue Parameter File", kQueueAddProgram, 5},  // the word Queue
      {"QAVLE Parameter File", kLinkExplorerProgram, 2},  // the letters LE
  };
  for (const Row& row : kTable) {
    if (std::string_view(request).starts_with(row.header)) {
      // The cut starts just after "QAV": erasing 5 turns "QAVQueue Parameter File" into "QAV
      // Parameter File", and erasing 2 does the same for "QAVLE".
      request.erase(3, row.eraseCount);
      return {row.program, std::move(request)};
    }
  }
  return {std::wstring(), std::move(request)};
}

std::string ExpandLineBreaks(std::string_view text) {
  constexpr std::string_view kBreak = "%0D%0A";
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // compare clamps the count at the text's end, so a partial "%0D" at the end is copied
    // unchanged: "a%0D%0Ab" becomes "a\r\nb", while "a%0D" stays as it is.
    if (text.compare(i, kBreak.size(), kBreak) == 0) {
      out += "\r\n";
      i += kBreak.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string DigestBytes(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t c : text) out += c < 128 ? static_cast<char>(c) : '?';
  return out;
}

std::wstring HexUpper(const unsigned char* bytes, size_t n) {
  static constexpr wchar_t kDigits[] = L"0123456789ABCDEF";
  std::wstring out;
  for (size_t i = 0; i < n; ++i) {
    // Byte 0xA5 gives 'A' then '5'.
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

std::wstring CompanionCommandLine(const std::wstring& program, const std::wstring& argument) {
  return L"\"" + program + L"\" \"" + argument + L"\"";
}

std::optional<std::string> UrlLineForOlderLinkExplorer(std::string_view fileContents) {
  std::vector<std::string> lines = SplitLines(fileContents);
  // Index 1 is the second line. A text with fewer than two lines gives none.
  if (lines.size() < 2) return std::nullopt;
  return std::move(lines[1]);
}


}  // namespace qav
