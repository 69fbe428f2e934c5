#pragma once
// Quotes on command lines, and the longest command line.
#include <cstddef>
#include <string>
#include <string_view>

namespace qav {

// Command lines. A program that reads its command line through the ANSI API
// sees it converted to the ANSI code page with best fit, so more characters
// than the double quote itself can end a quoted argument there: the caller
// says which (the system's own conversion decides; see AnsiTurnsIntoQuote).
using QuoteTest = bool (*)(wchar_t);
inline bool IsAsciiQuote(wchar_t c) { return c == L'"'; }

// Every character that becomes a double quote is replaced by `replacement`.
inline std::wstring ReplaceQuotes(std::wstring_view text, std::wstring_view replacement, QuoteTest turnsIntoQuote) {
  std::wstring out;
  out.reserve(text.size());
  for (wchar_t c : text) {
    if (turnsIntoQuote(c)) out.append(replacement);
    else out.push_back(c);
  }
  return out;
}

// In a URL a quote becomes %22, the same address.
inline std::wstring PercentEncodeQuotes(std::wstring_view url, QuoteTest turnsIntoQuote = IsAsciiQuote) {
  return ReplaceQuotes(url, L"%22", turnsIntoQuote);
}

// The longest command line the system starts a program with: 32,767
// characters with its terminating zero.
inline constexpr size_t kMaxCommandLine = 32766;

// The length of the command line "program" argument.
inline constexpr size_t CommandLineLength(size_t programLength, size_t argumentLength) {
  return 1 + programLength + 2 + argumentLength;
}

}  // namespace qav
