#pragma once
// ParseRequestLines: from a request list to the URL and title, storing the
// request's cookie lists and the browser's user agent on the way.
#include <string>
#include <vector>

#include "bridge/RequestLog.h"
#include "bridge/Tarnwick.h"
#include "queueadd/QAVCookies.h"
#include "rules/queueadd/RequestLineRules.h"

namespace qav {

inline constexpr wchar_t kDefaultUserAgent[] = L"Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0)";

struct UrlAndTitle {
  std::wstring url;
  std::wstring title;  // link text, else page title; may be empty
};

// The cookie files are written in `encoding` (see CookieFileEncoding); the
// log, when given, hears for which domain how many cookies were stored.
UrlAndTitle ParseRequestLines(std::vector<std::wstring> list, CookieStore& cookies,
                              CookieFileEncoding encoding = CookieFileEncoding::Ansi, RequestLog* log = nullptr);

// The three registry steps; each swallows its own errors.
void LoadFromRegistry(RequestValues& r);
void ReadStoredAgent(RequestValues& r);
void WriteStoredAgent(const RequestValues& r);

}  // namespace qav
