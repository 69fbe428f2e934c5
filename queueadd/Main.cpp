// QAVQueueAddURL: hands one request to the Tarnwick queue manager (or the
// link explorer) and ends.
#include <windows.h>

#include <optional>
#include <vector>

#include "bridge/QueueAddNotice.h"
#include "bridge/RequestLog.h"
#include "platform/Desktop.h"
#include "platform/Text.h"
#include "queueadd/QAVQueueAddURL1.h"
#include "rules/queueadd/CommandRules.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  qav::CookieStore cookies;  // start-up: creates the cookie folder
  auto desktop = qav::MakeDesktop();
  const std::vector<std::wstring> args = qav::SplitCommandLine(::GetCommandLineW());
  // A parameter file from the host carries the request's id in its name; the
  // host hears through the notice of that id what became of the request.
  const std::optional<std::wstring> hostsRequest = qav::RequestIdFromParameterFile(args.size() > 1 ? args[1] : L"");
  qav::RequestLog log("qavqueueaddurl", hostsRequest.value_or(qav::NewRequestId()));
  qav::QueueAddNotice notice = hostsRequest ? qav::QueueAddNotice::Find(*hostsRequest) : qav::QueueAddNotice();
  std::optional<qav::TfrmQAVQueueAddURL> form;
  std::string failure;
  try {
    form.emplace(cookies, log, notice, args);
    form->FormCreate();
    form->RunMessageLoop();
    // The exit code says whether the request went on, and how, or why it was
    // dropped: the host replies by it (it heard it already, as it was decided).
    const int code = static_cast<int>(form->ExitCode());
    log.Event("exit", "code=" + std::to_string(code));
    log.End(form->Ending());
    return code;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // An error stopped the work. Where a message had gone to the queue
  // manager's pipe and whether it was read is not known, the link may have
  // reached it; otherwise it never did. The host hears which at once, before
  // the error box waits for the user; the form goes first, its pipe client
  // without waiting for a flush.
  const bool mayHaveReached = form && form->MessageUnsettled();
  const auto code = mayHaveReached ? qav::QueueAddExit::NotRead : qav::QueueAddExit::Failed;
  notice.Tell(static_cast<uint32_t>(code));
  form.reset();
  log.Event("exit", "code=" + std::to_string(static_cast<int>(code)));
  log.End((mayHaveReached ? "unknown: " : "lost: ") + failure);
  // The error that stopped the work is shown, and the program ends: no close
  // request was posted, and a hidden program must not stay behind.
  desktop->ShowMessage(L"QAVQueueAddURL", qav::Utf8ToWide(failure + "."), qav::MessageIcon::Error,
                       qav::MessageButtons::Ok);
  return static_cast<int>(code);
}
