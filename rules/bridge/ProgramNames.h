#pragma once
// Where the host finds the Tarnwick installation, the program files it
// starts there, and the versions it asks of them. Shared with the set-up
// tool and the tests; free of system calls.

namespace qav {

// HKEY_LOCAL_MACHINE, 32-bit view; "InstallLocation" is the installation
// folder, used as a plain prefix of the program paths (it ends with "\").
inline constexpr wchar_t kUninstallKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tarnwick_is1";
inline constexpr wchar_t kInstallLocationValue[] = L"InstallLocation";

inline constexpr wchar_t kMainProgram[] = L"qav.exe";
inline constexpr wchar_t kQueueAddProgram[] = L"qavqueueaddurl.exe";
inline constexpr wchar_t kLinkExplorerProgram[] = L"qavlinkexplorer.exe";

// The lowest major version of the main program that the host hands requests
// to, and of the link explorer that reads parameter files.
inline constexpr unsigned kLowestMainVersion = 3;
inline constexpr unsigned kLowestFileReadingLinkExplorer = 3;

}  // namespace qav
