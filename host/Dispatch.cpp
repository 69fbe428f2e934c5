#include "host/Dispatch.h"

#include <windows.h>

#include "bridge/QueueAddNotice.h"
#include "host/ParameterFile.h"
#include "rules/bridge/RequestRules.h"
#include "platform/SystemError.h"
#include "platform/FileVersion.h"
#include "platform/Files.h"
#include "rules/bridge/LogRules.h"
#include "bridge/Tarnwick.h"
#include "platform/Text.h"
#include "rules/text/Nul.h"
#include "rules/text/CommandLine.h"

namespace qav {

Launch LaunchCompanion(const std::wstring& programPath, const std::wstring& argument, bool keepProcess) {
  std::wstring commandLine = CompanionCommandLine(programPath, argument);
  // A request too long for any command line is reported, never lost in silence.
  if (commandLine.size() > kMaxCommandLine)
    throw AppError("EOSError", "Cannot start " + WideToUtf8(programPath) + ": its command line would have " +
                                   std::to_string(commandLine.size()) + " characters, and at most " +
                                   std::to_string(kMaxCommandLine) + " fit");
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_SHOWNORMAL;
  const DWORD flags = CREATE_NEW_PROCESS_GROUP | NORMAL_PRIORITY_CLASS;
  PROCESS_INFORMATION pi{};
  Launch launch;
  BOOL ok = ::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE,
                             flags | CREATE_BREAKAWAY_FROM_JOB, nullptr, nullptr, &si, &pi);
  // A job that forbids breaking away refuses the flag: start the program
  // inside the job rather than lose the request.
  if (!ok && ::GetLastError() == ERROR_ACCESS_DENIED) {
    launch.insideJob = true;
    ok = ::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si, &pi);
  }
  if (!ok) {
    launch.error = ::GetLastError();
    return launch;
  }
  ProcessInformation started;  // not waited for: the handles go at once, unless the process is asked for
  started.Own(pi);
  launch.started = true;
  launch.processId = started.processId;
  if (keepProcess) launch.process = std::move(started.process);
  return launch;
}

