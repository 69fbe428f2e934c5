#pragma once
// A minimal form: a hidden top-level window placed off every screen, whose
// closing ends the program's message loop.
#include <windows.h>

#include "platform/Handle.h"

namespace qav {

class Form {
 public:
  Form();
  virtual ~Form() = default;
  Form(const Form&) = delete;
  Form& operator=(const Form&) = delete;

  HWND Handle() const { return hwnd_.get(); }
  // Asks the form to close (posted); the message loop then ends.
  void PostClose() const { ::PostMessageW(hwnd_.get(), WM_CLOSE, 0, 0); }
  // Dispatches messages until the form has closed; returns the exit code 0.
  int RunMessageLoop();

 private:
  static LRESULT CALLBACK WndProc(HWND, UINT, WPARAM, LPARAM);
  UniqueWindow hwnd_;  // given up when the window is destroyed by its closing
};

}  // namespace qav
