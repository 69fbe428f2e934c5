// The NUL search that runs as one vectorised pass, and the %00 encoding on
// top of it, against a plain search and replacement.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "rules/text/Nul.h"
#include "tests/fuzz/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Bytes of 0 often stand alone in fuzzer input: widen each byte too, so
  // that NULs turn up among long runs of other units.
  for (const std::wstring& text : {qav::fuzz::Utf16(data, size), std::wstring(data, data + size)}) {
    const bool plain = text.find(L'\0') != std::wstring::npos;
    if (qav::HoldsNul(text) != plain) std::abort();
    std::wstring encoded = text;
    qav::EncodeNulInUrl(encoded);
    std::wstring expected;
    for (wchar_t c : text) {
      if (c == L'\0') expected += L"%00";
      else expected += c;
    }
    if (encoded != expected) std::abort();
  }
  return 0;
}
