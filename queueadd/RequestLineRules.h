#pragma once
// Reading a request list (line 0 the URL, then key=value lines), free of
// system calls. What the lines say is collected here; storing cookies and
// the registry steps are done by ParseRequestLines.
#include <string>
#include <vector>

namespace qav {

struct RequestLines {
  std::wstring url;
  std::vector<std::wstring> cookieLists;  // every "cookielist=" value, in line order
  std::wstring pageTitle;
  std::wstring linkText;
  std::wstring cookieSource;  // the cookie-source tag of "cookies="
  std::wstring agent;
  bool loadFromRegistry = false;
};

RequestLines ReadRequestLines(const std::vector<std::wstring>& list);

// The title sent on: the link text when there is one, else the page title.
inline const std::wstring& ChooseTitle(const RequestLines& r) {
  return r.linkText.empty() ? r.pageTitle : r.linkText;
}

}  // namespace qav
