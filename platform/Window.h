#pragma once
// Hidden windows: the programs' forms and the pipe unit's notify and sync
// windows are never shown; they exist to receive messages.
#include <windows.h>

#include "platform/Handle.h"

namespace qav {

struct HiddenWindowStyle {
  DWORD style = 0;
  DWORD exStyle = 0;
  int x = 0, y = 0;
};

// Registers the window class in this program's module when it is not
// registered, or is registered with another window procedure; then creates a
// window of it: no title, no size, no parent. Callers that may register the
// same class on several threads hold their own lock around the call.
UniqueWindow CreateHiddenWindow(const wchar_t* className, WNDPROC procedure, const HiddenWindowStyle& style = {});

}  // namespace qav
