#pragma once
// Text rules shared by both programs, free of system calls.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qav {

// Lines end at CR LF, a lone CR or a lone LF; a break at the very end adds
// no empty line; nothing is trimmed.
template <typename CharT>
std::vector<std::basic_string<CharT>> SplitLines(std::basic_string_view<CharT> text) {
  std::vector<std::basic_string<CharT>> lines;
  size_t start = 0, i = 0;
  while (i < text.size()) {
    CharT c = text[i];
    if (c == CharT('\r') || c == CharT('\n')) {
      lines.emplace_back(text.substr(start, i - start));
      i += (c == CharT('\r') && i + 1 < text.size() && text[i + 1] == CharT('\n')) ? 2 : 1;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

// Equal but for the case of the ASCII letters A to Z.
inline bool SameTextAscii(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c + 32) : c; };
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Well-formed UTF-8: no overlong forms, surrogates or values past U+10FFFF.
inline bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) n = 1, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) n = 2, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) n = 3, cp = c & 0x07;
    else return false;
    if (i + n >= s.size()) return false;  // the sequence runs past the end
    for (size_t k = 1; k <= n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// A double quote inside a quoted command-line argument would end the quotes
// and let the rest become arguments of its own; in a URL it becomes %22,
// the same address.
inline std::wstring PercentEncodeQuotes(std::wstring_view text) {
  std::wstring out;
  for (wchar_t c : text) {
    if (c == L'"') out.append(L"%22");
    else out.push_back(c);
  }
  return out;
}

}  // namespace qav
