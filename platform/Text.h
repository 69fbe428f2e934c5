#pragma once
// Conversions between the programs' UTF-16 text and 8-bit encodings.
#include <string>
#include <string_view>

namespace qav {

std::wstring AnsiToWide(std::string_view bytes);     // system ANSI code page
std::string WideToAnsi(std::wstring_view text);      // best-fit/default characters
std::wstring Utf8ToWide(std::string_view bytes);
std::string WideToUtf8(std::wstring_view text);

// Equal without regard to case by the user's locale rules; texts of
// different length are never equal.
bool SameTextLocale(std::wstring_view a, std::wstring_view b);

}  // namespace qav
