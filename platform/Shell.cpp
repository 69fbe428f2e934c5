#include "platform/Shell.h"

#include <shellapi.h>

namespace qav {

INT_PTR ShellOpen(HWND owner, const std::wstring& file, const wchar_t* parameters, const wchar_t* folder, int show) {
  using ShellExecuteFn = HINSTANCE(WINAPI*)(HWND, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, INT);
  HMODULE shell = ::LoadLibraryW(L"shell32.dll");  // stays loaded for the program's life
  // GetProcAddress gives a generic function pointer; through void* it takes the real type.
  auto execute = shell ? reinterpret_cast<ShellExecuteFn>(reinterpret_cast<void*>(::GetProcAddress(shell, "ShellExecuteW")))
                       : nullptr;
  if (!execute) return SE_ERR_DLLNOTFOUND;
  return reinterpret_cast<INT_PTR>(execute(owner, L"open", file.c_str(), parameters, folder, show));
}

}  // namespace qav
