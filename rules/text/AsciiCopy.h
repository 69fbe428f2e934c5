#pragma once
// The conversions' fast path for text made of ASCII only, free of system calls.
#include <string_view>
#include <type_traits>

namespace qav {

namespace detail {
// Every code page the programs convert with (UTF-8 and the ANSI code pages)
// keeps the 128 ASCII characters as they are, so text made of them only is
// widened or narrowed unit by unit: a request of many megabytes is mostly
// such text, and the system's conversion takes several times as long.
// Each unit is copied to `out` (room for text.size() units) while the bits of
// all of them are gathered, in one pass with no early way out (the compiler
// turns it into wide vector operations); true when they were all ASCII.
// Otherwise what was copied means nothing and the caller converts again.
template <typename From, typename To>
bool CopyIfAscii(std::basic_string_view<From> text, To* out) {
  std::make_unsigned_t<From> bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto unit = static_cast<std::make_unsigned_t<From>>(text[i]);
    bits |= unit;
    out[i] = static_cast<To>(unit);
  }
  return bits < 0x80;
}
}  // namespace detail

}  // namespace qav
