/*
 * Converts between UTF-16 and the ANSI or UTF-8 code pages. Decode and AppendEncoded first try a
 * plain unit-by-unit copy for pure ASCII text. Otherwise they fall back to the system's
 * conversion, called once to size the output and once to write it. The exported functions choose
 * the code page, and the exact ANSI forms add WC_NO_BEST_FIT_CHARS.
 */
#include "platform/Text.h"

#include <windows.h>

#include <climits>

#include "rules/text/AsciiCopy.h"

namespace qav {
namespace {

using detail::CopyIfAscii;  // ASCII text is copied unit by unit (TextRules.h)

std::wstring Decode(UINT codePage, std::string_view bytes) {
  std::wstring out(bytes.size(), L'\0');
  if (CopyIfAscii(bytes, out.data())) return out;
  // The system calls take int lengths, so text longer than INT_MAX gives an empty result.
  if (bytes.size() > INT_MAX) return {};
  int n = ::MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  out.resize(static_cast<size_t>(n));
  ::MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), out.data(), n);
  return out;
}

void AppendEncoded(std::string& out, UINT codePage, std::wstring_view text, DWORD flags = 0) {
  const size_t start = out.size();
  // Room is made for the ASCII case first. If the text holds a non-ASCII unit, that room is
  // dropped and the real size is asked for.
  out.resize(start + text.size());
  if (CopyIfAscii(text, out.data() + start)) return;
  out.resize(start);
  if (text.size() > INT_MAX) return;
  // Without best fit, a character the code page lacks becomes "?". The default character is passed
  // only with that flag, and UTF-8 conversion takes none.
  const char* defaultChar = flags & WC_NO_BEST_FIT_CHARS ? "?" : nullptr;
  int n = ::WideCharToMultiByte(codePage, flags, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                defaultChar, nullptr);
  out.resize(start + static_cast<size_t>(n));
  ::WideCharToMultiByte(codePage, flags, text.data(), static_cast<int>(text.size()), out.data() + start, n,
                        defaultChar, nullptr);
}

std::string Encode(UINT codePage, std::wstring_view text, DWORD flags = 0) {
  std::string out;
  AppendEncoded(out, codePage, text, flags);
  return out;
}

}  // namespace

std::wstring AnsiToWide(std::string_view bytes) { return Decode(CP_ACP, bytes); }
std::string WideToAnsiExact(std::wstring_view text) { return Encode(CP_ACP, text, WC_NO_BEST_FIT_CHARS); }
std::wstring Utf8ToWide(std::string_view bytes) { return Decode(CP_UTF8, bytes); }
std::string WideToUtf8(std::wstring_view text) { return Encode(CP_UTF8, text); }
void AppendUtf8(std::string& out, std::wstring_view text) { AppendEncoded(out, CP_UTF8, text); }
void AppendAnsiExact(std::string& out, std::wstring_view text) { AppendEncoded(out, CP_ACP, text, WC_NO_BEST_FIT_CHARS); }

bool AnsiTurnsIntoQuote(wchar_t c) {
  // ASCII maps to itself, so only a real quote counts. Any other character is converted alone and
  // counts only when it becomes the single byte '"'.
  if (c < 0x80) return c == L'"';
  char converted[8] = {};
  int n = ::WideCharToMultiByte(CP_ACP, 0, &c, 1, converted, sizeof converted, nullptr, nullptr);
  return n == 1 && converted[0] == '"';
}

bool SameTextLocale(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return ::CompareStringEx(LOCALE_NAME_USER_DEFAULT, NORM_IGNORECASE, a.data(), static_cast<int>(a.size()), b.data(),
                           static_cast<int>(b.size()), nullptr, nullptr, 0) == CSTR_EQUAL;
}

}  // namespace qav
