/*
 * Maps hand-over outcomes to the words the host replies, and reads the queue-add program's exit
 * code back into an outcome. QueueAddOutcome tries WentOn first, then NeverReached, and any code
 * that neither claims counts as unknown.
 */
#include "rules/bridge/HandOverRules.h"

namespace qav {

std::string_view HandOverWord(HandOver outcome) {
  switch (outcome) {
    case HandOver::Started: return "started";
    case HandOver::Duplicate: return "duplicate";
    case HandOver::NotInstalled: return "not-installed";
    case HandOver::TooOld: return "too-old";
    case HandOver::NotStarted: return "not-started";
    case HandOver::NotDelivered: return "not-delivered";
    case HandOver::Unknown: return "unknown";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "unknown";
}

bool IsHandedOver(HandOver outcome) { return outcome == HandOver::Started || outcome == HandOver::Duplicate; }

HandOver AsSeenByDuplicate(HandOver first) { return IsHandedOver(first) ? HandOver::Duplicate : first; }

bool WentOn(QueueAddExit code) {
  return code == QueueAddExit::Delivered || code == QueueAddExit::StartedQueueManager ||
         code == QueueAddExit::StartedLinkExplorer;
}

bool NeverReached(QueueAddExit code) {
  switch (code) {
    case QueueAddExit::Failed:
    case QueueAddExit::NotConnected:
    case QueueAddExit::PipeBroken:
    case QueueAddExit::TooLong:
    case QueueAddExit::NotStarted:
    case QueueAddExit::NotRunning:
    case QueueAddExit::NotPosted:
      return true;
    default:
      return false;
  }
}

// For example, exit code 2 gives started, 14 gives not-delivered, and 11 or an unlisted 99 gives
// unknown; no code at all, meaning the program was still running, is unknown too.
HandOver QueueAddOutcome(std::optional<uint32_t> exitCode) {
  if (!exitCode) return HandOver::Unknown;
  const auto code = static_cast<QueueAddExit>(*exitCode);
  if (WentOn(code)) return HandOver::Started;
  return NeverReached(code) ? HandOver::NotDelivered : HandOver::Unknown;
}

}  // namespace qav
