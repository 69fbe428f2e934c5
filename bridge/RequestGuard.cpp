#include "bridge/RequestGuard.h"

#include <utility>

namespace qav {
namespace {

// The last value of HandOver: what the section may hold above 0.
constexpr LONG kLargestOutcome = static_cast<LONG>(HandOver::Unknown) + 1;

}  // namespace

RequestGuard::RequestGuard(const std::wstring& digest, bool own) {
  mutex_.reset(::CreateMutexW(nullptr, own ? TRUE : FALSE, (std::wstring(kMutexPrefix) + digest).c_str()));
  // Read before any other call can change it.
  const DWORD error = ::GetLastError();
  if (!mutex_) {
    error_ = error;
    return;
  }
  first_ = error != ERROR_ALREADY_EXISTS;
  owned_ = first_ && own;
  // One page, zeroed when made; every host with the request holds it open.
  section_.reset(::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(LONG),
                                      (std::wstring(kOutcomePrefix) + digest).c_str()));
  if (section_) outcome_ = static_cast<volatile LONG*>(::MapViewOfFile(section_.get(), FILE_MAP_WRITE, 0, 0, sizeof(LONG)));
}

RequestGuard::RequestGuard(RequestGuard&& o) noexcept
    : mutex_(std::move(o.mutex_)),
      section_(std::move(o.section_)),
      outcome_(std::exchange(o.outcome_, nullptr)),
      first_(o.first_),
      owned_(std::exchange(o.owned_, false)),
      error_(o.error_) {}

RequestGuard& RequestGuard::operator=(RequestGuard&& o) noexcept {
  if (this != &o) {
    Close();
    mutex_ = std::move(o.mutex_);
    section_ = std::move(o.section_);
    outcome_ = std::exchange(o.outcome_, nullptr);
    first_ = o.first_;
    owned_ = std::exchange(o.owned_, false);
    error_ = o.error_;
  }
  return *this;
}

RequestGuard::~RequestGuard() { Close(); }

void RequestGuard::Close() {
  Release();
  if (outcome_) ::UnmapViewOfFile(const_cast<LONG*>(outcome_));
  outcome_ = nullptr;
  section_.reset();
  mutex_.reset();
}

void RequestGuard::Publish(HandOver outcome) {
  if (outcome_) ::InterlockedExchange(outcome_, static_cast<LONG>(outcome) + 1);
}

std::optional<HandOver> RequestGuard::WaitForFirst() {
  if (!mutex_) return std::nullopt;
  const DWORD wait = ::WaitForSingleObject(mutex_.get(), INFINITE);
  if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) return std::nullopt;
  owned_ = true;
  if (!outcome_) return std::nullopt;
  const LONG value = ::InterlockedCompareExchange(outcome_, 0, 0);
  if (value <= 0 || value > kLargestOutcome) return std::nullopt;
  return static_cast<HandOver>(value - 1);
}

void RequestGuard::Release() {
  if (owned_ && mutex_) ::ReleaseMutex(mutex_.get());
  owned_ = false;
}

}  // namespace qav
