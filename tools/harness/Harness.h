#pragma once
// Helpers for tests and the demo that start the real built programs under
// Wine, each in a temporary folder of its own. A helper that cannot do its
// job raises std::runtime_error (HarnessFailure).
#include <windows.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Handle.h"

namespace qav::test {

[[noreturn]] void HarnessFailure(const std::string& message);

// The folder the built programs (and this test) lie in.
std::wstring BinDir();

// A fresh folder under the system temporary folder, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::wstring& path() const { return path_; }  // ends with a backslash
  std::wstring operator/(const std::wstring& name) const { return path_ + name; }

 private:
  std::wstring path_;
};

void RemoveTree(const std::wstring& path);
std::vector<std::wstring> ListFiles(const std::wstring& folder, const std::wstring& pattern = L"*");

struct RunResult {
  DWORD exitCode = 0;
  std::string output;  // standard output bytes
  bool timedOut = false;
  std::chrono::milliseconds elapsed{0};
  size_t peakWorkingSet = 0;  // bytes, with RunOptions::sampleMemory
};

struct RunOptions {
  std::string input;                         // standard input bytes, then closed
  std::map<std::wstring, std::wstring> env;  // added to (or replacing) this process's variables
  std::wstring currentDir;                   // empty: this process's own
  DWORD timeoutMs = 30000;
  HANDLE job = nullptr;                      // assign to this job before it runs
  size_t writeChunk = 65536;                 // bytes per write to standard input
  DWORD writeDelayMs = 0;                    // pause after each such write
  bool sampleMemory = false;                 // fill RunResult::peakWorkingSet (costs a query every 5 ms)
};

// Starts a program with piped standard input and output and waits for it.
RunResult RunProgram(const std::wstring& commandLine, const RunOptions& options);

// A started program that is not waited for.
struct Started {
  UniqueHandle process;
  ~Started();
  DWORD Wait(DWORD timeoutMs);  // exit code, or STILL_ACTIVE on time-out (then killed)
};
std::unique_ptr<Started> StartProgram(const std::wstring& commandLine, const RunOptions& options);

// A native-messaging frame around the bytes.
std::string Frame(const std::string& message);

// Records of the recording desktop: one vector of fields per record.
std::vector<std::vector<std::wstring>> ReadDesktopRecords(const std::wstring& file);

// A stand-in program's record.
struct StandInRecord {
  std::wstring program;  // file name of the stand-in as started
  std::wstring commandLine;
  std::vector<std::wstring> args;
  std::vector<std::wstring> ansiArgs;  // as split from the command line read through the ANSI API
  std::optional<std::string> param;  // bytes of the file its first argument named
  bool inJob = false;
  unsigned long long startTime = 0;  // precise FILETIME of its start
};
// Waits (bounded) until at least `count` complete records are in the folder.
std::vector<StandInRecord> WaitForStandIns(const std::wstring& folder, size_t count, DWORD timeoutMs = 10000);

// Sets HKLM (32-bit view) InstallLocation for the scope, and removes the key after.
class InstallLocationScope {
 public:
  explicit InstallLocationScope(std::optional<std::wstring> value, DWORD type = REG_SZ);
  ~InstallLocationScope();
};

// Copies a built program to a new name.
void CopyProgram(const std::wstring& builtName, const std::wstring& target);

}  // namespace qav::test

namespace qav::test {

// The lines of a text file (without line breaks); empty when it is missing.
std::vector<std::string> ReadLines(const std::wstring& file);
// Waits (bounded) until the file has at least n lines.
std::vector<std::string> WaitForLines(const std::wstring& file, size_t n, DWORD timeoutMs = 20000);

// Dispatches the calling thread's messages until done() or the time-out; true when done.
template <typename Done>
bool PumpUntil(Done done, DWORD timeoutMs = 20000) {
  const DWORD start = ::GetTickCount();
  while (!done()) {
    if (::GetTickCount() - start > timeoutMs) return false;
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
  }
  return true;
}

// The stand-in pipe server (tools/PipeServer.cpp) in a folder of its own,
// on a pipe name of its own; ended when the object goes.
class PipeServerProcess {
 public:
  explicit PipeServerProcess(const std::wstring& extraArgs = L"", const std::wstring& pipeName = L"");
  ~PipeServerProcess();
  const std::wstring& pipeName() const { return pipe_; }
  std::wstring log(const std::wstring& name) const { return dir_ / name; }
  std::vector<std::string> Messages(size_t atLeast, DWORD timeoutMs = 20000) const {
    return WaitForLines(log(L"messages.log"), atLeast, timeoutMs);
  }
  std::optional<std::string> MessageBytes(long connection, long index) const;
  // Ends the server now (its clients see their pipe break).
  void Stop();
  // Waits (bounded) until the server listens for a client again: it makes
  // its next pipe instance only after a client has connected, and a client
  // that comes in between finds no pipe at all.
  bool WaitUntilListening(DWORD timeoutMs = 10000) const;

 private:
  TempDir dir_;
  std::wstring pipe_;
  std::unique_ptr<Started> process_;
};

// Now, as a precise FILETIME (100 ns units).
unsigned long long PreciseNow();

// The bytes the stand-in pipe server sends for "SEND:<n>": byte i is (i * 7 + 3) mod 256.
std::string ServerPattern(size_t n);

// Lowercase hexadecimal MD5 of the bytes.
std::string Md5Hex(std::string_view bytes);

// Handles and threads of this process, to see that nothing leaks.
DWORD ProcessHandleCount();
DWORD ProcessThreadCount();

}  // namespace qav::test
