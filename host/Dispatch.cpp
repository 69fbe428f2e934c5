#include "host/Dispatch.h"

#include <windows.h>
#include <bcrypt.h>

#include "host/RequestRules.h"
#include "platform/AppError.h"
#include "platform/FileVersion.h"
#include "platform/Files.h"
#include "platform/Md5.h"
#include "platform/Registry.h"
#include "platform/Text.h"

namespace qav {
namespace {

constexpr DWORD kPauseMs = 1000;
constexpr ULONGLONG kStaleAfter100ns = 24ull * 60 * 60 * 10'000'000;  // one day

std::wstring ReadInstallFolder() {
  RegKey key(HKEY_LOCAL_MACHINE, kUninstallKey, KEY_READ | KEY_WOW64_32KEY);
  return key.ReadString(kInstallLocationValue).value_or(std::wstring());
}

[[noreturn]] void RaiseInOutError(DWORD code) {
  throw AppError("EInOutError", "I/O error " + std::to_string(code) + ": " + WideToUtf8(SystemErrorText(code)));
}

ULONGLONG FileTimeValue(const FILETIME& t) {
  return (static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// Parameter files are read (and deleted) by the queue-add program, but the
// main program and the link explorer leave theirs: old ones are removed here.
void RemoveStaleParameterFiles(const std::wstring& folder) {
  FILETIME nowFt;
  ::GetSystemTimeAsFileTime(&nowFt);
  const ULONGLONG now = FileTimeValue(nowFt);
  WIN32_FIND_DATAW found;
  HANDLE search = ::FindFirstFileW((folder + kParamFilePrefix + L"*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    ULONGLONG written = FileTimeValue(found.ftLastWriteTime);
    if (written < now && now - written > kStaleAfter100ns) ::DeleteFileW((folder + found.cFileName).c_str());
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
}

std::wstring RandomHex(size_t bytes) {
  unsigned char buffer[16] = {};
  if (::BCryptGenRandom(nullptr, buffer, static_cast<ULONG>(bytes), BCRYPT_USE_SYSTEM_PREFERRED_RNG) < 0) {
    LARGE_INTEGER t;
    ::QueryPerformanceCounter(&t);
    for (size_t i = 0; i < bytes; ++i) buffer[i] = static_cast<unsigned char>((t.QuadPart >> (i * 4)) ^ (::GetCurrentProcessId() >> i));
  }
  return HexUpper(buffer, bytes);
}

}  // namespace

std::wstring RequestDigest(const std::string& requestText) {
  auto digest = Md5(DigestBytes(AnsiToWide(requestText)));
  return HexUpper(digest.data(), digest.size());
}

std::wstring WriteParameterFile(const std::string& contents) {
  const std::wstring folder = TempFolder();
  RemoveStaleParameterFiles(folder);
  for (int attempt = 0;; ++attempt) {
    std::wstring path = folder + kParamFilePrefix + L"-" + RandomHex(8) + L".$$$";
    if (path.size() > MAX_PATH - 1) RaiseInOutError(ERROR_FILENAME_EXCED_RANGE);
    // Created exclusively: a request never shares its file with another.
    UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
      DWORD code = ::GetLastError();
      if ((code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) && attempt < 16) continue;
      RaiseInOutError(code);
    }
    if (!WriteAll(file.get(), contents)) {
      DWORD code = ::GetLastError();
      file.reset();
      ::DeleteFileW(path.c_str());
      RaiseInOutError(code ? code : ERROR_WRITE_FAULT);
    }
    return path;
  }
}

bool LaunchCompanion(const std::wstring& programPath, const std::wstring& argument) {
  std::wstring commandLine = CompanionCommandLine(programPath, argument);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_SHOWNORMAL;
  const DWORD flags = CREATE_NEW_PROCESS_GROUP | NORMAL_PRIORITY_CLASS;
  PROCESS_INFORMATION pi{};
  BOOL ok = ::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE,
                             flags | CREATE_BREAKAWAY_FROM_JOB, nullptr, nullptr, &si, &pi);
  // A job that forbids breaking away refuses the flag: start the program
  // inside the job rather than lose the request.
  if (!ok && ::GetLastError() == ERROR_ACCESS_DENIED)
    ok = ::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si, &pi);
  if (!ok) return false;
  ::CloseHandle(pi.hProcess);
  ::CloseHandle(pi.hThread);
  return true;
}

UniqueHandle DispatchRequest(const std::string& requestText, Desktop& desktop) {
  // 1. Duplicate guard.
  std::wstring mutexName = std::wstring(kMutexPrefix) + RequestDigest(requestText);
  UniqueHandle guard(::CreateMutexW(nullptr, FALSE, mutexName.c_str()));
  if (!guard || ::GetLastError() == ERROR_ALREADY_EXISTS) return UniqueHandle();

  // 2-4. Installation folder, program, parameter file.
  const std::wstring installFolder = ReadInstallFolder();
  ProgramSelection selection = SelectProgram(requestText);
  const std::string fileContents = ExpandLineBreaks(selection.request);
  const std::wstring paramFile = WriteParameterFile(fileContents);

  // 5. Presence.
  const std::wstring programPath = installFolder + selection.programFile;
  if (!FileExists(programPath)) {
    if (desktop.ShowMessage(L"Warning", kNotInstalledText, MessageIcon::Warning, MessageButtons::YesNo) ==
        MessageAnswer::Yes)
      desktop.ShellOpen(kDownloadPage);
    ::Sleep(kPauseMs);
    return guard;
  }

  // 6. Version gate on the main program. A main program that is missing or
  // carries no readable version counts as too old.
  if (FileMajorVersion(installFolder + kMainProgram).value_or(0) < 3) {
    desktop.ShowMessage(L"Warning", kUpgradeText, MessageIcon::Warning, MessageButtons::Ok);
    ::Sleep(kPauseMs);
    return guard;
  }

  // 7. Argument: the file's path, or for a link explorer older than 3 the URL line.
  std::wstring argument = paramFile;
  if (selection.programFile == kLinkExplorerProgram &&
      FileMajorVersion(installFolder + kLinkExplorerProgram).value_or(0) < 3) {
    std::vector<std::string> lines = SplitLines(std::string_view(fileContents));
    if (lines.size() >= 2) argument = PercentEncodeQuotes(AnsiToWide(lines[1]));
  }

  // 8-9.
  LaunchCompanion(programPath, argument);
  ::Sleep(kPauseMs);
  return guard;
}

}  // namespace qav
