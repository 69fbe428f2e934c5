// Stand-in for a companion desktop program (main program, link explorer,
// queue-add program): it records how it was started and exits.
//
// As a queue-add program it can also say how the request ended:
// QAV_STANDIN_EXIT is its exit code (0 without it), and with
// QAV_STANDIN_LINGER_MS it first stays that long, or until the event named
// by kStandInReleaseEvent (or by QAV_STANDIN_RELEASE) is set.
#include <windows.h>

#include <string>

#include "platform/Files.h"
#include "platform/Handle.h"
#include "tools/StandInRecord.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  qav::test::RecordStandInStart();
  if (const std::wstring linger = qav::GetEnvironment(L"QAV_STANDIN_LINGER_MS"); !linger.empty()) {
    const std::wstring name = qav::GetEnvironment(L"QAV_STANDIN_RELEASE");
    qav::UniqueHandle release(
        ::CreateEventW(nullptr, TRUE, FALSE, name.empty() ? qav::test::kStandInReleaseEvent : name.c_str()));
    ::WaitForSingleObject(release.get(), std::stoul(linger));
  }
  const std::wstring code = qav::GetEnvironment(L"QAV_STANDIN_EXIT");
  return code.empty() ? 0 : static_cast<int>(std::stoul(code));
}
