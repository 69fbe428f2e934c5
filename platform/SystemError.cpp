/*
 * Turns Win32 error codes into text. SystemErrorText asks FormatMessageW for the system's message,
 * and RaiseLastOSError throws that message, with its code, as an AppError.
 */
#include "platform/SystemError.h"

#include <windows.h>

#include "platform/Handle.h"
#include "platform/Text.h"

namespace qav {

std::wstring SystemErrorText(unsigned long code) {
  wchar_t* buffer = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // The buffer that FormatMessageW allocates is owned at once and freed on every path. When no
  // text comes back, the result is empty.
  UniqueLocalMemory owner(buffer);
  std::wstring text = n && buffer ? std::wstring(buffer, n) : std::wstring();
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
    text.pop_back();
  return text;
}

void RaiseLastOSError() {
  DWORD code = ::GetLastError();
  throw AppError("EOSError", "System Error.  Code: " + std::to_string(code) + ".\r\n" +
                                 WideToUtf8(SystemErrorText(code)));
}

}  // namespace qav
