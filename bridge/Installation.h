#pragma once
// Where the host finds the Tarnwick installation, and the program files it
// starts there; how it tells one request from another. Shared with the
// set-up tool and the tests.
#include <string>
#include <string_view>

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

// The installation folder: InstallLocation in the 32-bit view, taken
// literally; empty when missing. A value of another type raises AppError.
std::wstring ReadInstallFolder();

// The request's digest, which names its duplicate guard: 32 upper-case
// hexadecimal digits of the MD5 of its text, every non-ASCII character read
// as a question mark.
std::wstring RequestDigest(std::string_view requestText);

}  // namespace qav
