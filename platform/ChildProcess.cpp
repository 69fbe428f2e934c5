/*
 * Starts a program with its standard input and output on anonymous pipes, optionally inside a job,
 * then lets the caller write its input, collect its output and wait for it to end. Start creates
 * both pipes and passes the child's ends to CreateProcessW through STARTUPINFOW. It keeps its own
 * ends in input_ and output_, and the local inRead and outWrite handles close when Start returns.
 * The intended order is Feed, then Collect, then Wait: Feed closes input_ so that a program
 * reading to the end of its input can finish, and Collect stops once the output pipe reports it is
 * closed.
 */
#include "platform/ChildProcess.h"

#include <algorithm>

namespace qav {
namespace {

constexpr DWORD kPollMs = 10;
constexpr DWORD kKillWaitMs = 5000;

}  // namespace

std::optional<ChildProcess> ChildProcess::Start(const ChildStart& how, DWORD* error) {
  auto fail = [&] {
    if (error) *error = ::GetLastError();
    return std::nullopt;
  };
  ChildProcess c;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  UniqueHandle inRead, outWrite;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  if (how.piped) {
    if (!::CreatePipe(inRead.put(), c.input_.put(), &inherit, how.pipeBuffer) ||
        !::CreatePipe(c.output_.put(), outWrite.put(), &inherit, how.pipeBuffer))
      return fail();
    // Our ends stay ours: the child inherits only its own.
    ::SetHandleInformation(c.input_.get(), HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(c.output_.get(), HANDLE_FLAG_INHERIT, 0);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = inRead.get();
    si.hStdOutput = outWrite.get();
    // With errorToOutput set, standard error shares the output pipe, so Collect sees both streams
    // interleaved; otherwise the child gets this process's standard error handle.
    si.hStdError = how.errorToOutput ? outWrite.get() : ::GetStdHandle(STD_ERROR_HANDLE);
  }
  // CreateProcessW may modify the command-line buffer, so it gets a writable copy.
  std::wstring commandLine = how.commandLine;
  // With a job, the child is created suspended so that it runs no code before
  // AssignProcessToJobObject places it in the job, and ResumeThread then starts it;
  // CREATE_UNICODE_ENVIRONMENT matches the UTF-16 environment block.
  const DWORD flags = how.creationFlags | (how.environment ? CREATE_UNICODE_ENVIRONMENT : 0) |
                      (how.job ? CREATE_SUSPENDED : 0);
  PROCESS_INFORMATION pi{};
  // Handle inheritance is on only when piped, since only then does the child need the pipe ends.
  if (!::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, how.piped, flags,
                        how.environment ? const_cast<wchar_t*>(how.environment->data()) : nullptr,
                        how.currentDir.empty() ? nullptr : how.currentDir.c_str(), &si, &pi))
    return fail();
  c.child_.Own(pi);
  if (how.job) {
    // On failure the suspended child is terminated with the error as its exit code, and the error
    // is restored before fail reads it, because TerminateProcess may overwrite it.
    if (!::AssignProcessToJobObject(how.job, c.child_.process.get())) {
      const DWORD e = ::GetLastError();
      ::TerminateProcess(c.child_.process.get(), e);
      ::SetLastError(e);
      return fail();
    }
    ::ResumeThread(c.child_.thread.get());
  }
  return c;
}

bool ChildProcess::Feed(std::string_view bytes, size_t chunk, DWORD pauseMs) {
  bool ok = true;
  while (!bytes.empty()) {
    DWORD wrote = 0;
    // Each write is capped by chunk and by 1<<30 so that the size fits a DWORD; for example, 5000
    // bytes with a chunk of 2048 go as 2048, 2048 and 904.
    const DWORD want = static_cast<DWORD>(std::min({bytes.size(), chunk, size_t{1} << 30}));
    // A failed or zero-byte write ends the loop with ok false, and the remaining bytes are
    // dropped; input is still closed below.
    if (!::WriteFile(input_.get(), bytes.data(), want, &wrote, nullptr) || wrote == 0) {
      ok = false;
      break;
    }
    bytes.remove_prefix(wrote);
    if (pauseMs) ::Sleep(pauseMs);
  }
  input_.reset();  // the program reads to the end of its input
  return ok;
}

std::string ChildProcess::Collect(size_t limit, DWORD timeoutMs, bool& closed) {
  std::string out;
  closed = false;
  const ULONGLONG start = ::GetTickCount64();
  // Reads are sized so that out never exceeds limit+1, so one byte past the limit marks
  // truncation; for example, with limit 10, 8 bytes in and 6 available, want is min(6, 3) = 3, out
  // reaches 11 and the loop stops.
  while (::GetTickCount64() - start < timeoutMs && out.size() <= limit) {
    DWORD available = 0;
    // PeekNamedPipe checks without blocking and fails once every write end of the pipe is closed.
    if (!::PeekNamedPipe(output_.get(), nullptr, 0, nullptr, &available, nullptr)) {
      closed = true;  // the program closed its output
      break;
    }
    if (available == 0) {
      ::Sleep(kPollMs);
      continue;
    }
    const DWORD want = static_cast<DWORD>(std::min<size_t>(available, limit + 1 - out.size()));
    std::string chunk(want, '\0');
    DWORD got = 0;
    if (!::ReadFile(output_.get(), chunk.data(), want, &got, nullptr)) {
      closed = true;
      break;
    }
    out.append(chunk.data(), got);
  }
  return out;
}

std::optional<DWORD> ChildProcess::Wait(DWORD timeoutMs, DWORD killCode) {
  // On timeout the child is killed with killCode and given up to kKillWaitMs to end, and nullopt
  // tells the caller it did not finish in time.
  if (::WaitForSingleObject(child_.process.get(), timeoutMs) == WAIT_TIMEOUT) {
    ::TerminateProcess(child_.process.get(), killCode);
    ::WaitForSingleObject(child_.process.get(), kKillWaitMs);
    return std::nullopt;
  }
  DWORD code = 0;
  ::GetExitCodeProcess(child_.process.get(), &code);
  return code;
}

}  // namespace qav
