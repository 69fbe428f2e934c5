#pragma once
// A minimal form: a hidden top-level window placed off every screen, whose
// closing ends the program's message loop.
#include <windows.h>

namespace qav {

class Form {
 public:
  Form();
  virtual ~Form();
  Form(const Form&) = delete;
  Form& operator=(const Form&) = delete;

  HWND Handle() const { return hwnd_; }
  // Asks the form to close (posted); the message loop then ends.
  void PostClose() const { ::PostMessageW(hwnd_, WM_CLOSE, 0, 0); }
  // Dispatches messages until the form has closed; returns the exit code 0.
  int RunMessageLoop();

 private:
  static LRESULT CALLBACK WndProc(HWND, UINT, WPARAM, LPARAM);
  HWND hwnd_ = nullptr;
};

}  // namespace qav
