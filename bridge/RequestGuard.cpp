#include "bridge/RequestGuard.h"

#include <algorithm>
#include <utility>

#include "platform/Md5.h"
#include "platform/Text.h"
#include "rules/bridge/RequestRules.h"
#include "rules/text/Hex.h"

namespace qav {
namespace {

// The last value of HandOver: what the section may hold above 0.
constexpr LONG kLargestOutcome = static_cast<LONG>(HandOver::Unknown) + 1;

}  // namespace

std::wstring RequestDigest(std::string_view requestText) {
  Md5Hash hash;
  // With a single-byte ANSI code page every byte is one character, and the
  // characters below 128 are the bytes below 128: the bytes of 128 or more
  // become question marks without the text being converted at all, block by
  // block as the digest takes them (a request of megabytes is not copied).
  CPINFO codePage{};
  if (::GetCPInfo(CP_ACP, &codePage) && codePage.MaxCharSize == 1) {
    constexpr size_t kBlock = 64 * 1024;
    char block[kBlock];
    for (size_t at = 0; at < requestText.size(); at += kBlock) {
      const size_t n = std::min(kBlock, requestText.size() - at);
      for (size_t i = 0; i < n; ++i) {
        const char c = requestText[at + i];
        block[i] = static_cast<unsigned char>(c) >= 128 ? '?' : c;
      }
      hash.Add(std::string_view(block, n));
    }
  } else {
    hash.Add(DigestBytes(AnsiToWide(requestText)));
  }
  const auto digest = hash.Finish();
  return HexDigits<wchar_t>(digest.data(), digest.size());
}

RequestGuard::RequestGuard(const std::wstring& digest, bool own)
    // One page, zeroed when made; every host with the request holds it open,
    // from before it looks for the mutex until after it has let go of it.
    : outcome_(std::wstring(kOutcomePrefix) + digest, SharedValue::Access::CreateOrOpen) {
  ::SetLastError(ERROR_SUCCESS);
  mutex_.reset(::CreateMutexW(nullptr, own ? TRUE : FALSE, (std::wstring(kMutexPrefix) + digest).c_str()));
  // Read before any other call can change it.
  const DWORD error = ::GetLastError();
  if (!mutex_) {
    error_ = error;
    return;
  }
  first_ = error != ERROR_ALREADY_EXISTS;
  owned_ = first_ && own;
}

RequestGuard::RequestGuard(RequestGuard&& o) noexcept
    : outcome_(std::move(o.outcome_)),
      mutex_(std::move(o.mutex_)),
      first_(o.first_),
      owned_(std::exchange(o.owned_, false)),
      error_(o.error_) {}

RequestGuard& RequestGuard::operator=(RequestGuard&& o) noexcept {
  if (this != &o) {
    Close();
    outcome_ = std::move(o.outcome_);
    mutex_ = std::move(o.mutex_);
    first_ = o.first_;
    owned_ = std::exchange(o.owned_, false);
    error_ = o.error_;
  }
  return *this;
}

RequestGuard::~RequestGuard() { Close(); }

// The mutex goes first, the section after it (see the header).
void RequestGuard::Close() {
  Release();
  mutex_.reset();
  outcome_ = SharedValue();
}

void RequestGuard::Publish(HandOver outcome) { outcome_.Write(static_cast<LONG>(outcome) + 1); }

std::optional<HandOver> RequestGuard::WaitForFirst() {
  if (!mutex_) return std::nullopt;
  const DWORD wait = ::WaitForSingleObject(mutex_.get(), INFINITE);
  if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) return std::nullopt;
  owned_ = true;
  const LONG value = outcome_.Read();
  if (value <= 0 || value > kLargestOutcome) return std::nullopt;
  return static_cast<HandOver>(value - 1);
}

void RequestGuard::Release() {
  if (owned_ && mutex_) ::ReleaseMutex(mutex_.get());
  owned_ = false;
}

}  // namespace qav
