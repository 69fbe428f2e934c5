/*
 * Starts a pipe server for a test and answers what tests check of it. The constructor picks a pipe
 * name, launches pipeserver.exe with its own log folder, and blocks until the server writes a
 * "ready" file there. Stop, also run by the destructor, kills it. WaitUntilListening polls the
 * pipe, and MessageBytes reads back the messages the server logged. The free helpers build byte
 * patterns, digests, timestamps and counts of this process's handles and threads.
 */
#include "tools/harness/Harness.h"

// The stand-in pipe server run for a test, and what tests check of it.
#include <tlhelp32.h>

#include "platform/Files.h"
#include "platform/Md5.h"
#include "rules/text/Hex.h"

namespace qav::test {
namespace {
constexpr DWORD kKillWaitMs = 5000;  // a stopped server's end
}  // namespace

PipeServerProcess::PipeServerProcess(const std::wstring& extraArgs, const std::wstring& pipeName) {
  static LONG counter = 0;
  // With no name given, process 1234 building its second server gets "qavtest-1234-2"; the
  // interlocked counter keeps names distinct across threads.
  pipe_ = pipeName.empty() ? L"qavtest-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                 std::to_wstring(::InterlockedIncrement(&counter))
                           : pipeName;
  // Under the usual Windows argument rules, a backslash before a closing quote escapes it and
  // would join the next arguments into this one.
  std::wstring logDir = dir_.path().substr(0, dir_.path().size() - 1);  // no backslash before the quote
  process_ = StartProgram(L"\"" + BinDir() + L"pipeserver.exe\" --log \"" + logDir + L"\" --pipe " + pipe_ + L" " +
                              extraArgs, RunOptions{});
  const DWORD start = ::GetTickCount();
  while (!FileExists(dir_ / L"ready")) {
    // Unsigned subtraction keeps the elapsed time right across a tick-count wrap; after 10 s the
    // test fails.
    if (::GetTickCount() - start > 10000) HarnessFailure("the pipe server did not start");
    ::Sleep(10);
  }
}

PipeServerProcess::~PipeServerProcess() { Stop(); }

void PipeServerProcess::Stop() {
  if (process_ && process_->process) {
    ::TerminateProcess(process_->process.get(), 0);
    ::WaitForSingleObject(process_->process.get(), kKillWaitMs);
  }
}

bool PipeServerProcess::WaitUntilListening(DWORD timeoutMs) const {
  const std::wstring path = L"\\\\.\\pipe\\" + pipe_;
  const DWORD start = ::GetTickCount();
  // Each attempt waits up to 100 ms, so a false result can come about 110 ms after timeoutMs.
  while (!::WaitNamedPipeW(path.c_str(), 100)) {
    if (::GetTickCount() - start > timeoutMs) return false;
    ::Sleep(10);
  }
  return true;
}

std::optional<std::string> PipeServerProcess::MessageBytes(long connection, long index) const {
  // Connection 2, index 0 reads "msg-2-0.bin"; an unlogged message gives no value.
  return ReadFileBytes(log(L"msg-" + std::to_wstring(connection) + L"-" + std::to_wstring(index) + L".bin"));
}

std::string ServerPattern(size_t n) {
  std::string s(n, '\0');
  // Gives 3, 10, 17, …; since 7 is odd, the pattern repeats only every 256 bytes.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 3) & 0xFF);
  return s;
}

std::string Md5Hex(std::string_view bytes) {
  auto d = Md5(bytes);
  return HexDigits(d.data(), d.size(), /*lower=*/true);
}

unsigned long long PreciseNow() {
  FILETIME now;
  ::GetSystemTimePreciseAsFileTime(&now);
  // Counts 100-nanosecond intervals since 1601 (UTC).
  return (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

DWORD ProcessHandleCount() {
  DWORD n = 0;
  ::GetProcessHandleCount(::GetCurrentProcess(), &n);
  return n;
}

DWORD ProcessThreadCount() {
  // The snapshot holds every thread on the system, so the loop keeps only this process's threads.
  UniqueHandle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  THREADENTRY32 te{};
  te.dwSize = sizeof te;
  DWORD n = 0;
  for (BOOL ok = ::Thread32First(snap.get(), &te); ok; ok = ::Thread32Next(snap.get(), &te))
    if (te.th32OwnerProcessID == ::GetCurrentProcessId()) ++n;
  return n;
}

}  // namespace qav::test
