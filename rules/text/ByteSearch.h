#pragma once
// Searching text eight bytes at a time, free of system calls.
#include <cstdint>
#include <cstring>
#include <string_view>

namespace qav {

namespace detail {

// Eight bytes of text at once, for the long runs of plain text a request of
// megabytes is made of.
inline uint64_t LoadEight(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline constexpr uint64_t kHighBits = 0x8080808080808080ull;
inline constexpr uint64_t kLowBits = 0x0101010101010101ull;
// Whether any of the eight bytes is below `limit` (at most 0x80). Exact: a
// byte below the limit borrows into its high bit, which it did not have.
inline bool HasByteBelow(uint64_t v, unsigned char limit) {
  return ((v - kLowBits * limit) & ~v & kHighBits) != 0;
}
// Whether any of the eight bytes is `byte`: such a byte is 0 after the XOR.
inline bool HasByte(uint64_t v, unsigned char byte) { return HasByteBelow(v ^ (kLowBits * byte), 1); }

// Where `c` first stands in the text at or after `from`, or npos: eight bytes
// at a time over the runs without it (the C library's search may take them
// one by one). A start at or past the end finds nothing.
inline size_t FindByte(std::string_view text, char c, size_t from) {
  if (from >= text.size()) return std::string_view::npos;
  size_t i = from;
  for (; text.size() - i >= 8; i += 8)
    if (HasByte(LoadEight(text.data() + i), static_cast<unsigned char>(c))) break;
  for (; i < text.size(); ++i)
    if (text[i] == c) return i;
  return std::string_view::npos;
}

}  // namespace detail

}  // namespace qav
