// QAVQueueAddURL: hands one request to the Tarnwick queue manager (or the
// link explorer) and ends.
#include <windows.h>

#include "platform/Desktop.h"
#include "platform/Text.h"
#include "queueadd/CommandRules.h"
#include "queueadd/QAVQueueAddURL1.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  qav::CookieStore cookies;  // start-up: creates the cookie folder
  auto desktop = qav::MakeDesktop();
  std::string failure;
  try {
    qav::TfrmQAVQueueAddURL form(cookies, qav::SplitCommandLine(::GetCommandLineW()));
    form.FormCreate();
    return form.RunMessageLoop();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // The error that stopped the work is shown, and the program ends: no close
  // request was posted, and a hidden program must not stay behind.
  desktop->ShowMessage(L"QAVQueueAddURL", qav::Utf8ToWide(failure + "."), qav::MessageIcon::Error,
                       qav::MessageButtons::Ok);
  return 1;
}
