// The cookie normaliser, whose names are found through an open-addressing
// index, against the rule written the plain way (a scan in order). The input
// is mapped onto a small alphabet of names that differ only in the case of
// their letters, separators, blanks, attribute blocks and a few non-ASCII
// letters, so that repeated names, the index's collisions and the locale
// rule's path turn up often.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "rules/queueadd/CookieRules.h"
#include "tests/rules/CookieListReference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr wchar_t kAlphabet[] = L"aAbBcCzZ==;;; {}\t\x00E9\x00C9\x0130\x0131" L"01";
  constexpr size_t kLetters = sizeof kAlphabet / sizeof kAlphabet[0] - 1;
  std::wstring list;
  list.reserve(size);
  for (size_t i = 0; i < size; ++i) list += kAlphabet[data[i] % kLetters];
  if (qav::NormaliseCookieList(list) != qav::test::ReferenceNormalise(list)) std::abort();
  return 0;
}
