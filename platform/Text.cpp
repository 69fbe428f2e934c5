#include "platform/Text.h"

#include <windows.h>

#include <climits>

namespace qav {
namespace {

std::wstring Decode(UINT codePage, std::string_view bytes) {
  if (bytes.empty() || bytes.size() > INT_MAX) return {};
  int n = ::MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), out.data(), n);
  return out;
}

std::string Encode(UINT codePage, std::wstring_view text, DWORD flags = 0) {
  if (text.empty() || text.size() > INT_MAX) return {};
  const char* defaultChar = flags & WC_NO_BEST_FIT_CHARS ? "?" : nullptr;
  int n = ::WideCharToMultiByte(codePage, flags, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                defaultChar, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(codePage, flags, text.data(), static_cast<int>(text.size()), out.data(), n,
                        defaultChar, nullptr);
  return out;
}

}  // namespace

std::wstring AnsiToWide(std::string_view bytes) { return Decode(CP_ACP, bytes); }
std::string WideToAnsiExact(std::wstring_view text) { return Encode(CP_ACP, text, WC_NO_BEST_FIT_CHARS); }
std::wstring Utf8ToWide(std::string_view bytes) { return Decode(CP_UTF8, bytes); }
std::string WideToUtf8(std::wstring_view text) { return Encode(CP_UTF8, text); }

bool AnsiTurnsIntoQuote(wchar_t c) {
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
