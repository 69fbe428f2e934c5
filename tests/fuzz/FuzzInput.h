#pragma once
// Turns fuzzer bytes into UTF-16 text (two bytes a unit, low byte first).
#include <cstddef>
#include <cstdint>
#include <string>

namespace qav::fuzz {
inline std::wstring Utf16(const uint8_t* data, size_t size) {
  std::wstring out;
  for (size_t i = 0; i + 1 < size; i += 2) out += static_cast<wchar_t>(data[i] | (data[i + 1] << 8));
  return out;
}
}  // namespace qav::fuzz
