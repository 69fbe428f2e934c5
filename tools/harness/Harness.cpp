#include "tools/harness/Harness.h"

#include <algorithm>
#include <stdexcept>

#include <psapi.h>

#include <thread>

#include "host/Dispatch.h"
#include "platform/Files.h"
#include "platform/Handle.h"
#include "platform/Text.h"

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
  HANDLE h = ::FindFirstFileW((folder + pattern).c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return names;
  do {
    std::wstring n = found.cFileName;
    if (n != L"." && n != L"..") names.push_back(n);
  } while (::FindNextFileW(h, &found));
  ::FindClose(h);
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

RunResult RunProgram(const std::wstring& commandLine, const RunOptions& options) {
  Pipes pipes = MakePipes();
  std::vector<wchar_t> env = BuildEnvironment(options.env);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = pipes.inRead.get();
  si.hStdOutput = pipes.outWrite.get();
  si.hStdError = pipes.outWrite.get();
  PROCESS_INFORMATION pi{};
  std::wstring cmd = commandLine;
  auto start = std::chrono::steady_clock::now();
  BOOL ok = ::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE,
                             CREATE_UNICODE_ENVIRONMENT | (options.job ? CREATE_SUSPENDED : 0), env.data(),
                             options.currentDir.empty() ? nullptr : options.currentDir.c_str(), &si, &pi);
  RunResult result;
  if (!ok) {
    HarnessFailure(std::string() + "cannot start " + Narrow(commandLine) + ": error " + std::to_string(::GetLastError()));
    return result;
  }
  UniqueHandle process(pi.hProcess), thread(pi.hThread);
  if (options.job) {
    if (!::AssignProcessToJobObject(options.job, pi.hProcess))
      HarnessFailure(std::string() + "AssignProcessToJobObject failed: " + std::to_string(::GetLastError()));
    ::ResumeThread(pi.hThread);
  }
  pipes.inRead.reset();
  pipes.outWrite.reset();
  HANDLE inWrite = pipes.inWrite.release();
  std::thread writer([inWrite, &options] {
    size_t done = 0;
    while (done < options.input.size()) {
      DWORD n = 0;
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(options.input.size() - done, options.writeChunk));
      if (!::WriteFile(inWrite, options.input.data() + done, chunk, &n, nullptr) || n == 0) break;
      done += n;
      if (options.writeDelayMs) ::Sleep(options.writeDelayMs);
    }
    ::CloseHandle(inWrite);
  });
  struct ReaderState { HANDLE pipe; std::string* output; } state{pipes.outRead.get(), &result.output};
  UniqueHandle reader(::CreateThread(nullptr, 0, [](void* p) -> DWORD {
    auto* s = static_cast<ReaderState*>(p);
    char buffer[65536];
    DWORD n = 0;
    while (::ReadFile(s->pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) s->output->append(buffer, n);
    return 0;
  }, &state, 0, nullptr));
  // Wine reports a process's memory only while it runs: sample until it ends.
  auto sampleMemory = [&] {
    PROCESS_MEMORY_COUNTERS memory{};
    if (::K32GetProcessMemoryInfo(process.get(), &memory, sizeof memory))
      result.peakWorkingSet = std::max(result.peakWorkingSet, std::max(memory.PeakWorkingSetSize, memory.WorkingSetSize));
  };
  const DWORD waitStart = ::GetTickCount();
  DWORD waited = WAIT_TIMEOUT;
  if (!options.sampleMemory) {
    waited = ::WaitForSingleObject(process.get(), options.timeoutMs);
  } else {
    while (::GetTickCount() - waitStart < options.timeoutMs) {
      sampleMemory();
      waited = ::WaitForSingleObject(process.get(), 5);
      if (waited != WAIT_TIMEOUT) break;
    }
  }
  if (waited == WAIT_TIMEOUT) {
    result.timedOut = true;
    ::TerminateProcess(process.get(), 9999);
    ::WaitForSingleObject(process.get(), 5000);
  }
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  ::GetExitCodeProcess(process.get(), &result.exitCode);
  writer.join();
  // Programs started by the one under test may hold the output pipe open:
  // stop reading once the program itself has ended and its output is in.
  if (::WaitForSingleObject(reader.get(), 2000) == WAIT_TIMEOUT) {
    ::CancelSynchronousIo(reader.get());
    ::WaitForSingleObject(reader.get(), 2000);
  }
  return result;
}

