#include "host/Dispatch.h"

#include <windows.h>

#include "host/ParameterFile.h"
#include "bridge/RequestRules.h"
#include "platform/AppError.h"
#include "platform/FileVersion.h"
#include "platform/Files.h"
#include "bridge/LogRules.h"
#include "bridge/Tarnwick.h"
#include "platform/Text.h"

namespace qav {

Launch LaunchCompanion(const std::wstring& programPath, const std::wstring& argument) {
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
  ProcessInformation started;  // not waited for: both handles go at once
  started.Own(pi);
  launch.started = true;
  launch.processId = started.processId;
  return launch;
}

namespace {

// Everything a request that got past the duplicate guard goes through: the
// file, the checks, the start of the program.
// The request's text is edited in place from one step to the next: a request
// of megabytes is never copied.
HandOver PassOn(std::string requestText, Desktop& desktop, RequestLog& log) {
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
    return HandOver::NotInstalled;
  }

  // The main program's version decides, whichever program was selected. One
  // that is missing or carries no readable version counts as too old.
  if (const unsigned version = FileMajorVersion(installFolder + kMainProgram).value_or(0); version < kLowestMainVersion) {
    desktop.ShowMessage(L"Warning", kUpgradeText, MessageIcon::Warning, MessageButtons::Ok);
    log.Event("upgrade-needed", "version=" + std::to_string(version));
    log.End("lost: Tarnwick is older than " + std::to_string(kLowestMainVersion) + ".0");
    return HandOver::TooOld;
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
  log.Step("checks");
  const Launch launch = LaunchCompanion(programPath, argument);
  log.Step("start");
  if (launch.started) {
    if (argument == paramFile.Path()) paramFile.HandOver();
    log.Event("started", "program=" + program + " pid=" + std::to_string(launch.processId) +
                             " job=" + (launch.insideJob ? "inside" : "outside"));
    // The queue-add program goes on with the request under the same id.
    if (selection.programFile != kQueueAddProgram) log.End("handed-over");
    return HandOver::Started;
  }
  log.Event("start-failed", "program=" + program + " error=" + std::to_string(launch.error));
  log.End("lost: " + program + " could not be started (error " + std::to_string(launch.error) + ")");
  return HandOver::NotStarted;
}

}  // namespace

Dispatched DispatchRequest(std::string requestText, Desktop& desktop, RequestLog& log) {
  // A second host with the same request does nothing while the first one lives.
  std::wstring mutexName = std::wstring(kMutexPrefix) + RequestDigest(requestText);
  UniqueHandle guard(::CreateMutexW(nullptr, FALSE, mutexName.c_str()));
  log.Step("digest");
  if (!guard || ::GetLastError() == ERROR_ALREADY_EXISTS) {
    log.Event("duplicate", "another host is handling the same request");
    log.End("handed-over: a duplicate of a request another host handles");
    return {UniqueHandle(), HandOver::Duplicate};
  }
  const HandOver outcome = PassOn(std::move(requestText), desktop, log);
  // Whatever became of it, the host stands a moment longer: the program it
  // started takes the request meanwhile, and the guard holds.
  ::Sleep(kHandOverPauseMs);
  log.Step("pause");
  return {std::move(guard), outcome};
}

}  // namespace qav
