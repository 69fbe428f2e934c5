/*
 * Registers the caller's window class in this program's module only when the class is missing or
 * bound to another procedure, then creates a zero-size, untitled, parentless window owned by the
 * returned handle wrapper.
 */
#include "platform/Window.h"

namespace qav {

UniqueWindow CreateHiddenWindow(const wchar_t* className, WNDPROC procedure, const HiddenWindowStyle& style) {
  HINSTANCE module = ::GetModuleHandleW(nullptr);
  WNDCLASSW existing{};
  const BOOL registered = ::GetClassInfoW(module, className, &existing);
  if (!registered || existing.lpfnWndProc != procedure) {
    // Registering a name that already exists fails, so a class bound to another procedure is
    // removed first.
    if (registered) ::UnregisterClassW(className, module);
    WNDCLASSW wc{};
    wc.lpfnWndProc = procedure;
    wc.hInstance = module;
    wc.lpszClassName = className;
    ::RegisterClassW(&wc);
  }
  return UniqueWindow(::CreateWindowExW(style.exStyle, className, L"", style.style, style.x, style.y, 0, 0, nullptr,
                                        nullptr, module, nullptr));
}

}  // namespace qav
