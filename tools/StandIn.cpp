// Stand-in for a companion desktop program (main program, link explorer,
// queue-add program): it records how it was started and exits.
#include <windows.h>

#include "tools/StandInRecord.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  qav::test::RecordStandInStart();
  return 0;
}
