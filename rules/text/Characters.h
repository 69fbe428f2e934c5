#pragma once
// Trimming control characters, and comparing ASCII letters without regard to case.
#include <string>
#include <string_view>

namespace qav {

// Removes every character up to U+0020 (the blank and all control
// characters) from both ends; the view's form points into the same text.
inline std::wstring_view TrimControlView(std::wstring_view s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] <= L' ') ++b;
  while (e > b && s[e - 1] <= L' ') --e;
  return s.substr(b, e - b);
}
inline std::wstring TrimControl(std::wstring_view s) { return std::wstring(TrimControlView(s)); }

// Text known to be ASCII (names, keys), one byte a unit.
inline std::string AsciiNarrow(std::wstring_view ascii) { return std::string(ascii.begin(), ascii.end()); }

// Equal but for the case of the ASCII letters A to Z.
inline bool SameTextAscii(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c + 32) : c; };
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace qav