Started::~Started() {
  if (process) {
    if (::WaitForSingleObject(process, 0) == WAIT_TIMEOUT) ::TerminateProcess(process, 9999);
    ::CloseHandle(process);
  }
}

DWORD Started::Wait(DWORD timeoutMs) {
  if (::WaitForSingleObject(process, timeoutMs) == WAIT_TIMEOUT) {
    ::TerminateProcess(process, 9999);
    ::WaitForSingleObject(process, 5000);
    return STILL_ACTIVE;
  }
  DWORD code = 0;
  ::GetExitCodeProcess(process, &code);
  return code;
}

std::unique_ptr<Started> StartProgram(const std::wstring& commandLine, const RunOptions& options) {
  std::vector<wchar_t> env = BuildEnvironment(options.env);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::wstring cmd = commandLine;
  if (!::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT, env.data(),
                        options.currentDir.empty() ? nullptr : options.currentDir.c_str(), &si, &pi)) {
    HarnessFailure(std::string() + "cannot start " + Narrow(commandLine) + ": error " + std::to_string(::GetLastError()));
    return std::make_unique<Started>();
  }
  ::CloseHandle(pi.hThread);
  auto s = std::make_unique<Started>();
  s->process = pi.hProcess;
  return s;
}

std::string Frame(const std::string& message) {
  uint32_t n = static_cast<uint32_t>(message.size());
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return out + message;
}

std::vector<std::vector<std::wstring>> ReadDesktopRecords(const std::wstring& file) {
  std::vector<std::vector<std::wstring>> records;
  auto bytes = ReadFileBytes(file);
  if (!bytes) return records;
  std::wstring text = Utf8ToWide(*bytes);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(L'\n', start);
    if (end == std::wstring::npos) end = text.size();
    std::vector<std::wstring> fields(1);
    for (size_t i = start; i < end; ++i) {
      wchar_t c = text[i];
      if (c == L'\t') fields.emplace_back();
      else if (c == L'\\' && i + 1 < end) {
        wchar_t e = text[++i];
        fields.back() += e == L'r' ? L'\r' : e == L'n' ? L'\n' : e == L't' ? L'\t' : e;
      } else fields.back() += c;
    }
    records.push_back(std::move(fields));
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
  HKEY key = nullptr;
  LONG r = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kUninstallKey, 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY,
                             nullptr, &key, nullptr);
  if (r != ERROR_SUCCESS) {
    HarnessFailure(std::string() + "cannot create the uninstall key: " + std::to_string(r));
    return;
  }
  if (type == REG_DWORD) {
    DWORD v = 7;
    ::RegSetValueExW(key, kInstallLocationValue, 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), sizeof v);
  } else {
    ::RegSetValueExW(key, kInstallLocationValue, 0, type, reinterpret_cast<const BYTE*>(value->c_str()),
                     static_cast<DWORD>((value->size() + 1) * sizeof(wchar_t)));
  }
  ::RegCloseKey(key);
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

PipeServerProcess::~PipeServerProcess() {
  if (process_ && process_->process) {
    ::TerminateProcess(process_->process, 0);
    ::WaitForSingleObject(process_->process, 5000);
  }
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
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (unsigned char c : d) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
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
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  THREADENTRY32 te{};
  te.dwSize = sizeof te;
  DWORD n = 0;
  for (BOOL ok = ::Thread32First(snap, &te); ok; ok = ::Thread32Next(snap, &te))
    if (te.th32OwnerProcessID == ::GetCurrentProcessId()) ++n;
  ::CloseHandle(snap);
  return n;
}

}  // namespace qav::test
