// The main job end to end, under Wine: a browser frame goes to the built
// host, which starts the queue-add program of a stand-in installation. Each
// step prints what it did.
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/Files.h"
#include "platform/Text.h"
#include "tools/harness/Harness.h"

using namespace qav;
using namespace qav::test;

namespace {

void Say(const std::wstring& text) { std::printf("%s\n", WideToUtf8(text).c_str()); }

std::wstring Printable(const std::string& bytes) {
  std::wstring out;
  for (unsigned char c : bytes) {
    if (c == '\r') out += L"<CR>";
    else if (c == '\n') out += L"<LF>\n      ";
    else if (c < 0x20) { wchar_t b[8]; swprintf(b, 8, L"<%02X>", c); out += b; }
    else out += static_cast<wchar_t>(c);
  }
  return out;
}

std::wstring Hex(const std::string& bytes) {
  std::wstring out;
  for (unsigned char c : bytes) { wchar_t b[4]; swprintf(b, 4, L"%02X ", c); out += b; }
  return out;
}

}  // namespace

int wmain() {
  try {
    TempDir dir;
    std::wstring install = dir / L"Tarnwick\\", temp = dir / L"temp\\", log = dir / L"log\\";
    for (auto& f : {install, temp, log}) ::CreateDirectoryW(f.c_str(), nullptr);
    CopyProgram(L"standin_v3_0.exe", install + L"qav.exe");
    CopyProgram(L"standin_v3_0.exe", install + L"qavqueueaddurl.exe");
    InstallLocationScope registry(install);
    Say(L"1. installation (stand-ins, version 3.0) in " + install + L", registered as InstallLocation");

    std::string text = "QAVQueue Parameter File%0D%0Ahttps://files.example.org/report.pdf%0D%0A"
                       "pagetitle=Quarterly report%0D%0Acookies=FF%0D%0Acookielist=sid=42; theme=dark%0D%0A"
                       "agent=Mozilla/5.0 (Windows NT 10.0) Demo";
    std::string message = "{\"text\":\"" + text + "\"}";
    Say(L"2. browser frame to qavchromemsghost.exe: " + std::to_wstring(message.size()) + L" bytes, text = " +
        Utf8ToWide(text));

    RunOptions o;
    o.input = Frame(message);
    o.env = {{L"TEMP", temp}, {L"TMP", temp}, {L"QAV_STANDIN_LOG", log}, {L"QAV_DESKTOP_RECORD", dir / L"desktop.txt"}};
    RunResult r = RunProgram(L"\"" + BinDir() + L"qavchromemsghost.exe\"", o);
    Say(L"3. host exited with code " + std::to_wstring(r.exitCode) + L" after " + std::to_wstring(r.elapsed.count()) +
        L" ms (including its 1000 ms pause)");
    Say(L"   reply bytes: " + Hex(r.output));
    Say(L"   reply text:  " + Utf8ToWide(r.output.size() > 4 ? r.output.substr(4) : ""));

    auto started = WaitForStandIns(log, 1);
    for (const StandInRecord& s : started) {
      Say(L"4. started " + s.program + L" with command line: " + s.commandLine);
      Say(L"   parameter file (" + std::to_wstring(s.param ? s.param->size() : 0) + L" bytes):\n      " +
          Printable(s.param.value_or("")));
    }
    auto dialogs = ReadDesktopRecords(dir / L"desktop.txt");
    Say(L"5. dialogs shown: " + std::to_wstring(dialogs.size()));
    bool ok = r.exitCode == 0 && started.size() == 1 && r.output.size() == 18 && dialogs.empty();
    Say(ok ? L"demo: the request reached the queue-add program" : L"demo: FAILED");
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::printf("demo: FAILED: %s\n", e.what());
    return 1;
  }
}
