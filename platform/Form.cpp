/*
 * Creates a hidden popup window off screen, stores the Form pointer in its user data and runs a
 * message loop that ends when the window goes. WM_CLOSE destroys the window, WM_DESTROY posts the
 * quit message that ends RunMessageLoop, and WM_NCDESTROY makes the Form release its handle so
 * that its destructor does not destroy the window again.
 */
#include "platform/Form.h"

#include "platform/SystemError.h"
#include "platform/Window.h"

namespace qav {
namespace {
constexpr wchar_t kFormClass[] = L"QAVHiddenForm";
constexpr int kOffScreen = -1000;
}  // namespace

Form::Form() {
  hwnd_ = CreateHiddenWindow(kFormClass, &WndProc, {WS_POPUP, WS_EX_TOOLWINDOW, kOffScreen, kOffScreen});
  if (!hwnd_) RaiseLastOSError();
  ::SetWindowLongPtrW(hwnd_.get(), GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

int Form::RunMessageLoop() {
  MSG msg;
  // GetMessageW returns 0 on WM_QUIT and -1 on error, and both end the loop.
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
    case WM_NCDESTROY:
      // The user-data pointer is null until the constructor sets it, so messages before then
      // release nothing.
      if (auto* form = reinterpret_cast<Form*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA))) form->hwnd_.release();
      return 0;
    default:
      return ::DefWindowProcW(hwnd, msg, wParam, lParam);
  }
}

}  // namespace qav
