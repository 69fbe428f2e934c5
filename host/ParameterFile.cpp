/*
 * Writes each request's text into a new file of its own in the temporary folder and deletes it
 * again unless it was handed over. The constructor first removes prefixed files older than a day.
 * It then tries names built from the id, drawing a new random id whenever a name is taken. Any
 * other failure raises EInOutError.
 */
#include "host/ParameterFile.h"

#include <windows.h>

#include "rules/bridge/RequestRules.h"
#include "platform/SystemError.h"
#include "platform/Files.h"
#include "platform/Handle.h"
#include "bridge/RequestLog.h"
#include "platform/Text.h"

namespace qav {
namespace {

// FILETIME counts 100 ns units: 10,000,000 per second times 86,400 seconds gives 864,000,000,000,
// one day.
constexpr ULONGLONG kStaleAfter100ns = 24ull * 60 * 60 * 10'000'000;  // one day
constexpr int kNameAttempts = 16;

[[noreturn]] void RaiseInOutError(DWORD code) {
  throw AppError("EInOutError", "I/O error " + std::to_string(code) + ": " + WideToUtf8(SystemErrorText(code)));
}

ULONGLONG FileTimeValue(const FILETIME& t) {
  return (static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// The main program and the link explorer leave the files they are given:
// old ones are removed here.
void RemoveStaleParameterFiles(const std::wstring& folder) {
  FILETIME nowFt;
  ::GetSystemTimeAsFileTime(&nowFt);
  const ULONGLONG now = FileTimeValue(nowFt);
  WIN32_FIND_DATAW found;
  UniqueFindHandle search(::FindFirstFileW((folder + kParameterFileNamePrefix + L"*").c_str(), &found));
  if (!search) return;
  do {
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    ULONGLONG written = FileTimeValue(found.ftLastWriteTime);
    // A file stamped later than now is kept, and testing written < now first keeps the unsigned
    // subtraction from wrapping.
    if (written < now && now - written > kStaleAfter100ns) ::DeleteFileW((folder + found.cFileName).c_str());
  } while (::FindNextFileW(search.get(), &found));
}

}  // namespace

ParameterFile::ParameterFile(const std::string& contents, const std::wstring& id) : id_(id) {
  const std::wstring folder = TempFolder();
  RemoveStaleParameterFiles(folder);
  for (int attempt = 0;; ++attempt) {
    if (attempt > 0) id_ = NewRequestId();
    std::wstring path = folder + kParameterFileNamePrefix + L"-" + id_ + L".$$$";
    // A path of MAX_PATH characters or more leaves no room for the terminating NUL, so it is
    // refused before any file is made.
    if (path.size() > MAX_PATH - 1) RaiseInOutError(ERROR_FILENAME_EXCED_RANGE);
    // Created exclusively: a request never shares its file with another.
    UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
      DWORD code = ::GetLastError();
      // Attempt 0 uses the caller's id. A clash on attempts 0 to 15 retries, so at most 17 names
      // are tried before the error is raised.
      if ((code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) && attempt < kNameAttempts) continue;
      RaiseInOutError(code);
    }
    if (!WriteAll(file.get(), contents)) {
      DWORD code = ::GetLastError();
      // The handle is closed before deleting because it was opened without delete sharing. A zero
      // code becomes a write fault, so the error always carries a code.
      file.reset();
      ::DeleteFileW(path.c_str());
      RaiseInOutError(code ? code : ERROR_WRITE_FAULT);
    }
    path_ = std::move(path);
    return;
  }
}

ParameterFile::~ParameterFile() {
  if (!handedOver_) ::DeleteFileW(path_.c_str());
}

}  // namespace qav
