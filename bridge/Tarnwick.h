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
// they handed it to can take it while they still stand.
inline constexpr unsigned long kHandOverPauseMs = 1000;
}  // namespace qav
