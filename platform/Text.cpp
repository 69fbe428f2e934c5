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

std::string Encode(UINT codePage, std::wstring_view text) {
  if (text.empty() || text.size() > INT_MAX) return {};
  int n = ::WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

}  // namespace

std::wstring AnsiToWide(std::string_view bytes) { return Decode(CP_ACP, bytes); }
std::string WideToAnsi(std::wstring_view text) { return Encode(CP_ACP, text); }
std::wstring Utf8ToWide(std::string_view bytes) { return Decode(CP_UTF8, bytes); }
std::string WideToUtf8(std::wstring_view text) { return Encode(CP_UTF8, text); }

bool SameTextLocale(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return ::CompareStringEx(LOCALE_NAME_USER_DEFAULT, NORM_IGNORECASE, a.data(), static_cast<int>(a.size()), b.data(),
                           static_cast<int>(b.size()), nullptr, nullptr, 0) == CSTR_EQUAL;
}

}  // namespace qav
