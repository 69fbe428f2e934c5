#include "platform/Form.h"

#include "platform/AppError.h"

namespace qav {
namespace {
constexpr wchar_t kFormClass[] = L"QAVHiddenForm";
}

Form::Form() {
  HINSTANCE module = ::GetModuleHandleW(nullptr);
  WNDCLASSW wc{};
  if (!::GetClassInfoW(module, kFormClass, &wc)) {
    wc.lpfnWndProc = &WndProc;
    wc.hInstance = module;
    wc.lpszClassName = kFormClass;
    ::RegisterClassW(&wc);
  }
  hwnd_ = ::CreateWindowExW(WS_EX_TOOLWINDOW, kFormClass, L"", WS_POPUP, -1000, -1000, 0, 0, nullptr, nullptr, module,
                            nullptr);
  if (!hwnd_) RaiseLastOSError();
}

Form::~Form() {
  if (hwnd_ && ::IsWindow(hwnd_)) ::DestroyWindow(hwnd_);
}

int Form::RunMessageLoop() {
  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  return 0;
}

LRESULT CALLBACK Form::WndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_CLOSE:
      ::DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
    default:
      return ::DefWindowProcW(hwnd, msg, wParam, lParam);
  }
}

}  // namespace qav
