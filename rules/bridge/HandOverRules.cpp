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
  return "unknown";
}

bool IsHandedOver(HandOver outcome) { return outcome == HandOver::Started || outcome == HandOver::Duplicate; }

HandOver AsSeenByDuplicate(HandOver first) { return IsHandedOver(first) ? HandOver::Duplicate : first; }

bool WentOn(QueueAddExit code) {
  return code == QueueAddExit::Delivered || code == QueueAddExit::StartedQueueManager ||
         code == QueueAddExit::StartedLinkExplorer;
}

HandOver QueueAddOutcome(std::optional<uint32_t> exitCode) {
  if (!exitCode) return HandOver::Started;
  return WentOn(static_cast<QueueAddExit>(*exitCode)) ? HandOver::Started : HandOver::NotDelivered;
}

}  // namespace qav
