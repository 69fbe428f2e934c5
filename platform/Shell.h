#pragma once
// The shell's "open" verb. shell32 is large and the programs' usual path
// never needs it: it is loaded on first use, not at every start.
#include <windows.h>

#include <string>

namespace qav {

// ShellExecuteW(owner, "open", file, parameters, folder, show): its result
// (above 32 for success), or SE_ERR_DLLNOTFOUND when shell32 cannot be loaded.
INT_PTR ShellOpen(HWND owner, const std::wstring& file, const wchar_t* parameters, const wchar_t* folder, int show);

}  // namespace qav
