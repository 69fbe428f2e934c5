// Stand-ins for a broken message host. As silenthost.exe it reads what it is
// given and then waits for ever; under a file name that holds "flood" it
// writes to its standard output without end instead.
#include <windows.h>

#include <string>

#include "platform/Files.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  char buffer[4096];
  DWORD got = 0;
  ::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr);
  if (qav::ProgramPath().find(L"flood") != std::wstring::npos) {
    std::string flood(65536, 'x');
    DWORD wrote = 0;
    while (::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), flood.data(), static_cast<DWORD>(flood.size()), &wrote, nullptr)) {
    }
    return 0;
  }
  ::Sleep(INFINITE);
  return 0;
}
