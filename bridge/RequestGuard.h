#pragma once
// The duplicate guard of a request: the named mutex "QAVChromeExtMutex_" +
// digest, which the host handling the request owns until its reply is
// written, and beside it a small named shared section in which that host
// publishes what became of the request. A second host with the same request
// waits for the mutex (as long as the first host lives) and then reads the
// outcome; a first host that ended without publishing one leaves none.
#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "rules/bridge/HandOverRules.h"
#include "platform/Handle.h"
#include "platform/SharedValue.h"

namespace qav {

inline constexpr wchar_t kMutexPrefix[] = L"QAVChromeExtMutex_";
inline constexpr wchar_t kOutcomePrefix[] = L"QAVChromeExtOutcome_";

// The request's digest, which names its guard: 32 upper-case hexadecimal
// digits of the MD5 of its text, every non-ASCII character read as a
// question mark (DigestBytes).
std::wstring RequestDigest(std::string_view requestText);

class RequestGuard {
 public:
  RequestGuard() = default;  // none
  // Creates (or opens) the request's mutex and outcome; `own` asks to own
  // the mutex where this call creates it.
  RequestGuard(const std::wstring& digest, bool own = true);
  ~RequestGuard();
  RequestGuard(RequestGuard&& o) noexcept;
  RequestGuard& operator=(RequestGuard&& o) noexcept;
  RequestGuard(const RequestGuard&) = delete;
  RequestGuard& operator=(const RequestGuard&) = delete;

  // The mutex could be created or opened; Error() says why not.
  bool Valid() const { return mutex_.valid(); }
  DWORD Error() const { return error_; }
  // This call created the mutex: no other host handles the request.
  bool First() const { return first_; }
  // Says what became of the request, for hosts that wait on it.
  void Publish(HandOver outcome);
  // Waits until the host that handles the request has let go of it (its
  // reply written, or its end), then owns the mutex and gives what that host
  // published: nothing when it ended without an outcome.
  std::optional<HandOver> WaitForFirst();
  // Lets go of the mutex (once the reply is written); the handles stay.
  void Release();

 private:
  void Close();

  // Declared before the mutex, so that it also outlives it where the members go.
  SharedValue outcome_;  // 0 none, else 1 + the outcome
  UniqueHandle mutex_;
  bool first_ = false;
  bool owned_ = false;
  DWORD error_ = 0;
};

}  // namespace qav
