// Stand-in for a message host that never answers: it reads what it is given
// and then waits for ever.
#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  char buffer[4096];
  DWORD got = 0;
  ::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr);
  ::Sleep(INFINITE);
  return 0;
}
