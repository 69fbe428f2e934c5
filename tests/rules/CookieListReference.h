#pragma once
// The cookie-list rule written the plain way, to compare the store's
// normaliser with: every entry cut off with FetchToken, every name looked up
// by a scan in order, the result joined piece by piece.
#include <string>
#include <vector>

#include "rules/queueadd/CookieRules.h"
#include "rules/text/Characters.h"

namespace qav::test {

inline std::wstring ReferenceNormalise(std::wstring rest, const SameTextFn& sameText = SameTextAscii) {
  struct Entry { std::wstring name, value, attributes; };
  std::vector<Entry> entries;
  do {
    std::wstring entry = TrimControl(FetchToken(rest, L";"));
    std::wstring attributes;
    if (!entry.empty() && entry[0] == L'{') {
      const size_t close = entry.find(L'}');
      attributes = close == std::wstring::npos ? entry + L"}" : entry.substr(0, close + 1);
      entry = close == std::wstring::npos ? std::wstring() : entry.substr(close + 1);
    }
    std::wstring name = FetchToken(entry, L"=");
    if (name.empty()) continue;
    Entry* found = nullptr;
    for (Entry& e : entries)
      if (e.name.size() == name.size() && sameText(e.name, name)) {
        found = &e;
        break;
      }
    if (found) {
      found->value = entry;
      found->attributes = attributes;
    } else {
      entries.push_back({name, entry, attributes});
    }
  } while (!rest.empty());
  std::wstring result;
  for (const Entry& e : entries)
    if (!e.value.empty()) result += L"; " + e.attributes + e.name + L"=" + e.value;
  if (result.starts_with(L"; ")) result.erase(0, 2);
  return result;
}

}  // namespace qav::test
