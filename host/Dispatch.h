#pragma once
// Passes a request on to the companion program that its header names.
#include <string>

#include "rules/bridge/Framing.h"
#include "bridge/Installation.h"
#include "bridge/RequestGuard.h"
#include "bridge/RequestLog.h"
#include "platform/Desktop.h"
#include "platform/Handle.h"

namespace qav {

inline constexpr wchar_t kDownloadPage[] = L"https://www.tarnwick.com/getqav.php?ref=chrome";
inline constexpr wchar_t kNotInstalledText[] =
    L"Tarnwick is not installed on this PC.\r\rTarnwick (Windows application) must be installed for "
    L"this extension to work.\r\rWould you like to download and install it now?\r(Click on Yes to be "
    L"taken to the QAV download page)";
inline constexpr wchar_t kUpgradeText[] = L"Tarnwick 3.0.0.0 or better is required - please upgrade.";

struct Dispatched {
  // The request's duplicate guard, which the caller holds until its reply
  // is written; what became of the request is published in it.
  RequestGuard guard;
  HandOver outcome = HandOver::NotStarted;
};
// Handles one request and says what became of it. A request that another
// host is handling waits for that host's outcome. For the queue-add program
// the outcome is its code, said through its notice as soon as it decided
// or as it ended, waited for up to kQueueAddOutcomeBoundMs after its start
// (unknown when it has said nothing by then). Errors it does not handle
// leave as AppError (the guard then goes without an outcome). The log hears
// what became of the request.
Dispatched DispatchRequest(std::string requestText, Desktop& desktop, RequestLog& log);

struct Launch {
  bool started = false;
  DWORD processId = 0;
  bool insideJob = false;  // the browser's job refused to let it break away
  DWORD error = 0;         // when it did not start
  UniqueHandle process;    // kept where asked for, to learn how the program ended
};
// Starts "program" "argument" without waiting. A command line beyond the
// system's limit raises AppError.
Launch LaunchCompanion(const std::wstring& programPath, const std::wstring& argument, bool keepProcess = false);

}  // namespace qav
