#include "setup/Probe.h"

#include <windows.h>

#include <algorithm>

#include "host/Framing.h"
#include "host/Installation.h"
#include "host/RequestRules.h"
#include "platform/Files.h"
#include "platform/Handle.h"
#include "platform/LogRules.h"
#include "platform/Text.h"
#include "platform/TextRules.h"
#include "setup/SetupSystem.h"

namespace qav::setup {
namespace {

constexpr DWORD kProbePollMs = 10;
// The host's whole answer: its reply as one frame (the length, then the reply).
constexpr size_t kFramedReplySize = 4 + kReplyMessage.size();
// The probe reads no more than this of a host's output.
constexpr size_t kProbeReadLimit = kFramedReplySize + 1024;

// A started host with its standard input and output on pipes of ours.
struct StartedHost {
  ProcessInformation child;
  UniqueHandle input, output;
  DWORD error = 0;  // when it could not be started
};

StartedHost StartHost(const std::wstring& host, const std::string& extensionId) {
  StartedHost h;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  UniqueHandle inRead, outWrite;
  if (!::CreatePipe(inRead.put(), h.input.put(), &inherit, 0) || !::CreatePipe(h.output.put(), outWrite.put(), &inherit, 0)) {
    h.error = ::GetLastError();
    return h;
  }
  ::SetHandleInformation(h.input.get(), HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(h.output.get(), HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = inRead.get();
  si.hStdOutput = outWrite.get();
  si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  std::wstring commandLine = L"\"" + host + L"\" chrome-extension://" + Utf8ToWide(extensionId) + L"/ --parent-window=0";
  const std::wstring folder = FolderOf(host);
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                        folder.empty() ? nullptr : folder.c_str(), &si, &pi)) {
    h.error = ::GetLastError();
    return h;
  }
  h.child.Own(pi);
  return h;
}

// What the host wrote within the probe's time, never more than the limit
// and a byte; `ended` when it closed its output.
std::string CollectAnswer(HANDLE output, bool& ended) {
  std::string reply;
  ended = false;
  const ULONGLONG start = ::GetTickCount64();
  while (::GetTickCount64() - start < kProbeLimitMs && reply.size() <= kProbeReadLimit) {
    DWORD available = 0;
    if (!::PeekNamedPipe(output, nullptr, 0, nullptr, &available, nullptr)) {
      ended = true;  // the host closed its output
      break;
    }
    if (available == 0) {
      ::Sleep(kProbePollMs);
      continue;
    }
    // A host that floods its output is named, not collected.
    const DWORD want = static_cast<DWORD>(std::min<size_t>(available, kProbeReadLimit + 1 - reply.size()));
    std::string chunk(want, '\0');
    DWORD got = 0;
    if (!::ReadFile(output, chunk.data(), want, &got, nullptr)) {
      ended = true;
      break;
    }
    reply.append(chunk.data(), got);
  }
  return reply;
}

// The bytes as text: printable ASCII as it is, others as \xHH.
std::string Shown(const std::string& bytes) {
  std::string s;
  for (unsigned char c : bytes) s += c >= 32 && c < 127 ? std::string(1, static_cast<char>(c)) : "\\x" + HexDigits(&c, 1);
  return s.empty() ? std::string("nothing") : "\"" + s + "\"";
}

}  // namespace

// The duplicate guard of the probe's own request is held here, so the host
// answers at once and starts nothing.
Finding Probe(const std::wstring& host, const std::string& extensionId) {
  const std::string what = "live probe of " + U8(host);
  const std::string text = std::string(kProbeRequestPrefix) + std::to_string(::GetCurrentProcessId()) + " " +
                           std::to_string(::GetTickCount64());
  UniqueHandle guard(::CreateMutexW(nullptr, TRUE, (std::wstring(kMutexPrefix) + RequestDigest(text)).c_str()));
  StartedHost h = StartHost(host, extensionId);
  if (!h.child.process)
    return {Status::Fail, what + ": it cannot be started (error " + std::to_string(h.error) + ")",
            "reinstall the bridge, or register the host that is there with qavsetup register --host"};
  const std::string frame = EncodeFrame("{\"text\":\"" + text + "\"}");
  DWORD wrote = 0;
  ::WriteFile(h.input.get(), frame.data(), static_cast<DWORD>(frame.size()), &wrote, nullptr);
  h.input.reset();  // the browser keeps it open; the host reads only one frame
  bool ended = false;
  const std::string reply = CollectAnswer(h.output.get(), ended);
  const bool flooded = reply.size() > kProbeReadLimit;
  if (!ended || flooded) ::TerminateProcess(h.child.process.get(), 1);
  const std::string notAHost = "the program registered is not a working message host: reinstall the bridge";
  const std::string replySize = std::to_string(kFramedReplySize);
  if (flooded)
    return {Status::Fail,
            what + ": it wrote more than " + std::to_string(kProbeReadLimit) + " bytes instead of the " + replySize +
                "-byte reply",
            notAHost};
  if (reply == EncodeFrame(kReplyMessage) && ended)
    return {Status::Pass, what + ": replied " + std::string(kReplyMessage) + " and ended", ""};
  if (!ended)
    return {Status::Fail,
            what + ": no complete answer within " + std::to_string(kProbeLimitMs / 1000) + " s; it sent " + Shown(reply),
            "the browser would report \"Native host has exited\" or wait: reinstall the bridge"};
  return {Status::Fail, what + ": answered " + Shown(reply) + " instead of the " + replySize + "-byte reply", notAHost};
}

}  // namespace qav::setup
