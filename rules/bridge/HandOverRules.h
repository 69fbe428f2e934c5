#pragma once
// What became of a request, as the host replies it and as the queue-add
// program's exit code says it. Free of system calls.
#include <cstdint>
#include <optional>
#include <string_view>

namespace qav {

// What became of a dispatched request, as the reply's "handover" member says
// it. Handed over: a program took it ("started"), or the host handling the
// same request handed it over ("duplicate"). Not handed over, for certain:
// Tarnwick (or the program the request names) is not installed, is older
// than version 3, the program could not be started, or the link provably
// never reached the queue manager ("not-delivered"). Nobody can know
// ("unknown"): the link may have reached the queue manager (written to its
// pipe and not read in time, or the queue-add program still running at the
// host's bound), the host handling the same request ended without an
// outcome, or the request's guard could not be made.
enum class HandOver { Started, Duplicate, NotInstalled, TooOld, NotStarted, NotDelivered, Unknown };
std::string_view HandOverWord(HandOver outcome);
bool IsHandedOver(HandOver outcome);

// What a second host with the same request replies, given what became of
// it in the first host: "duplicate" where the first handed it over, the
// first host's own word otherwise.
HandOver AsSeenByDuplicate(HandOver first);

// The queue-add program's exit code: whether the request went on, and how,
// whether it provably did not, or whether that cannot be known. 0 is what
// every queue-add program of Tarnwick's own ends with, so a program that does
// not say more counts as delivered.
enum class QueueAddExit : uint32_t {
  Delivered = 0,            // the queue manager read the whole message (or took START/STOP)
  Failed = 1,               // an error stopped the program before it wrote anything to the pipe; it was shown
  StartedQueueManager = 2,  // the queue manager was started with the request on its command line
  StartedLinkExplorer = 3,  // the link explorer was started with the URL
  NotConnected = 10,        // the queue manager's pipe could not be connected within the wait
  NotRead = 11,             // written, and not read within the wait: the queue manager may still read it
  PipeBroken = 12,          // the pipe broke (the queue manager's end closed) before it read the message
  TooLong = 13,             // too long for the pipe, or for any command line
  NotStarted = 14,          // the queue manager or the link explorer could not be started
  NotRunning = 15,          // a batch, and the queue manager is not running (it is never started for one)
  NotPosted = 16,           // the queue manager's window took no START or STOP
};
// Whether the request went on: delivered, or a program started with it.
bool WentOn(QueueAddExit code);
// Whether the link provably never reached the queue manager: nothing of it
// was written, or the pipe broke before the queue manager read it.
bool NeverReached(QueueAddExit code);

// The host's outcome for a request it handed to the queue-add program, by
// the code the program gave (as soon as it was decided, or as it ended):
// started where it went on, not-delivered where it provably never reached
// the queue manager, unknown for every other code (11, a crash) and for none
// (the program was still running at the host's bound).
HandOver QueueAddOutcome(std::optional<uint32_t> exitCode);

}  // namespace qav
