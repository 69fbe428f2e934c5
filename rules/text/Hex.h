#pragma once
// Bytes as hexadecimal digits.
#include <cstddef>
#include <string>

namespace qav {

// Two hexadecimal digits a byte, high nibble first: upper-case letters
// unless `lower` is asked for.
template <typename Char = char>
std::basic_string<Char> HexDigits(const unsigned char* bytes, size_t n, bool lower = false) {
  const char* digits = lower ? "0123456789abcdef" : "0123456789ABCDEF";
  std::basic_string<Char> out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out += static_cast<Char>(digits[bytes[i] >> 4]);
    out += static_cast<Char>(digits[bytes[i] & 15]);
  }
  return out;
}

}  // namespace qav
