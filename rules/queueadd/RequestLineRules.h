#pragma once
// Reading a request list (line 0 the URL, then key=value lines), free of
// system calls: ReadRequestValues only collects what the lines say. Storing
// the cookies and the user agent is ParseRequestLines' part (RequestLines.h).
#include <string>
#include <vector>

namespace qav {

struct RequestValues {
  std::wstring url;
  std::vector<std::wstring> cookieLists;  // every "cookielist=" value, in line order
  std::wstring pageTitle;
  std::wstring linkText;
  std::wstring cookieSource;  // the cookie-source tag of "cookies="
  std::wstring agent;
  bool loadFromRegistry = false;
};

// The URL line is moved out of the list, not copied: it may be megabytes.
RequestValues ReadRequestValues(std::vector<std::wstring> list);

// The title sent on: the link text when there is one, else the page title.
inline const std::wstring& ChooseTitle(const RequestValues& r) {
  return r.linkText.empty() ? r.pageTitle : r.linkText;
}

}  // namespace qav
