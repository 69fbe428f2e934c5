#include "rules/queueadd/RequestLineRules.h"

#include "rules/text/Characters.h"
#include "rules/text/Nul.h"

namespace qav {
namespace {

// The line's first key.size() characters equal the key, ASCII letters without regard to case.
bool HasKey(const std::wstring& line, std::wstring_view key) {
  return line.size() >= key.size() && SameTextAscii(std::wstring_view(line).substr(0, key.size()), key);
}

// The whole line, ASCII letters lower-cased, is exactly "loadfromregistry".
bool IsLoadFromRegistry(const std::wstring& line) { return SameTextAscii(line, L"loadfromregistry"); }

}  // namespace

RequestValues ReadRequestValues(std::vector<std::wstring> list) {
  RequestValues r;
  if (list.empty()) return r;
  r.url = std::move(list[0]);
  for (size_t i = 1; i < list.size(); ++i) {
    const std::wstring& line = list[i];
    if (HasKey(line, L"cookielist=")) r.cookieLists.push_back(line.substr(11));
    else if (HasKey(line, L"pagetitle=")) r.pageTitle = TrimControl(std::wstring_view(line).substr(10));
    else if (HasKey(line, L"linktext=")) r.linkText = TrimControl(std::wstring_view(line).substr(9));
    else if (HasKey(line, L"cookies=")) r.cookieSource = TrimControl(std::wstring_view(line).substr(8));
    else if (HasKey(line, L"agent=")) r.agent = TrimControl(std::wstring_view(line).substr(6));
    else if (IsLoadFromRegistry(line)) r.loadFromRegistry = true;
  }
  // Before any command line or message is made of them: a NUL would cut it.
  EncodeNulInUrl(r.url);
  BlankNulInText(r.pageTitle);
  BlankNulInText(r.linkText);
  return r;
}

}  // namespace qav
