#pragma once
// Conversions between the programs' UTF-16 text and 8-bit encodings.
#include <string>
#include <string_view>

namespace qav {

std::wstring AnsiToWide(std::string_view bytes);     // system ANSI code page
// The ANSI code page without best fit: a character the code page lacks
// becomes "?", never a different character that merely looks alike (a
// full-width semicolon must not become a separator).
std::string WideToAnsiExact(std::wstring_view text);
std::wstring Utf8ToWide(std::string_view bytes);
std::string WideToUtf8(std::wstring_view text);
// Append the UTF-8 (or exact ANSI) form of `text` to `out`, with no copy of
// their own.
void AppendUtf8(std::string& out, std::wstring_view text);
void AppendAnsiExact(std::string& out, std::wstring_view text);

// Whether the system's conversion to the ANSI code page (best fit included,
// as a program reading its command line through the ANSI API gets it) turns
// the character into a double quote.
bool AnsiTurnsIntoQuote(wchar_t c);

// Equal without regard to case by the user's locale rules; texts of
// different length are never equal.
bool SameTextLocale(std::wstring_view a, std::wstring_view b);

}  // namespace qav
