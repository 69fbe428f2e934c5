#pragma once
// The user's Tarnwick settings key, shared by both programs.
namespace qav {
// HKEY_CURRENT_USER: the user-agent and title values, and the log switch.
inline constexpr wchar_t kTarnwickKey[] = L"SOFTWARE\\Felmora\\Tarnwick";
}  // namespace qav
