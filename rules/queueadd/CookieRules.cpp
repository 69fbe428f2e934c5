#include "rules/queueadd/CookieRules.h"
#include "rules/text/Url.h"
#include "rules/text/Characters.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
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

// FNV-1a over the ASCII lower case, so names that differ only in case meet,
// then mixed (MurmurHash3's finaliser): names that differ only in their last
// characters, as numbered names do, must not land in neighbouring slots.
uint64_t AsciiCaseHash(std::wstring_view s) {
  uint64_t h = 14695981039346656037ull;
  for (wchar_t c : s) h = (h ^ AsciiLower(c)) * 1099511628211ull;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

// Where c first stands in s at or after `from`, or npos: a plain loop the
// compiler keeps inline (the C library's wide search is a call per entry).
size_t FindChar(std::wstring_view s, wchar_t c, size_t from = 0) {
  for (size_t i = from; i < s.size(); ++i)
    if (s[i] == c) return i;
  return std::wstring_view::npos;
}

// A parsed entry: where its parts lie in the caller's list. Nothing is copied
// until the result is written, once, into a string of its final size.
struct Piece {
  uint32_t at = 0, size = 0;
};
struct CookieEntry {
  Piece name, value, attributes;
  bool plain;  // printable ASCII only: found through the index
  uint32_t hash = 0;  // of a plain name: AsciiCaseHash, kept for the index
};

class EntryTable {
 public:
  explicit EntryTable(std::wstring_view list) : list_(list) {
    if (list.size() > UINT32_MAX) throw std::length_error("cookie list too long");
    // Every ";" ends an entry, so the list holds at most that many plus one;
    // the table is sized once for as many as a list of ordinary length holds.
    const size_t most = std::min<size_t>(std::count(list.begin(), list.end(), L';') + 1, kReservedEntries);
    entries_.reserve(most);
    size_t slots = 64;
    while (slots < 2 * most) slots *= 2;
    slots_.assign(slots, kEmpty);
  }

  std::wstring_view Text(Piece p) const { return list_.substr(p.at, p.size); }
  Piece PieceOf(std::wstring_view part) const {
    return {static_cast<uint32_t>(part.data() - list_.data()), static_cast<uint32_t>(part.size())};
  }
  std::vector<CookieEntry>& Entries() { return entries_; }

  // The plain entry of that name (without regard to ASCII case), or none;
  // `hash` is the name's AsciiCaseHash.
  CookieEntry* FindPlain(std::wstring_view name, uint32_t hash) {
    const uint32_t number = Slot(name, hash);
    return number == kEmpty ? nullptr : &entries_[number];
  }
  void Add(std::wstring_view name, Piece value, Piece attributes, bool plain, uint32_t hash) {
    entries_.push_back({PieceOf(name), value, attributes, plain, hash});
    if (!plain) return;
    Slot(name, hash) = static_cast<uint32_t>(entries_.size() - 1);
    if (2 * ++plainCount_ < slots_.size()) return;
    slots_.assign(2 * slots_.size(), kEmpty);  // at most half full
    for (uint32_t number = 0; number < entries_.size(); ++number)
      if (entries_[number].plain) Slot(Text(entries_[number].name), entries_[number].hash) = number;
  }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  static constexpr size_t kReservedEntries = 1 << 16;

  // Open addressing: the slot that holds the entry of that name, or the
  // empty slot where it goes. Names are compared only where hashes agree.
  uint32_t& Slot(std::wstring_view name, uint32_t hash) {
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      if (slots_[i] == kEmpty) return slots_[i];
      const CookieEntry& e = entries_[slots_[i]];
      if (e.hash == hash && SameTextAscii(Text(e.name), name)) return slots_[i];
    }
  }

  std::wstring_view list_;
  std::vector<CookieEntry> entries_;
  std::vector<uint32_t> slots_;  // entry numbers of the plain names
  size_t plainCount_ = 0;
};

}  // namespace

std::wstring NormaliseCookieList(std::wstring_view cookieList, const SameTextFn& sameText) {
  EntryTable table(cookieList);
  std::vector<CookieEntry>& entries = table.Entries();
  std::vector<size_t> otherEntries;  // entries whose names are not plain ASCII
  // A name the index cannot answer for is compared by the caller's rule: a
  // plain name with every name that is not plain, any other with every name.
  auto findByRule = [&](std::wstring_view name, bool plain) -> CookieEntry* {
    auto matches = [&](const CookieEntry& e) { return e.name.size == name.size() && sameText(table.Text(e.name), name); };
    if (plain) {
      for (size_t i : otherEntries)
        if (matches(entries[i])) return &entries[i];
      return nullptr;
    }
    for (CookieEntry& e : entries)  // first met first, as a scan in order finds it
      if (matches(e)) return &e;
    return nullptr;
  };

  // Entries are cut at every ";" by position (as FetchToken would, without
  // copying the rest of the list each time); at least one entry is read.
  size_t from = 0;
  bool more = true;
  while (more) {
    const size_t semicolon = FindChar(cookieList, L';', from);
    more = semicolon != std::wstring_view::npos && semicolon + 1 < cookieList.size();
    std::wstring_view entry = TrimControlView(cookieList.substr(
        from, semicolon == std::wstring_view::npos ? std::wstring_view::npos : semicolon - from));
    from = semicolon == std::wstring_view::npos ? cookieList.size() : semicolon + 1;
    // Empty parts are cut from the entry too, so every part points into the
    // list (PieceOf takes its place there).
    std::wstring_view attributes = entry.substr(0, 0);
    if (!entry.empty() && entry[0] == L'{') {
      const size_t close = FindChar(entry, L'}');
      if (close == std::wstring_view::npos) continue;  // the block takes all of it: no name is left
      attributes = entry.substr(0, close + 1);
      entry.remove_prefix(close + 1);
    }
    const size_t equals = FindChar(entry, L'=');
    const std::wstring_view name = entry.substr(0, equals);
    const std::wstring_view value = equals == std::wstring_view::npos ? entry.substr(entry.size()) : entry.substr(equals + 1);
    if (name.empty()) continue;
    const bool plain = IsPlainAscii(name);
    const uint32_t hash = plain ? static_cast<uint32_t>(AsciiCaseHash(name)) : 0;
    CookieEntry* found = plain ? table.FindPlain(name, hash) : nullptr;
    if (!found) found = findByRule(name, plain);
    if (found) {
      found->value = table.PieceOf(value);
      found->attributes = table.PieceOf(attributes);
      continue;
    }
    if (!plain) otherEntries.push_back(entries.size());
    table.Add(name, table.PieceOf(value), table.PieceOf(attributes), plain, hash);
  }

  size_t size = 0;
  for (const CookieEntry& e : entries)
    if (e.value.size) size += 2 + e.attributes.size + e.name.size + 1 + e.value.size;
  // Written into place: entries are short, and a library call per piece
  // would cost more than the copy.
  std::wstring result(size > 0 ? size - 2 : 0, L'\0');
  wchar_t* out = result.data();
  auto put = [&](std::wstring_view text) {
    for (wchar_t c : text) *out++ = c;
  };
  for (const CookieEntry& e : entries) {
    if (!e.value.size) continue;
    if (out != result.data()) put(L"; ");
    put(table.Text(e.attributes));
    put(table.Text(e.name));
    *out++ = L'=';
    put(table.Text(e.value));
  }
  return result;
}

}  // namespace qav
