// qavchromemsghost: the browser's native-messaging host. One message in,
// one request dispatched, one reply out.
#include <windows.h>

#include "host/Host.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  auto desktop = qav::MakeDesktop();
  qav::RequestLog log("qavchromemsghost");
  return qav::RunHost(::GetStdHandle(STD_INPUT_HANDLE), ::GetStdHandle(STD_OUTPUT_HANDLE), *desktop, log);
}
