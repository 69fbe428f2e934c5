// The main job end to end, under Wine, with stand-in desktop programs: a
// browser frame goes to the built host, which starts the built queue-add
// program, which files the cookies and the user agent and hands the link to
// the running (stand-in) queue manager; then the same with the queue manager
// not running. Each step prints what it did and what arrived where.
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/Files.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "queueadd/RequestLines.h"
#include "tools/harness/Harness.h"

using namespace qav;
using namespace qav::test;

namespace {

// Prints the text as UTF-8, followed by a newline.
void Say(const std::wstring& text) { std::printf("%s\n", WideToUtf8(text).c_str()); }

// Decodes UTF-8 and makes each CR LF visible. For example, "a\r\nb" prints as "a<CR><LF>b".
std::wstring Printable(const std::string& bytes) {
  std::wstring out = Utf8ToWide(bytes);
  for (size_t p; (p = out.find(L"\r\n")) != std::wstring::npos;) out.replace(p, 2, L"<CR><LF>");
  return out;
}

struct Installation {
  TempDir dir;
  std::wstring install = dir / L"Tarnwick\\", temp = dir / L"temp\\", log = dir / L"log\\";
  Installation() {
    for (auto& f : {install, temp, log}) ::CreateDirectoryW(f.c_str(), nullptr);
    CopyProgram(L"standin_v3_0.exe", install + L"qav.exe");
    CopyProgram(L"qavqueueaddurl.exe", install + L"qavqueueaddurl.exe");
    CopyProgram(L"pipeserver.exe", install + L"QAVQueueManager.exe");
    CopyProgram(L"standin_v3_0.exe", install + L"QAVLinkExplorer.exe");
  }
  // Sends one framed browser message to the built host. The text goes into the JSON without
  // escaping, so it must hold no quote or backslash. TEMP and TMP point at the demo's temp folder,
  // so the parameter files the host leaves can be watched there.
  RunResult SendFromBrowser(const std::string& text) {
    RunOptions o;
    o.input = Frame("{\"text\":\"" + text + "\"}");
    o.env = {{L"TEMP", temp}, {L"TMP", temp}, {L"QAV_STANDIN_LOG", log}, {L"QAV_DESKTOP_RECORD", dir / L"desktop.txt"}};
    return RunProgram(L"\"" + BinDir() + L"qavchromemsghost.exe\"", o);
  }
  // Waits up to 10 s for every qavparams file in the temp folder to be gone.
  bool WaitForParameterFilesGone() {
    return PumpUntil([&] { return ListFiles(temp, L"qavparams*").empty(); }, 10000);
  }
};

// Builds the request text: a header, the link, then the page title, cookies, agent and cookie
// list. The lines are joined by an encoded CR LF.
std::string Request(const std::string& url) {
  return "QAVQueue Parameter File%0D%0A" + url +
         "%0D%0Apagetitle=Quarterly report \xE2\x80\x93 \xD0\x9E\xD1\x82\xD1\x87\xD1\x91\xD1\x82%0D%0Acookies=FF"
         "%0D%0Aagent=Mozilla/5.0 (Windows NT 10.0) Demo%0D%0Acookielist=sid=42; theme=dark; SID=43";
}

}  // namespace

int wmain() {
  try {
    bool ok = true;
    Installation inst;
    InstallLocationScope registry(inst.install);
    RegKey::Create(HKEY_CURRENT_USER, kTarnwickKey, KEY_ALL_ACCESS);
    Say(L"1. stand-in installation in " + inst.install + L" (main program 3.0, built qavqueueaddurl.exe)");

    {
      // The queue manager runs only within this block. Leaving the block stops it, which sets up
      // the second request.
      PipeServerProcess queueManager(L"--window", L"QAVQueueURLPipeServer");
      Say(L"2. stand-in queue manager running: window \"TfrmQAVQueueManager\", pipe \"QAVQueueURLPipeServer\"");
      std::string text = Request("https://files.example.co.uk/report.pdf");
      Say(L"3. browser frame to qavchromemsghost.exe: text = " + Utf8ToWide(text));
      RunResult r = inst.SendFromBrowser(text);
      // The reply is shown without its first four bytes, the native messaging length prefix.
      Say(L"   host exit code " + std::to_wstring(r.exitCode) + L", reply " +
          Utf8ToWide(r.output.size() > 4 ? r.output.substr(4) : "<none>") + L" after " +
          std::to_wstring(r.elapsed.count()) + L" ms (1000 ms of it the host's pause)");
      // Waits up to 15 s for the queue manager to receive a message.
      auto lines = queueManager.Messages(1, 15000);
      auto message = lines.empty() ? std::optional<std::string>() : queueManager.MessageBytes(1, 1);
      Say(L"4. the queue manager received over the pipe (" + std::to_wstring(message ? message->size() : 0) +
          L" bytes of UTF-8): " + Utf8ToWide(message.value_or("<nothing>")));
      inst.WaitForParameterFilesGone();
      std::wstring cookieFile = inst.temp + L"QAV\\cookies\\example.co.uk.dat";
      Say(L"5. cookie file " + cookieFile + L": " + Printable(ReadFileBytes(cookieFile).value_or("<missing>")));
      auto agent = RegKey(HKEY_CURRENT_USER, kTarnwickKey, KEY_READ).ReadString(L"QAVAgentFF");
      Say(L"   HKCU\\SOFTWARE\\Felmora\\Tarnwick QAVAgentFF = " + agent.value_or(L"<missing>"));
      Say(L"   parameter files left in the temporary folder: " +
          std::to_wstring(ListFiles(inst.temp, L"qavparams*").size()));
      // The first request counts as a success when the host exits 0 and the pipe got an ADDURL
      // message for the link.
      ok = ok && r.exitCode == 0 && message && message->starts_with("ADDURL:https://files.example.co.uk/report.pdf[<{(");
    }

    Say(L"6. queue manager stopped; the same kind of request again");
    // With no queue manager running, the host is expected to start exactly one program, the queue
    // manager.
    RunResult r = inst.SendFromBrowser(Request("https://files.example.co.uk/second.pdf"));
    auto started = WaitForStandIns(inst.log, 1, 15000);
    for (const StandInRecord& s : started) Say(L"7. started " + s.program + L" with command line: " + s.commandLine);
    ok = ok && r.exitCode == 0 && started.size() == 1 && started[0].program == L"QAVQueueManager.exe";
    ::RegDeleteTreeW(HKEY_CURRENT_USER, kTarnwickKey);
    Say(ok ? L"demo: every link arrived" : L"demo: FAILED");
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::printf("demo: FAILED: %s\n", e.what());
    return 1;
  }
}
