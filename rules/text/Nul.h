#pragma once
// A NUL in text that goes on a command line or into a C string.
#include <string>
#include <string_view>
#include <cstdint>

namespace qav {

// A NUL ends a command line or a C string early: in a URL it is written %00
// (the same address), in other text it becomes a blank. The text is changed
// in place, and only when it holds one.
// Whether the text holds a NUL: one pass with no early way out, which the
// compiler turns into wide vector operations (a URL may be megabytes long).
inline bool HoldsNul(std::wstring_view text) {
  uint16_t allNonZero = 0xFFFF;  // all ones while no unit is 0
  for (wchar_t c : text) allNonZero &= static_cast<uint16_t>(-static_cast<int>(c != L'\0'));
  return allNonZero == 0;
}
inline void EncodeNulInUrl(std::wstring& url) {
  if (!HoldsNul(url)) return;
  for (size_t at = url.find(L'\0'); at != std::wstring::npos; at = url.find(L'\0', at + 3)) url.replace(at, 1, L"%00");
}
inline void BlankNulInText(std::wstring& text) {
  for (wchar_t& c : text)
    if (c == L'\0') c = L' ';
}

}  // namespace qav
