#include "tools/harness/Harness.h"

#include <algorithm>
#include <stdexcept>

#include <psapi.h>

#include <thread>

#include "host/Installation.h"
#include "host/Framing.h"
#include "platform/Files.h"
#include "platform/Handle.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "platform/TextRules.h"

namespace qav::test {

void HarnessFailure(const std::string& message) { throw std::runtime_error(message); }

std::wstring BinDir() { return FolderOf(ProgramPath()); }
std::string Narrow(const std::wstring& w) { return WideToUtf8(w); }

TempDir::TempDir() {
  static LONG counter = 0;
  for (;;) {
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
    if (DirectoryExists(p)) RemoveTree(p);
    else {
      ::SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_NORMAL);
      ::DeleteFileW(p.c_str());
    }
  }
  ::RemoveDirectoryW(folder.c_str());
}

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

struct Pipes {
  UniqueHandle inRead, inWrite, outRead, outWrite;
};

Pipes MakePipes() {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r, w;
  Pipes p;
  ::CreatePipe(&r, &w, &sa, 1 << 20);  // a browser hands over large frames quickly too
  p.inRead.reset(r);
  p.inWrite.reset(w);
  ::SetHandleInformation(w, HANDLE_FLAG_INHERIT, 0);
  ::CreatePipe(&r, &w, &sa, 1 << 20);
  p.outRead.reset(r);
  p.outWrite.reset(w);
  ::SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
  return p;
}

}  // namespace

namespace {

constexpr DWORD kKilledExitCode = 9999;
constexpr DWORD kKillWaitMs = 5000;
constexpr DWORD kOutputDrainMs = 2000;
constexpr DWORD kMemorySampleMs = 5;
constexpr size_t kReadChunk = 65536;

// Starts the program with the options' environment and folder; with `pipes`,
// its standard input and output are those pipes' child ends.
ProcessInformation StartChild(const std::wstring& commandLine, const RunOptions& options, Pipes* pipes) {
  std::vector<wchar_t> env = BuildEnvironment(options.env);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  if (pipes) {
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = pipes->inRead.get();
    si.hStdOutput = pipes->outWrite.get();
    si.hStdError = pipes->outWrite.get();
  }
  PROCESS_INFORMATION pi{};
  std::wstring cmd = commandLine;
  const DWORD flags = CREATE_UNICODE_ENVIRONMENT | (options.job ? CREATE_SUSPENDED : 0);
  if (!::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, pipes != nullptr, flags, env.data(),
                        options.currentDir.empty() ? nullptr : options.currentDir.c_str(), &si, &pi))
    HarnessFailure("cannot start " + Narrow(commandLine) + ": error " + std::to_string(::GetLastError()));
  ProcessInformation child;
  child.Own(pi);
  if (options.job) {
    if (!::AssignProcessToJobObject(options.job, child.process.get()))
      HarnessFailure("AssignProcessToJobObject failed: " + std::to_string(::GetLastError()));
    ::ResumeThread(child.thread.get());
  }
  return child;
}

// Writes the input in the options' chunks, then closes the pipe.
std::thread FeedInput(UniqueHandle pipe, const RunOptions& options) {
  return std::thread([pipe = std::move(pipe), &options] {
    size_t done = 0;
    while (done < options.input.size()) {
      DWORD n = 0;
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(options.input.size() - done, options.writeChunk));
      if (!::WriteFile(pipe.get(), options.input.data() + done, chunk, &n, nullptr) || n == 0) break;
      done += n;
      if (options.writeDelayMs) ::Sleep(options.writeDelayMs);
    }
  });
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
  Pipes pipes = MakePipes();
  const auto start = std::chrono::steady_clock::now();
  ProcessInformation child = StartChild(commandLine, options, &pipes);
  pipes.inRead.reset();
  pipes.outWrite.reset();
  std::thread writer = FeedInput(std::move(pipes.inWrite), options);
  OutputCollector reader{pipes.outRead.get(), &result.output, {}};
  reader.Start();
  WaitForExit(child.process.get(), options, result);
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
  started->process = std::move(StartChild(commandLine, options, nullptr).process);
  return started;
}

std::string Frame(const std::string& message) { return EncodeFrame(message); }

std::vector<std::vector<std::wstring>> ReadDesktopRecords(const std::wstring& file) {
  std::vector<std::vector<std::wstring>> records;
  auto bytes = ReadFileBytes(file);
  if (!bytes) return records;
  std::wstring text = Utf8ToWide(*bytes);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(L'\n', start);
    if (end == std::wstring::npos) end = text.size();
    records.push_back(SplitFields(std::wstring_view(text).substr(start, end - start)));
    start = end + 1;
  }
  return records;
}

