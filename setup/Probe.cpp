#include "setup/Probe.h"

#include <windows.h>

#include <optional>

#include "rules/bridge/Framing.h"
#include "bridge/Installation.h"
#include "bridge/RequestGuard.h"
#include "rules/bridge/RequestRules.h"
#include "platform/ChildProcess.h"
#include "platform/Files.h"
#include "platform/Handle.h"
#include "rules/bridge/LogRules.h"
#include "platform/Text.h"
#include "rules/text/Hex.h"
#include "setup/SetupSystem.h"

namespace qav::setup {
namespace {

// The probe's own request is a duplicate (the probe holds its guard): the
// reply a working host gives it, and that reply as one frame.
const std::string kProbeReply = ReplyMessage(HandOver::Duplicate);
const size_t kFramedReplySize = 4 + kProbeReply.size();
// The probe reads no more than this of a host's output.
const size_t kProbeReadLimit = kFramedReplySize + 1024;

// The bytes as text: printable ASCII as it is, others as \xHH.
std::string Shown(const std::string& bytes) {
  std::string s;
  for (unsigned char c : bytes) s += c >= 32 && c < 127 ? std::string(1, static_cast<char>(c)) : "\\x" + HexDigits(&c, 1);
  return s.empty() ? std::string("nothing") : "\"" + s + "\"";
}

}  // namespace

// The duplicate guard of the probe's own request is held here, with its
// outcome published, so the host answers at once and starts nothing.
Finding Probe(const std::wstring& host, const std::string& extensionId) {
  const std::string what = "live probe of " + WideToUtf8(host);
  const std::string text = std::string(kProbeRequestPrefix) + std::to_string(::GetCurrentProcessId()) + " " +
                           std::to_string(::GetTickCount64());
  // Not owned, and its outcome published as handed over: the host finds the
  // request handled and answers it at once as a duplicate.
  RequestGuard guard(RequestDigest(text), /*own=*/false);
  guard.Publish(HandOver::Started);
  ChildStart how;
  how.commandLine = L"\"" + host + L"\" chrome-extension://" + Utf8ToWide(extensionId) + L"/ --parent-window=0";
  how.currentDir = FolderOf(host);
  how.errorToOutput = false;
  how.creationFlags = CREATE_NO_WINDOW;
  DWORD error = 0;
  std::optional<ChildProcess> child = ChildProcess::Start(how, &error);
  if (!child)
    return {Status::Fail, what + ": it cannot be started (error " + std::to_string(error) + ")",
            "reinstall the bridge, or register the host that is there with qavsetup register --host"};
  // The browser keeps the host's input open; the host reads only one frame.
  child->Feed(EncodeFrame("{\"text\":\"" + text + "\"}"));
  bool ended = false;
  const std::string reply = child->Collect(kProbeReadLimit, kProbeLimitMs, ended);
  const bool flooded = reply.size() > kProbeReadLimit;
  if (!ended || flooded) child->Wait(0, 1);  // ended here
  const std::string notAHost = "the program registered is not a working message host: reinstall the bridge";
  const std::string replySize = std::to_string(kFramedReplySize);
  if (flooded)
    return {Status::Fail,
            what + ": it wrote more than " + std::to_string(kProbeReadLimit) + " bytes instead of the " + replySize +
                "-byte reply",
            notAHost};
  if (reply == EncodeFrame(kProbeReply) && ended)
    return {Status::Pass, what + ": replied " + kProbeReply + " and ended", ""};
  if (!ended)
    return {Status::Fail,
            what + ": no complete answer within " + std::to_string(kProbeLimitMs / 1000) + " s; it sent " + Shown(reply),
            "the browser would report \"Native host has exited\" or wait: reinstall the bridge"};
  return {Status::Fail, what + ": answered " + Shown(reply) + " instead of the " + replySize + "-byte reply", notAHost};
}

}  // namespace qav::setup
