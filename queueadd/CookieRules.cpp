#include "queueadd/CookieRules.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

namespace qav {
namespace {

wchar_t AsciiLower(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c + 32) : c; }

// Device names that Windows resolves in any folder, also with an extension.
bool IsDeviceName(std::wstring_view name) {
  size_t dot = name.find(L'.');
  std::wstring stem(name.substr(0, dot));
  while (!stem.empty() && stem.back() == L' ') stem.pop_back();
  for (wchar_t& c : stem) c = AsciiLower(c);
  static constexpr std::wstring_view kPlain[] = {L"con", L"prn", L"aux", L"nul", L"conin$", L"conout$"};
  for (std::wstring_view d : kPlain)
    if (stem == d) return true;
  if (stem.size() == 4 && (stem.starts_with(L"com") || stem.starts_with(L"lpt"))) {
    wchar_t d = stem[3];
    return (d >= L'0' && d <= L'9') || d == L'\u00B9' || d == L'\u00B2' || d == L'\u00B3';
  }
  return false;
}

}  // namespace

bool IsWritableCookiePath(std::wstring_view path) {
  return path.find(L'=') == std::wstring_view::npos && path.size() <= kLongestCookiePath;
}

std::wstring FetchToken(std::wstring& s, std::wstring_view delimiter) {
  size_t p = s.find(delimiter);
  std::wstring token;
  if (p == std::wstring::npos) {
    token.swap(s);
  } else {
    token = s.substr(0, p);
    s.erase(0, p + delimiter.size());
  }
  return token;
}

size_t NthDotFromEnd(std::wstring_view s, size_t n) {
  size_t count = 0;
  for (size_t i = s.size(); i > 0; --i) {
    if (s[i - 1] == L'.' && ++count == n) return i;
  }
  return 0;
}

bool IsCommonSuffix(std::wstring_view label) {
  static constexpr std::wstring_view kCommon[] = {L".com", L".co", L".org", L".net", L".gov", L".go", L".biz", L".mil"};
  if (label.empty()) return false;
  for (std::wstring_view c : kCommon)
    if (SameTextAscii(label, c)) return true;
  return false;
}

std::wstring RegistrableDomain(std::wstring_view url) {
  if (url.starts_with(L"http://")) url.remove_prefix(7);
  if (url.starts_with(L"https://")) url.remove_prefix(8);
  // The authority ends at the first "/", "?" or "#".
  const std::wstring host(AuthorityHost(url.substr(0, url.find_first_of(L"/?#"))));

  const size_t last = NthDotFromEnd(host, 1), second = NthDotFromEnd(host, 2);
  std::wstring top = last > 0 ? host.substr(last - 1) : std::wstring();
  std::wstring secondLabel = last > 0 && second > 0 ? host.substr(second - 1, last - second) : std::wstring();
  std::wstring suffix;
  if (IsCommonSuffix(top)) suffix = top;
  else if (IsCommonSuffix(secondLabel)) suffix = secondLabel + top;

  if (!suffix.empty()) {
    size_t p = host.find(suffix);  // the first place the suffix stands, which need not be the end
    if (p != std::wstring::npos) {
      size_t d = NthDotFromEnd(std::wstring_view(host).substr(0, p), 1);
      if (d > 0) return host.substr(d);
    }
  }
  return host;
}

std::wstring MakeFileSafe(std::wstring_view s) {
  std::wstring out(s);
  for (wchar_t& c : out) {
    if (c < L' ' || std::wstring_view(L"\"*/:<>?\\|").find(c) != std::wstring_view::npos) c = L'_';
  }
  if (!out.empty() && IsDeviceName(out)) out.insert(out.begin(), L'_');
  return out;
}

namespace {

// Names of printable ASCII only are equal without regard to case exactly when
// their ASCII lower case is equal: those are found through an index. Any
// other name is compared with every name by the caller's rule.
bool IsPlainAscii(std::wstring_view s) {
  return std::all_of(s.begin(), s.end(), [](wchar_t c) { return c >= L' ' && c < 0x7F; });
}

std::wstring AsciiLowerCase(std::wstring_view s) {
  std::wstring out(s);
  for (wchar_t& c : out) c = AsciiLower(c);
  return out;
}

}  // namespace

std::wstring NormaliseCookieList(std::wstring_view cookieList, const SameTextFn& sameText) {
  struct Entry { std::wstring name, value, attributes; };
  std::vector<Entry> entries;
  std::unordered_map<std::wstring, size_t> plainIndex;  // ASCII lower case -> entry
  std::vector<size_t> otherEntries;                      // entries whose names are not plain ASCII
  auto find = [&](const std::wstring& name, bool plain) -> Entry* {
    auto matches = [&](const Entry& e) { return e.name.size() == name.size() && sameText(e.name, name); };
    if (plain) {
      if (auto it = plainIndex.find(AsciiLowerCase(name)); it != plainIndex.end()) return &entries[it->second];
      for (size_t i : otherEntries)
        if (matches(entries[i])) return &entries[i];
      return nullptr;
    }
    for (Entry& e : entries)  // first met first, as a scan in order finds it
      if (matches(e)) return &e;
    return nullptr;
  };

  // Entries are cut at every ";" by position (as FetchToken would, without
  // copying the rest of the list each time); at least one entry is read.
  size_t from = 0;
  bool more = true;
  while (more) {
    size_t semicolon = cookieList.find(L';', from);
    more = semicolon != std::wstring_view::npos && semicolon + 1 < cookieList.size();
    std::wstring entry = TrimControl(cookieList.substr(from, semicolon == std::wstring_view::npos ? std::wstring_view::npos
                                                                                                 : semicolon - from));
    from = semicolon == std::wstring_view::npos ? cookieList.size() : semicolon + 1;
    std::wstring attributes;
    if (!entry.empty() && entry[0] == L'{') {
      size_t close = entry.find(L'}');
      if (close == std::wstring::npos) {
        attributes = entry + L"}";
        entry.clear();
      } else {
        attributes = entry.substr(0, close + 1);
        entry.erase(0, close + 1);
      }
    }
    std::wstring name = FetchToken(entry, L"=");
    if (name.empty()) continue;
    const bool plain = IsPlainAscii(name);
    if (Entry* found = find(name, plain)) {
      found->value = entry;
      found->attributes = attributes;
      continue;
    }
    if (plain) plainIndex.emplace(AsciiLowerCase(name), entries.size());
    else otherEntries.push_back(entries.size());
    entries.push_back({name, entry, attributes});
  }

  std::wstring result;
  for (const Entry& e : entries) {
    if (e.value.empty()) continue;
    result += L"; " + e.attributes + e.name + L"=" + e.value;
  }
  if (result.starts_with(L"; ")) result.erase(0, 2);
  return result;
}

}  // namespace qav