std::vector<StandInRecord> WaitForStandIns(const std::wstring& folder, size_t count, DWORD timeoutMs) {
  DWORD start = ::GetTickCount();
  std::vector<std::wstring> names;
  for (;;) {
    names = ListFiles(folder, L"*.cmdline");
    if (names.size() >= count || ::GetTickCount() - start > timeoutMs) break;
    ::Sleep(20);
  }
  std::vector<StandInRecord> records;
  for (const std::wstring& n : names) {
    std::wstring base = n.substr(0, n.size() - 8);  // without ".cmdline"
    StandInRecord r;
    r.program = base.substr(0, base.find_last_of(L'.'));
    r.commandLine = Utf8ToWide(ReadFileBytes(folder + n).value_or(""));
    auto lines = [&](const wchar_t* suffix) {
      std::vector<std::wstring> out;
      std::wstring text = Utf8ToWide(ReadFileBytes(folder + base + suffix).value_or(""));
      for (size_t s = 0, e; (e = text.find(L'\n', s)) != std::wstring::npos; s = e + 1) out.push_back(text.substr(s, e - s));
      return out;
    };
    r.args = lines(L".args");
    r.ansiArgs = lines(L".ansiargs");
    r.param = ReadFileBytes(folder + base + L".param");
    r.inJob = ReadFileBytes(folder + base + L".job").value_or("0") == "1";
    r.startTime = std::stoull(ReadFileBytes(folder + base + L".time").value_or("0"));
    records.push_back(std::move(r));
  }
  return records;
}

InstallLocationScope::InstallLocationScope(std::optional<std::wstring> value, DWORD type) {
  ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kUninstallKey, KEY_WOW64_32KEY, 0);
  if (!value) return;
  RegKey key = RegKey::Create(HKEY_LOCAL_MACHINE, kUninstallKey, KEY_ALL_ACCESS | KEY_WOW64_32KEY);
  if (!key.opened()) {
    HarnessFailure("cannot create the uninstall key");
    return;
  }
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
    HarnessFailure(std::string() + "cannot copy " + Narrow(builtName) + " to " + Narrow(target) + ": " + std::to_string(::GetLastError()));
}

}  // namespace qav::test

#include <tlhelp32.h>

#include "platform/Md5.h"

namespace qav::test {

std::vector<std::string> ReadLines(const std::wstring& file) {
  std::vector<std::string> lines;
  std::string text = ReadFileBytes(file).value_or("");
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

std::vector<std::string> WaitForLines(const std::wstring& file, size_t n, DWORD timeoutMs) {
  const DWORD start = ::GetTickCount();
  for (;;) {
    auto lines = ReadLines(file);
    if (lines.size() >= n || ::GetTickCount() - start > timeoutMs) return lines;
    ::Sleep(10);
  }
}

PipeServerProcess::PipeServerProcess(const std::wstring& extraArgs, const std::wstring& pipeName) {
  static LONG counter = 0;
  pipe_ = pipeName.empty() ? L"qavtest-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                 std::to_wstring(::InterlockedIncrement(&counter))
                           : pipeName;
  std::wstring logDir = dir_.path().substr(0, dir_.path().size() - 1);  // no backslash before the quote
  process_ = StartProgram(L"\"" + BinDir() + L"pipeserver.exe\" --log \"" + logDir + L"\" --pipe " + pipe_ + L" " +
                              extraArgs, RunOptions{});
  const DWORD start = ::GetTickCount();
  while (!FileExists(dir_ / L"ready")) {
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
  while (!::WaitNamedPipeW(path.c_str(), 100)) {
    if (::GetTickCount() - start > timeoutMs) return false;
    ::Sleep(10);
  }
  return true;
}

std::optional<std::string> PipeServerProcess::MessageBytes(long connection, long index) const {
  return ReadFileBytes(log(L"msg-" + std::to_wstring(connection) + L"-" + std::to_wstring(index) + L".bin"));
}

std::string ServerPattern(size_t n) {
  std::string s(n, '\0');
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
  return (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

DWORD ProcessHandleCount() {
  DWORD n = 0;
  ::GetProcessHandleCount(::GetCurrentProcess(), &n);
  return n;
}

DWORD ProcessThreadCount() {
  UniqueHandle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  THREADENTRY32 te{};
  te.dwSize = sizeof te;
  DWORD n = 0;
  for (BOOL ok = ::Thread32First(snap.get(), &te); ok; ok = ::Thread32Next(snap.get(), &te))
    if (te.th32OwnerProcessID == ::GetCurrentProcessId()) ++n;
  return n;
}

}  // namespace qav::test
