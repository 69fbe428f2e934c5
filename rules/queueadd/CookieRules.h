#pragma once
// Rules of the per-domain cookie store, free of system calls: which file a
// URL's cookies go to, and how a cookie list is normalised.
#include <functional>
#include <string>
#include <string_view>

#include "rules/text/Characters.h"

namespace qav {

// Compares two cookie names without regard to case; the store passes the
// user's locale rules. Names of different length never match.
using SameTextFn = std::function<bool(std::wstring_view, std::wstring_view)>;

// Cuts the next token off S at the first delimiter (or takes all of S).
std::wstring FetchToken(std::wstring& s, std::wstring_view delimiter);

// 1-based position of the n-th "." counted from the end, or 0.
size_t NthDotFromEnd(std::wstring_view s, size_t n);

bool IsCommonSuffix(std::wstring_view label);
std::wstring RegistrableDomain(std::wstring_view url);

// Characters below U+0020 and " * / : < > ? \ | become "_". A name that
// Windows takes for a device (CON, NUL, COM1, ...) whatever its extension
// gets a leading "_" too, so that it names a file in the cookie folder.
std::wstring MakeFileSafe(std::wstring_view s);

// Whether the store writes a cookie file at this path: never one whose path
// holds "=", nor one longer than the 259 characters a plain path may have.
inline constexpr size_t kLongestCookiePath = 259;
bool IsWritableCookiePath(std::wstring_view path);

std::wstring NormaliseCookieList(std::wstring_view cookieList, const SameTextFn& sameText = SameTextAscii);

}  // namespace qav
