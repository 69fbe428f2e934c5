#pragma once
// The user's Tarnwick settings key, shared by both programs.
namespace qav {
// HKEY_CURRENT_USER: the user-agent and title values, and the log switch.
inline constexpr wchar_t kTarnwickKey[] = L"SOFTWARE\\Felmora\\Tarnwick";
// The "ProductName" in the version resource of the bridge's programs
// (cmake/Version.rc.in): how the set-up tool knows a host program of ours.
inline constexpr wchar_t kBridgeProductName[] = L"Tarnwick browser bridge";
// Both programs pause this long after handing a request on (the host before
// its reply, the queue-add program before it closes), so that the program
// they handed it to can take it while they still stand. The queue-add
// program pauses only where it sent nothing: with a message it waits for the
// queue manager to read it instead (kMessageReadWaitMs).
inline constexpr unsigned long kHandOverPauseMs = 1000;
// How long the queue-add program waits for the queue manager's pipe.
inline constexpr unsigned long kPipeConnectWaitMs = 3000;
// How long, from writing its message, the queue-add program waits for the
// queue manager to read all of it. A queue manager that reads within this
// time is known to have the link ("started"); one that has not read it by
// then may still read it ("unknown": the user is asked). Longer than the
// 10 s a busy queue manager may take to read, with room to spare.
inline constexpr unsigned long kMessageReadWaitMs = 15000;
// The host's allowance for the queue-add program to start and read its
// request before it looks for the queue manager, and, after the program's
// own deadlines, for it to say what it decided.
inline constexpr unsigned long kQueueAddStartMs = 2000;
inline constexpr unsigned long kQueueAddDecisionMarginMs = 2000;
// How long after starting the queue-add program the host waits for its
// outcome, its own pause included: the program's start, its connect wait,
// its wait for the message to be read, and a margin. The program says its
// outcome as soon as it is decided (QueueAddNotice), so the host replies
// then; a program that has said nothing by the bound may still be
// delivering: "unknown".
inline constexpr unsigned long kQueueAddOutcomeBoundMs =
    kQueueAddStartMs + kPipeConnectWaitMs + kMessageReadWaitMs + kQueueAddDecisionMarginMs;
static_assert(kMessageReadWaitMs >= 12000, "a queue manager that reads 12 s late still counts as reading");
}  // namespace qav
