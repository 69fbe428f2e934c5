// QAVQueueAddURL: hands one request to the Tarnwick queue manager (or the
// link explorer) and ends.
#include <windows.h>

#include <vector>

#include "platform/Desktop.h"
#include "bridge/RequestLog.h"
#include "platform/Text.h"
#include "rules/queueadd/CommandRules.h"
#include "queueadd/QAVQueueAddURL1.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  qav::CookieStore cookies;  // start-up: creates the cookie folder
  auto desktop = qav::MakeDesktop();
  const std::vector<std::wstring> args = qav::SplitCommandLine(::GetCommandLineW());
  // A parameter file from the host carries the request's id in its name.
  qav::RequestLog log("qavqueueaddurl",
                      qav::RequestIdFromParameterFile(args.size() > 1 ? args[1] : L"").value_or(qav::NewRequestId()));
  std::string failure;
  try {
    qav::TfrmQAVQueueAddURL form(cookies, log, args);
    form.FormCreate();
    form.RunMessageLoop();
    // The exit code says whether the request went on, and how, or why it was
    // dropped: the host replies by it.
    const int code = static_cast<int>(form.ExitCode());
    log.Event("exit", "code=" + std::to_string(code));
    log.End(form.Ending());
    return code;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  log.Event("exit", "code=1");
  log.End("lost: " + failure);
  // The error that stopped the work is shown, and the program ends: no close
  // request was posted, and a hidden program must not stay behind.
  desktop->ShowMessage(L"QAVQueueAddURL", qav::Utf8ToWide(failure + "."), qav::MessageIcon::Error,
                       qav::MessageButtons::Ok);
  return 1;
}
