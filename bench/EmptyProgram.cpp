// The limit for starting one of the bridge's programs: a GUI program that
// loads user32 (as every program of the bridge must) and does only the
// irreducible part of the work, with none of the project's code (its pipe
// writing is the pipe benchmark's limits, bench/PipeLimits).
//
//   emptyprogram                 reads one native-messaging frame from
//                                standard input and writes the host's
//                                18-byte reply
//   emptyprogram --companion PROGRAM FILE
//                                the same, and on the way writes the frame's
//                                bytes to FILE and starts PROGRAM with FILE
//                                as its argument: the host's irreducible work
//                                when it hands a request to a companion
//   emptyprogram --companion-md5 PROGRAM FILE
//                                the same, and first takes the MD5 of the
//                                frame's bytes with the system's BCrypt, as
//                                the host must for its duplicate guard
//   emptyprogram PIPE FILE       writes the bytes of FILE to the message-mode
//                                pipe PIPE as the queue-add program frames
//                                them (16-byte start and end packets around
//                                chunks of 65534 bytes when longer), and ends
//                                once the reader has read them
//   emptyprogram PIPE FILE each  the same, flushing after every packet as
//                                the queue manager's protocol has the client
//                                do (the next packet goes once the reader
//                                has read this one)
//   emptyprogram PIPE FILE report
//                                the same from a second thread, which after
//                                each flush reports the packet to a window of
//                                the first and waits until it is handled, as
//                                the bridge's pipe worker must
#include <windows.h>

#include <string>
#include <vector>

#include "bench/Md5Limit.h"
#include "bench/PipeLimits.h"

namespace {

bool ReadExactly(HANDLE in, char* buffer, DWORD n) {
  while (n > 0) {
    DWORD got = 0;
    if (!::ReadFile(in, buffer, n, &got, nullptr) || got == 0) return false;
    buffer += got;
    n -= got;
  }
  return true;
}

void StartCompanion(const std::wstring& program, const std::wstring& file, const std::string& message) {
  HANDLE f = ::CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD wrote = 0;
  ::WriteFile(f, message.data(), static_cast<DWORD>(message.size()), &wrote, nullptr);
  ::CloseHandle(f);
  std::wstring commandLine = L"\"" + program + L"\" \"" + file + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
  }
}

int AnswerFrame(const std::wstring* companion, const std::wstring* file, bool digest = false) {
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE), out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  unsigned char header[4];
  if (!ReadExactly(in, reinterpret_cast<char*>(header), 4)) return 1;
  const int32_t n = header[0] | header[1] << 8 | header[2] << 16 | header[3] << 24;
  std::string message(n > 0 ? n : 0, '\0');
  if (n > 0 && !ReadExactly(in, message.data(), static_cast<DWORD>(n))) return 1;
  if (digest) bench::Md5Of(message);
  if (companion) StartCompanion(*companion, *file, message);
  static const char kReply[] = "\x0E\x00\x00\x00{\"text\": \"OK\"}";
  DWORD wrote = 0;
  ::WriteFile(out, kReply, 18, &wrote, nullptr);
  return 0;
}

int WriteToPipe(const wchar_t* pipeName, const wchar_t* file, bench::Limit pace) {
  HANDLE f = ::CreateFileW(file, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  LARGE_INTEGER size{};
  ::GetFileSizeEx(f, &size);
  std::string message(static_cast<size_t>(size.QuadPart), '\0');
  DWORD got = 0;
  ::ReadFile(f, message.data(), static_cast<DWORD>(message.size()), &got, nullptr);
  bench::WritePackets(pace, bench::OpenClient(pipeName), bench::Frame(message, 1));
  return 0;
}

// The arguments after the program's own path: blanks separate, quotes group
// (shell32's splitter would load what the limit must not).
std::vector<std::wstring> Arguments() {
  std::vector<std::wstring> args;
  const wchar_t* p = ::GetCommandLineW();
  bool first = true;
  while (*p) {
    while (*p == L' ' || *p == L'\t') ++p;
    if (!*p) break;
    std::wstring arg;
    bool quoted = false;
    for (; *p && (quoted || (*p != L' ' && *p != L'\t')); ++p) {
      if (*p == L'"') quoted = !quoted;
      else arg += *p;
    }
    if (!first) args.push_back(arg);
    first = false;
  }
  return args;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  ::GetSystemMetrics(SM_CXSCREEN);  // user32, as the bridge's programs have it
  const std::vector<std::wstring> args = Arguments();
  if (args.size() >= 3 && args[0] == L"--companion") return AnswerFrame(&args[1], &args[2]);
  if (args.size() >= 3 && args[0] == L"--companion-md5") return AnswerFrame(&args[1], &args[2], true);
  if (args.size() < 2) return AnswerFrame(nullptr, nullptr);
  const std::wstring pace = args.size() >= 3 ? args[2] : L"";
  return WriteToPipe(args[0].c_str(), args[1].c_str(),
                     pace == L"each"     ? bench::Limit::WriteAndFlush
                     : pace == L"report" ? bench::Limit::WorkerReportsToOwner
                                         : bench::Limit::PlainWrite);
}
