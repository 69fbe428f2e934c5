// Cookie-list normalisation and cookie file names on arbitrary text.
#include <cstdlib>

#include "rules/queueadd/CookieRules.h"
#include "tests/fuzz/FuzzInput.h"
#include "tests/rules/CookieListReference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::wstring text = qav::fuzz::Utf16(data, size);
  std::wstring once = qav::NormaliseCookieList(text);
  // The same as the rule written the plain way.
  if (once != qav::test::ReferenceNormalise(text)) std::abort();
  // A normalised list normalises to itself.
  if (qav::NormaliseCookieList(once) != once) std::abort();
  std::wstring name = qav::MakeFileSafe(qav::RegistrableDomain(text));
  for (wchar_t c : name)
    if (c < L' ' || std::wstring_view(L"\"*/:<>?\\|").find(c) != std::wstring_view::npos) std::abort();
  return 0;
}
