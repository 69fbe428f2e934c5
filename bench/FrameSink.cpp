// Reads its standard input to the end and exits: the limit for handing a
// frame to a program through a pipe.
#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  static char buffer[1 << 20];
  DWORD got = 0;
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  while (::ReadFile(in, buffer, sizeof buffer, &got, nullptr) && got > 0) {
  }
  return 0;
}
