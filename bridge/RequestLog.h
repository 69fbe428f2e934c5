#pragma once
// The request log: what became of each link, one line per event, in
// %LOCALAPPDATA%\Tarnwick\bridge.log (UTF-8). Both programs write it and
// qavsetup reads it. Never in it: cookies, user agents, titles, link texts,
// a URL's query. A log that cannot be written is switched off for the rest of
// the run; it never stops or holds up a request.
#include <string>
#include <string_view>

#include "platform/Handle.h"
#include "rules/bridge/LogRules.h"

namespace qav {

inline constexpr wchar_t kLogSwitchValue[] = L"BridgeLog";  // DWORD 0 under kTarnwickKey: no log
inline constexpr wchar_t kLogFileName[] = L"bridge.log";
inline constexpr wchar_t kOldLogFileName[] = L"bridge.1.log";
inline constexpr unsigned long long kLogBound = 1 << 20;  // past it, the log becomes bridge.1.log
// When it cannot become bridge.1.log, the log stops growing here.
inline constexpr unsigned long long kLogHardBound = 2 * kLogBound;

// What of a URL the log keeps (LoggableUrl), for a URL held as UTF-16: only
// as much of it as the log can keep is converted, however long it is.
std::string LoggableUrl(std::wstring_view url);

// 16 upper-case hexadecimal digits from the system's random source.
std::wstring NewRequestId();

// %LOCALAPPDATA%\Tarnwick\ (empty when the variable is not set).
std::wstring LogFolder();

class RequestLog {
 public:
  // The log of one program's run; nothing is opened before the first event.
  explicit RequestLog(std::string program, std::wstring requestId = NewRequestId());
  RequestLog(const RequestLog&) = delete;
  RequestLog& operator=(const RequestLog&) = delete;

  const std::wstring& RequestId() const { return requestId_; }
  void SetRequestId(std::wstring id) { requestId_ = std::move(id); }

  void Event(std::string_view event, std::string_view detail = {});
  // The request's last event: "delivered", "handed-over" or "lost: <reason>".
  void End(std::string_view how) { Event("end", how); }

  // Ends the request's current step (its name a literal of the program),
  // begun at the last call or when the log was made. StepTimes() gives every
  // step so far for an event's detail (FormatStepTimes); they are kept
  // whether or not the log is written.
  void Step(std::string_view name);
  std::string StepTimes() const;

 private:
  bool Open();
  // false when a line of that many bytes is not to be written (it would take
  // the log past its hard bound).
  bool RotateIfFull(size_t lineBytes);

  std::string program_;
  std::wstring requestId_;
  std::wstring folder_;
  UniqueHandle file_;
  UniqueHandle lock_;  // one writer at a time, across programs
  enum class State { Unopened, Open, Off } state_ = State::Unopened;
  bool rotationTried_ = false;  // one attempt to rotate per run
  long long stepStart_;         // performance-counter ticks
  std::vector<StepTime> steps_;
};

}  // namespace qav
