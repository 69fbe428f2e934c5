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
// program's pause ends early once the queue manager has read its whole
// message: nothing is left to take.
inline constexpr unsigned long kHandOverPauseMs = 1000;
// How long the queue-add program waits for the queue manager's pipe, and
// then (after its pause) for the queue manager to go on reading its message.
inline constexpr unsigned long kPipeConnectWaitMs = 3000;
// How long after starting the queue-add program the host waits for its
// outcome, its own pause included: the program's connect wait, its pause,
// its wait for the message to be read, and 2000 ms for it to start. A
// program still running then is still delivering: it counts as started.
inline constexpr unsigned long kQueueAddOutcomeBoundMs = kPipeConnectWaitMs + kHandOverPauseMs + kPipeConnectWaitMs + 2000;
static_assert(kQueueAddOutcomeBoundMs <= 10000);
}  // namespace qav
