// The conversion's ASCII fast path (copy every unit while gathering their
// bits) against a plain test and copy, both ways: bytes to UTF-16 units and
// units to bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "rules/text/AsciiCopy.h"
#include "tests/fuzz/FuzzInput.h"

namespace {

template <typename From, typename To>
void Compare(std::basic_string_view<From> text) {
  std::basic_string<To> fast(text.size(), To('#'));
  const bool allAscii = qav::detail::CopyIfAscii(text, fast.data());
  bool plainAscii = true;
  for (From c : text)
    if (static_cast<std::make_unsigned_t<From>>(c) >= 0x80) plainAscii = false;
  if (allAscii != plainAscii) std::abort();
  if (!allAscii) return;  // the caller converts again; what was copied is not used
  for (size_t i = 0; i < text.size(); ++i)
    if (fast[i] != static_cast<To>(text[i])) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Compare<char, wchar_t>(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::wstring wide = qav::fuzz::Utf16(data, size);
  Compare<wchar_t, char>(std::wstring_view(wide));
  return 0;
}
