#include "tools/harness/Harness.h"

// Running the built programs: with their standard input and output on pipes
// (RunProgram), or left running (StartProgram).
#include <psapi.h>

#include <algorithm>
#include <thread>

#include "rules/bridge/Framing.h"
#include "platform/ChildProcess.h"
#include "platform/Handle.h"
#include "platform/Text.h"

namespace qav::test {

namespace {

std::vector<wchar_t> BuildEnvironment(const std::map<std::wstring, std::wstring>& overrides) {
  std::map<std::wstring, std::wstring, bool (*)(const std::wstring&, const std::wstring&)> vars(
      [](const std::wstring& a, const std::wstring& b) { return _wcsicmp(a.c_str(), b.c_str()) < 0; });
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
    std::wstring entry = p;
    size_t eq = entry.find(L'=', 1);
    if (eq == std::wstring::npos) continue;
    vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  ::FreeEnvironmentStringsW(block);
  for (const auto& [k, v] : overrides) vars[k] = v;
  std::vector<wchar_t> out;
  for (const auto& [k, v] : vars) {
    std::wstring entry = k + L"=" + v;
    out.insert(out.end(), entry.begin(), entry.end());
    out.push_back(L'\0');
  }
  out.push_back(L'\0');
  return out;
}

constexpr DWORD kKilledExitCode = 9999;
constexpr DWORD kKillWaitMs = 5000;
constexpr DWORD kOutputDrainMs = 2000;
constexpr DWORD kMemorySampleMs = 5;
constexpr size_t kReadChunk = 65536;
constexpr int kStartRetries = 3;
constexpr DWORD kStartRetryMs = 200;

// How the options start a program: their environment, folder and job.
ChildStart StartFor(const std::wstring& commandLine, const RunOptions& options, const std::vector<wchar_t>& env,
                    bool piped) {
  ChildStart how;
  how.commandLine = commandLine;
  how.currentDir = options.currentDir;
  how.environment = &env;
  how.job = options.job;
  how.pipeBuffer = 1 << 20;  // a browser hands over large frames quickly too
  how.piped = piped;
  return how;
}

ChildProcess StartChild(const std::wstring& commandLine, const RunOptions& options, bool piped) {
  const std::vector<wchar_t> env = BuildEnvironment(options.env);
  DWORD error = 0;
  std::optional<ChildProcess> child = ChildProcess::Start(StartFor(commandLine, options, env, piped), &error);
  // Under heavy load Wine now and then fails a process start with an internal
  // error that a second attempt does not meet; any other error is the program's.
  for (int attempt = 0; !child && error == ERROR_INTERNAL_ERROR && attempt < kStartRetries; ++attempt) {
    ::Sleep(kStartRetryMs);
    child = ChildProcess::Start(StartFor(commandLine, options, env, piped), &error);
  }
  if (!child) HarnessFailure("cannot start " + WideToUtf8(commandLine) + ": error " + std::to_string(error));
  return std::move(*child);
}

// Reads a pipe to its end into a string, on a system thread of its own so
// that it can be cancelled: programs started by the one under test may hold
// the pipe open after it has ended.
struct OutputCollector {
  HANDLE pipe;
  std::string* output;
  UniqueHandle thread;

  void Start() {
    thread.reset(::CreateThread(nullptr, 0, [](void* p) -> DWORD {
      auto* self = static_cast<OutputCollector*>(p);
      std::string buffer(kReadChunk, '\0');
      DWORD n = 0;
      while (::ReadFile(self->pipe, buffer.data(), kReadChunk, &n, nullptr) && n > 0) self->output->append(buffer.data(), n);
      return 0;
    }, this, 0, nullptr));
  }
  // Once the program has ended: the rest of its output, or a cancelled read.
  void Finish() {
    if (::WaitForSingleObject(thread.get(), kOutputDrainMs) == WAIT_TIMEOUT) {
      ::CancelSynchronousIo(thread.get());
      ::WaitForSingleObject(thread.get(), kOutputDrainMs);
    }
  }
};

// Waits for the program's end, killing it after the time-out; samples its
// memory meanwhile when asked (Wine reports it only while the program runs).
void WaitForExit(HANDLE process, const RunOptions& options, RunResult& result) {
  const DWORD start = ::GetTickCount();
  DWORD waited = WAIT_TIMEOUT;
  do {
    if (options.sampleMemory) {
      PROCESS_MEMORY_COUNTERS memory{};
      if (::K32GetProcessMemoryInfo(process, &memory, sizeof memory))
        result.peakWorkingSet =
            std::max(result.peakWorkingSet, std::max(memory.PeakWorkingSetSize, memory.WorkingSetSize));
    }
    waited = ::WaitForSingleObject(process, options.sampleMemory ? kMemorySampleMs : options.timeoutMs);
  } while (waited == WAIT_TIMEOUT && ::GetTickCount() - start < options.timeoutMs);
  if (waited == WAIT_TIMEOUT) {
    result.timedOut = true;
    ::TerminateProcess(process, kKilledExitCode);
    ::WaitForSingleObject(process, kKillWaitMs);
  }
  ::GetExitCodeProcess(process, &result.exitCode);
}

}  // namespace

RunResult RunProgram(const std::wstring& commandLine, const RunOptions& options) {
  RunResult result;
  const auto start = std::chrono::steady_clock::now();
  ChildProcess child = StartChild(commandLine, options, true);
  std::thread writer([&] { child.Feed(options.input, options.writeChunk, options.writeDelayMs); });
  OutputCollector reader{child.Output(), &result.output, {}};
  reader.Start();
  WaitForExit(child.Process(), options, result);
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  writer.join();
  reader.Finish();
  return result;
}

Started::~Started() {
  if (process && ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT)
    ::TerminateProcess(process.get(), kKilledExitCode);
}

DWORD Started::Wait(DWORD timeoutMs) {
  if (::WaitForSingleObject(process.get(), timeoutMs) == WAIT_TIMEOUT) {
    ::TerminateProcess(process.get(), kKilledExitCode);
    ::WaitForSingleObject(process.get(), kKillWaitMs);
    return STILL_ACTIVE;
  }
  DWORD code = 0;
  ::GetExitCodeProcess(process.get(), &code);
  return code;
}

std::unique_ptr<Started> StartProgram(const std::wstring& commandLine, const RunOptions& options) {
  auto started = std::make_unique<Started>();
  started->process = StartChild(commandLine, options, false).TakeProcess();
  return started;
}

std::string Frame(const std::string& message) { return EncodeFrame(message); }

}  // namespace qav::test
