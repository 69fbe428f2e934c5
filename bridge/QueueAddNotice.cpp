/*
 * Links the host and the program it starts through a named shared value and a named manual-reset
 * event, both named by the request id. The host's Make creates them, the program's Find opens
 * them, Tell stores the exit code and sets the event, and Told reads the code back.
 */
#include "bridge/QueueAddNotice.h"

namespace qav {
namespace {

// The codes a notice carries: the queue-add program's own, all small.
constexpr uint32_t kLargestCode = 0x7FFFFFFE;

}  // namespace

QueueAddNotice QueueAddNotice::Make(const std::wstring& requestId) {
  QueueAddNotice notice;
  notice.outcome_ = SharedValue(kQueueAddOutcomePrefix + requestId, SharedValue::Access::CreateNew);
  if (!notice.outcome_.Valid()) return {};
  ::SetLastError(ERROR_SUCCESS);
  notice.decided_.reset(::CreateEventW(nullptr, TRUE, FALSE, (kQueueAddDecidedPrefix + requestId).c_str()));
  // Last-error was cleared before the call, so ERROR_ALREADY_EXISTS means someone else already
  // holds the event's name, and no notice is made.
  if (!notice.decided_ || ::GetLastError() == ERROR_ALREADY_EXISTS) return {};
  return notice;
}

QueueAddNotice QueueAddNotice::Find(const std::wstring& requestId) {
  QueueAddNotice notice;
  notice.outcome_ = SharedValue(kQueueAddOutcomePrefix + requestId, SharedValue::Access::OpenExisting);
  if (!notice.outcome_.Valid()) return {};
  notice.decided_.reset(::OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, (kQueueAddDecidedPrefix + requestId).c_str()));
  if (!notice.decided_) return {};
  return notice;
}

void QueueAddNotice::Tell(uint32_t exitCode) {
  if (!Valid() || exitCode > kLargestCode) return;
  // Exit code 5 is stored as 6. The exchange succeeds only while the value is 0, so a later Tell
  // changes nothing.
  if (outcome_.CompareExchange(static_cast<LONG>(exitCode) + 1, 0) == 0) ::SetEvent(decided_.get());
}

std::optional<uint32_t> QueueAddNotice::Told() const {
  const LONG value = outcome_.Read();
  if (value <= 0) return std::nullopt;
  return static_cast<uint32_t>(value - 1);
}

}  // namespace qav