namespace {

// What a request that got past the duplicate guard came to: the outcome,
// and the queue-add program where it was started (its code, said through
// its notice or as it ends, is the rest of the outcome).
struct Passed {
  HandOver outcome;
  UniqueHandle queueAdd{};
  QueueAddNotice notice{};
  ULONGLONG startedAt = 0;  // GetTickCount64 at its start
};

// Everything a request that got past the duplicate guard goes through: the
// file, the checks, the start of the program.
// The request's text is edited in place from one step to the next: a request
// of megabytes is never copied.
Passed PassOn(std::string requestText, Desktop& desktop, RequestLog& log) {
  // The file is written for every request, before the installation is checked.
  const std::wstring installFolder = ReadInstallFolder();
  ProgramSelection selection = SelectProgram(std::move(requestText));
  log.Step("select");
  const std::string fileContents = ExpandLineBreaks(std::move(selection.request));
  log.Step("expand");
  log.Event("request", "kind=" + (selection.programFile.empty() ? std::string("none") : WideToUtf8(selection.programFile)) +
                           " url=" + LoggableUrl(SecondLine(fileContents)));
  ParameterFile paramFile(fileContents, log.RequestId());  // removed on every path that starts no program with it
  log.SetRequestId(paramFile.Id());
  log.Step("file");

  // Not installed: the selected program (or, with none selected, the folder) is no file.
  const std::wstring programPath = installFolder + selection.programFile;
  if (!FileExists(programPath)) {
    const bool yes = desktop.ShowMessage(L"Warning", kNotInstalledText, MessageIcon::Warning, MessageButtons::YesNo) ==
                     MessageAnswer::Yes;
    if (yes) desktop.ShellOpen(kDownloadPage);
    log.Event("not-installed", std::string("answer=") + (yes ? "yes" : "no"));
    log.End("lost: Tarnwick is not installed (no " + WideToUtf8(programPath) + ")");
    return Passed{HandOver::NotInstalled};
  }

  // The main program's version decides, whichever program was selected. One
  // that is missing or carries no readable version counts as too old.
  if (const unsigned version = FileMajorVersion(installFolder + kMainProgram).value_or(0); version < kLowestMainVersion) {
    desktop.ShowMessage(L"Warning", kUpgradeText, MessageIcon::Warning, MessageButtons::Ok);
    log.Event("upgrade-needed", "version=" + std::to_string(version));
    log.End("lost: Tarnwick is older than " + std::to_string(kLowestMainVersion) + ".0");
    return Passed{HandOver::TooOld};
  }

  // The program gets the file's path; a link explorer older than 3 reads no
  // parameter file and gets the URL line instead.
  std::wstring argument = paramFile.Path();
  if (selection.programFile == kLinkExplorerProgram &&
      FileMajorVersion(installFolder + kLinkExplorerProgram).value_or(0) < kLowestFileReadingLinkExplorer) {
    if (auto url = UrlLineForOlderLinkExplorer(fileContents)) {
      std::wstring line = AnsiToWide(*url);
      EncodeNulInUrl(line);  // a NUL would cut the command line
      argument = PercentEncodeQuotes(line, AnsiTurnsIntoQuote);
    }
  }

  const std::string program = WideToUtf8(selection.programFile);
  // The queue-add program says by its exit code whether the link went on.
  const bool queueAdd = selection.programFile == kQueueAddProgram;
  // Made before the program starts, so that it can say at once what it decided.
  QueueAddNotice notice = queueAdd ? QueueAddNotice::Make(paramFile.Id()) : QueueAddNotice();
  log.Step("checks");
  Launch launch = LaunchCompanion(programPath, argument, queueAdd);
  const ULONGLONG startedAt = ::GetTickCount64();
  log.Step("start");
  if (launch.started) {
    if (argument == paramFile.Path()) paramFile.HandOver();
    log.Event("started", "program=" + program + " pid=" + std::to_string(launch.processId) +
                             " job=" + (launch.insideJob ? "inside" : "outside"));
    // The queue-add program goes on with the request under the same id.
    if (!queueAdd) log.End("handed-over");
    return {HandOver::Started, std::move(launch.process), std::move(notice), startedAt};
  }
  log.Event("start-failed", "program=" + program + " error=" + std::to_string(launch.error));
  log.End("lost: " + program + " could not be started (error " + std::to_string(launch.error) + ")");
  return Passed{HandOver::NotStarted};
}

// The queue-add program's code: what it said through its notice as soon as
// it had decided, or the code it ended with (Tarnwick's own says nothing
// else), waited for until kQueueAddOutcomeBoundMs after its start. None
// where it has said nothing and still runs then.
std::optional<uint32_t> QueueAddCode(const Passed& passed) {
  const ULONGLONG waited = ::GetTickCount64() - passed.startedAt;
  const DWORD left = waited >= kQueueAddOutcomeBoundMs ? 0 : static_cast<DWORD>(kQueueAddOutcomeBoundMs - waited);
  const HANDLE program = passed.queueAdd.get();
  const HANDLE decided = passed.notice.Decided();
  const HANDLE either[] = {program, decided};
  const DWORD wait = ::WaitForMultipleObjects(passed.notice.Valid() ? 2 : 1, either, FALSE, left);
  if (wait != WAIT_OBJECT_0 && wait != WAIT_OBJECT_0 + 1) return std::nullopt;
  // A program that said its code and then ended says the same as it ends.
  if (auto told = passed.notice.Told()) return told;
  DWORD code = 0;
  if (!::GetExitCodeProcess(program, &code) || code == STILL_ACTIVE) return std::nullopt;
  return code;
}

// What a host that found the request already handled replies: the outcome
// of the host that handles it, once that host knows it.
HandOver AwaitFirstHost(RequestGuard& guard, RequestLog& log) {
  log.Event("duplicate", "another host is handling the same request");
  const std::optional<HandOver> first = guard.WaitForFirst();
  log.Step("wait");
  const HandOver outcome = first ? AsSeenByDuplicate(*first) : HandOver::Unknown;
  if (IsHandedOver(outcome))
    log.End("handed-over: a duplicate of a request another host handed over");
  else if (first)
    log.End("lost: the host handling the same request replied " + std::string(HandOverWord(*first)));
  else
    log.End("lost: the host handling the same request ended without an outcome");
  return outcome;
}

}  // namespace

Dispatched DispatchRequest(std::string requestText, Desktop& desktop, RequestLog& log) {
  // A second host with the same request waits for the first one's outcome.
  RequestGuard guard(RequestDigest(requestText));
  log.Step("digest");
  if (!guard.Valid()) {
    log.Event("guard", "error=" + std::to_string(guard.Error()));
    log.End("lost: the request's duplicate guard could not be made");
    return {std::move(guard), HandOver::Unknown};
  }
  if (!guard.First()) {
    const HandOver outcome = AwaitFirstHost(guard, log);
    return {std::move(guard), outcome};
  }
  Passed passed = PassOn(std::move(requestText), desktop, log);
  // Whatever became of it, the host stands a moment longer: the program it
  // started takes the request meanwhile, and the guard holds.
  ::Sleep(kHandOverPauseMs);
  log.Step("pause");
  HandOver outcome = passed.outcome;
  if (passed.queueAdd) {
    // Replied only once the queue-add program has said whether the link went on.
    const std::optional<uint32_t> code = QueueAddCode(passed);
    log.Step("outcome");
    log.Event("queueadd", code ? "exit=" + std::to_string(*code) : std::string("running"));
    outcome = QueueAddOutcome(code);
  }
  guard.Publish(outcome);
  return {std::move(guard), outcome};
}

}  // namespace qav
