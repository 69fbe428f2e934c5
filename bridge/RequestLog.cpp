#include "bridge/RequestLog.h"

#include <windows.h>
#include <ntsecapi.h>

#include "platform/Files.h"
#include "rules/bridge/LogRules.h"
#include "bridge/Tarnwick.h"
#include "platform/Text.h"
#include "rules/text/Hex.h"

namespace qav {
namespace {

constexpr size_t kIdBytes = 8;
// Appending is not one indivisible step for every file system (nor under
// Wine), and rotation renames the file: one program at a time does either.
// A program that cannot have the lock soon drops that line rather than wait.
constexpr wchar_t kLogMutex[] = L"Local\\TarnwickBridgeLog";
constexpr DWORD kLogWaitMs = 20;

std::string UtcNow() {
  SYSTEMTIME t;
  ::GetSystemTime(&t);
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                t.wSecond, t.wMilliseconds);
  return text;
}

bool LogSwitchedOff() {
  DWORD value = 1, size = sizeof value;
  return ::RegGetValueW(HKEY_CURRENT_USER, kTarnwickKey, kLogSwitchValue, RRF_RT_REG_DWORD, nullptr, &value, &size) ==
             ERROR_SUCCESS &&
         value == 0;
}

UniqueHandle OpenForAppending(const std::wstring& path) {
  // Others may append, read, and rename it (rotation) while it is open.
  return UniqueHandle(::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

}  // namespace

std::string LoggableUrl(std::wstring_view url) {
  return LoggableUrl(WideToUtf8(url.substr(0, kLongestLoggedUrl)));
}

std::wstring NewRequestId() {
  unsigned char bytes[kIdBytes] = {};
  // The system's random source through advapi32, which every program of the
  // bridge loads anyway. The queue-add program would load bcrypt for this
  // alone, and bcrypt brings its cryptographic libraries along at start.
  if (!::RtlGenRandom(bytes, kIdBytes)) {
    LARGE_INTEGER t;
    ::QueryPerformanceCounter(&t);
    for (size_t i = 0; i < kIdBytes; ++i)
      bytes[i] = static_cast<unsigned char>((t.QuadPart >> (i * 4)) ^ (::GetCurrentProcessId() >> i));
  }
  return HexDigits<wchar_t>(bytes, kIdBytes);
}

std::wstring LogFolder() {
  const std::wstring local = GetEnvironment(L"LOCALAPPDATA");
  if (local.empty()) return {};
  return local + (local.back() == L'\\' ? L"" : L"\\") + L"Tarnwick\\";
}

namespace {

long long Ticks() {
  LARGE_INTEGER now;
  ::QueryPerformanceCounter(&now);
  return now.QuadPart;
}

}  // namespace

RequestLog::RequestLog(std::string program, std::wstring requestId)
    : program_(std::move(program)), requestId_(std::move(requestId)), stepStart_(Ticks()) {}

void RequestLog::Step(std::string_view name) {
  LARGE_INTEGER frequency;
  ::QueryPerformanceFrequency(&frequency);
  const long long now = Ticks();
  steps_.push_back({name, static_cast<double>(now - stepStart_) * 1000.0 / static_cast<double>(frequency.QuadPart)});
  stepStart_ = now;
}

std::string RequestLog::StepTimes() const { return FormatStepTimes(steps_); }

bool RequestLog::Open() {
  state_ = State::Off;
  if (LogSwitchedOff()) return false;
  folder_ = LogFolder();
  if (folder_.empty()) return false;
  ForceDirectories(folder_);
  file_ = OpenForAppending(folder_ + kLogFileName);
  lock_.reset(::CreateMutexW(nullptr, FALSE, kLogMutex));
  if (!file_ || !lock_) return false;
  state_ = State::Open;
  return true;
}

namespace {

unsigned long long SizeOf(HANDLE file) {
  LARGE_INTEGER size{};
  return ::GetFileSizeEx(file, &size) ? static_cast<unsigned long long>(size.QuadPart) : 0;
}

}  // namespace

// Under the lock: past the bound, the file becomes bridge.1.log and a new one
// starts. A run tries that once: when the rename cannot be done (the old
// log's name taken by a folder, a file held open), the log grows on to its
// hard bound and stops there, and the next run tries again.
bool RequestLog::RotateIfFull(size_t lineBytes) {
  if (SizeOf(file_.get()) <= kLogBound) return true;
  if (!rotationTried_) {
    rotationTried_ = true;
    // Another program may have rotated already: look at the file by its name.
    const std::wstring path = folder_ + kLogFileName;
    WIN32_FILE_ATTRIBUTE_DATA now{};
    if (::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &now) &&
        ((static_cast<unsigned long long>(now.nFileSizeHigh) << 32) | now.nFileSizeLow) > kLogBound)
      ::MoveFileExW(path.c_str(), (folder_ + kOldLogFileName).c_str(), MOVEFILE_REPLACE_EXISTING);
    file_ = OpenForAppending(path);
    if (!file_) {
      state_ = State::Off;
      return false;
    }
  }
  return SizeOf(file_.get()) + lineBytes <= kLogHardBound;
}

void RequestLog::Event(std::string_view event, std::string_view detail) {
  if (state_ == State::Unopened && !Open()) return;
  if (state_ != State::Open) return;
  const std::string line =
      FormatLogLine(UtcNow(), program_, ::GetCurrentProcessId(), WideToUtf8(requestId_), event, detail);
  const DWORD got = ::WaitForSingleObject(lock_.get(), kLogWaitMs);
  if (got != WAIT_OBJECT_0 && got != WAIT_ABANDONED) return;
  ScopeExit unlock([this] { ::ReleaseMutex(lock_.get()); });
  if (!RotateIfFull(line.size()) || state_ != State::Open) return;
  // One write a line, at the end of the file.
  DWORD written = 0;
  if (!::WriteFile(file_.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr) || written != line.size())
    state_ = State::Off;
}

}  // namespace qav
