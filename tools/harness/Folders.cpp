/*
 * Gives each test a uniquely named temporary folder that its destructor deletes recursively, lists
 * a folder's entries, sets or clears the uninstall key's InstallLocation in the 32-bit registry
 * view for a scope, and copies built programs out of BinDir, raising HarnessFailure where that
 * fails.
 */
#include "tools/harness/Harness.h"

// Temporary folders, the registry scope of an installation, copies of the
// built programs.
#include "bridge/Installation.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "platform/Text.h"

namespace qav::test {

TempDir::TempDir() {
  static LONG counter = 0;
  for (;;) {
    // The process id, a counter shared by every TempDir in the process and the tick count make the
    // name; when that folder already exists, creation fails and the loop tries the next counter.
    path_ = TempFolder() + L"qavtest-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
            std::to_wstring(::InterlockedIncrement(&counter)) + L"-" + std::to_wstring(::GetTickCount()) + L"\\";
    if (::CreateDirectoryW(path_.c_str(), nullptr)) break;
  }
}

TempDir::~TempDir() { RemoveTree(path_); }

std::vector<std::wstring> ListFiles(const std::wstring& folder, const std::wstring& pattern) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found;
  UniqueFindHandle h(::FindFirstFileW((folder + pattern).c_str(), &found));
  if (!h) return names;
  do {
    std::wstring n = found.cFileName;
    if (n != L"." && n != L"..") names.push_back(n);
  } while (::FindNextFileW(h.get(), &found));
  return names;
}

void RemoveTree(const std::wstring& path) {
  std::wstring folder = path;
  if (!folder.empty() && folder.back() != L'\\') folder += L'\\';
  for (const std::wstring& n : ListFiles(folder)) {
    std::wstring p = folder + n;
    // Subfolders are emptied first; files lose any read-only attribute, which would make
    // DeleteFileW fail, and the folder goes once it is empty.
    if (DirectoryExists(p)) RemoveTree(p);
    else {
      ::SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_NORMAL);
      ::DeleteFileW(p.c_str());
    }
  }
  ::RemoveDirectoryW(folder.c_str());
}

InstallLocationScope::InstallLocationScope(std::optional<std::wstring> value, DWORD type) {
  ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kUninstallKey, KEY_WOW64_32KEY, 0);
  // The key was deleted above, so a scope without a value leaves no InstallLocation, and one with
  // a value starts from a fresh key.
  if (!value) return;
  RegKey key = RegKey::Create(HKEY_LOCAL_MACHINE, kUninstallKey, KEY_ALL_ACCESS | KEY_WOW64_32KEY);
  if (!key.opened()) {
    HarnessFailure("cannot create the uninstall key");
    return;
  }
  // REG_DWORD stores the number 7 whatever the value holds.
  if (type == REG_DWORD) {
    DWORD v = 7;
    ::RegSetValueExW(key.get(), kInstallLocationValue, 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), sizeof v);
  } else {
    ::RegSetValueExW(key.get(), kInstallLocationValue, 0, type, reinterpret_cast<const BYTE*>(value->c_str()),
                     static_cast<DWORD>((value->size() + 1) * sizeof(wchar_t)));
  }
}

InstallLocationScope::~InstallLocationScope() {
  ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kUninstallKey, KEY_WOW64_32KEY, 0);
}

void CopyProgram(const std::wstring& builtName, const std::wstring& target) {
  if (!::CopyFileW((BinDir() + builtName).c_str(), target.c_str(), FALSE))
    HarnessFailure(std::string() + "cannot copy " + WideToUtf8(builtName) + " to " + WideToUtf8(target) + ": " + std::to_string(::GetLastError()));
}

}  // namespace qav::test
