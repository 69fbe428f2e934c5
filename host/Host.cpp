#include "host/Host.h"

#include <climits>
#include <new>

#include "host/Dispatch.h"
#include "rules/bridge/Framing.h"
#include "platform/SystemError.h"
#include "rules/bridge/LogRules.h"
#include "platform/Text.h"

namespace qav {
namespace {

constexpr size_t kLargestTransfer = size_t{1} << 20;  // bytes asked of one ReadFile or WriteFile

// The standard handles as raw, unbuffered byte streams; never closed here.
class HandleSource final : public ByteSource {
 public:
  explicit HandleSource(HANDLE h) : h_(h) {}
  size_t ReadSome(char* buffer, size_t n) override {
    DWORD got = 0;
    DWORD want = static_cast<DWORD>(std::min(n, kLargestTransfer));
    if (!::ReadFile(h_, buffer, want, &got, nullptr)) return 0;
    return got;
  }

 private:
  HANDLE h_;
};

class HandleSink final : public ByteSink {
 public:
  explicit HandleSink(HANDLE h) : h_(h) {}
  size_t WriteSome(const char* buffer, size_t n) override {
    DWORD wrote = 0;
    DWORD want = static_cast<DWORD>(std::min(n, kLargestTransfer));
    if (!::WriteFile(h_, buffer, want, &wrote, nullptr)) return 0;
    return wrote;
  }

 private:
  HANDLE h_;
};

int ShowApplicationError(Desktop& desktop, const std::string& kind, const std::string& message) {
  desktop.ShowMessage(L"Application Error", Utf8ToWide(kind + ": " + message + "."), MessageIcon::Error,
                      MessageButtons::Ok, /*taskModal=*/true);
  return 1;
}

}  // namespace

int RunHost(HANDLE input, HANDLE output, Desktop& desktop, RequestLog& log) {
  auto fail = [&](const std::string& kind, const std::string& message) {
    log.End("lost: " + kind + ": " + message);
    return ShowApplicationError(desktop, kind, message);
  };
  try {
    HandleSource in(input);
    HandleSink out(output);
    std::string message = ReadMessageFrame(in);
    log.Step("read");
    log.Event("frame", "length=" + std::to_string(message.size()));
    CutResult cut = CutRequestText(std::move(message));
    log.Step("cut");
    if (cut.outcome == CutOutcome::NoKey) {
      desktop.ShowMessage(L"Error", L"QAV Chrome Extention: Invalid input error", MessageIcon::Error,
                          MessageButtons::Ok);
      log.End("lost: the message has no \"text\" key");
      return 0;
    }
    if (cut.outcome == CutOutcome::NoQuote) {
      log.End("lost: no quotation mark follows the \"text\" key");
      return 0;
    }
    // The set-up tool's live probe: logged so, and kept out of its lists.
    if (cut.request.starts_with(kProbeRequestPrefix)) log.Event(kProbeEvent);
    // The guard holds until the reply is written: a host with the same
    // request waits for it, and then replies by this one's outcome.
    Dispatched dispatched = DispatchRequest(std::move(cut.request), desktop, log);
    WriteMessageFrame(out, ReplyMessage(dispatched.outcome));
    dispatched.guard.Release();
    log.Step("reply");
    log.Event("reply", "handover=" + std::string(HandOverWord(dispatched.outcome)) + " " + log.StepTimes());
    return 0;
  } catch (const AppError& e) {
    return fail(e.kind(), e.what());
  } catch (const std::bad_alloc&) {
    return fail("EOutOfMemory", "Out of memory");
  } catch (const std::exception& e) {
    return fail("Exception", e.what());
  }
}

}  // namespace qav
