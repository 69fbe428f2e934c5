// The built queue-add program under Wine, in an installation folder of its
// own beside a stand-in queue manager (window "TfrmQAVQueueManager" and pipe
// "QAVQueueURLPipeServer") and a stand-in link explorer; and the whole chain
// from a browser frame on the host's standard input.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "rules/bridge/HandOverRules.h"
#include "bridge/Installation.h"
#include "platform/Desktop.h"
#include "platform/Files.h"
#include "platform/Handle.h"
#include "rules/bridge/LogRules.h"
#include "platform/Registry.h"
#include "bridge/Tarnwick.h"
#include "platform/Text.h"
#include "queueadd/RequestLines.h"
#include "tests/support/RowNames.h"
#include "tools/harness/Harness.h"

namespace qav::test {
namespace {

class QueueAddTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto& f : {install, temp, log}) ::CreateDirectoryW(f.c_str(), nullptr);
    CopyProgram(L"qavqueueaddurl.exe", install + L"qavqueueaddurl.exe");
    CopyProgram(L"pipeserver.exe", install + L"QAVQueueManager.exe");
    CopyProgram(L"standin_v3_0.exe", install + L"QAVLinkExplorer.exe");
    CopyProgram(L"standin_v3_0.exe", install + L"qav.exe");
    ::RegDeleteTreeW(HKEY_CURRENT_USER, kTarnwickKey);
    RegKey::Create(HKEY_CURRENT_USER, kTarnwickKey, KEY_ALL_ACCESS);
  }
  void TearDown() override {
    queueManager.reset();
    ::RegDeleteTreeW(HKEY_CURRENT_USER, kTarnwickKey);
  }

  void StartQueueManager(const std::wstring& extra = L"") {
    queueManager = std::make_unique<PipeServerProcess>(L"--window " + extra, L"QAVQueueURLPipeServer");
  }

  RunOptions Options() {
    RunOptions o;
    o.env = {{L"TEMP", temp}, {L"TMP", temp}, {L"QAV_STANDIN_LOG", log}, {L"QAV_DESKTOP_RECORD", record},
             {L"LOCALAPPDATA", appData}};
    o.timeoutMs = 30000;
    return o;
  }

  RunResult QueueAdd(const std::wstring& arguments) {
    return RunProgram(L"\"" + install + L"qavqueueaddurl.exe\" " + arguments, Options());
  }

  // Every message the queue manager received, in order (one connection each).
  std::vector<std::string> Received(size_t expected, DWORD timeoutMs = 20000) {
    std::vector<std::string> out;
    if (!queueManager) return out;
    auto lines = queueManager->Messages(expected, timeoutMs);
    for (const std::string& line : lines) {
      long connection = std::stol(line), index = std::stol(line.substr(line.find(' ') + 1));
      out.push_back(queueManager->MessageBytes(connection, index).value_or("<too large to keep>"));
    }
    return out;
  }
  std::vector<std::string> Progress() { return ReadLines(queueManager->log(L"progress.log")); }
  std::optional<std::wstring> Agent(const std::wstring& tag) {
    return RegKey(HKEY_CURRENT_USER, kTarnwickKey, KEY_READ).ReadString(L"QAVAgent" + tag);
  }
  std::wstring CookieFile(const std::wstring& name) { return temp + L"QAV\\cookies\\" + name; }
  std::wstring WriteParamFile(const std::string& bytes, const std::wstring& name = L"request.$$$") {
    WriteFileBytes(temp + name, bytes);
    return temp + name;
  }

  TempDir dir;
  std::wstring install = dir / L"Tarnwick\\";
  std::wstring temp = dir / L"temp\\";
  std::wstring log = dir / L"log\\";
  std::wstring record = dir / L"desktop.txt";
  std::wstring appData = dir / L"appdata";  // the request log lies in Tarnwick\ below it
  std::unique_ptr<PipeServerProcess> queueManager;

  std::string LogText() { return ReadFileBytes(appData + L"\\Tarnwick\\bridge.log").value_or(""); }
  std::vector<RequestTrace> Traces() { return ReadTraces(LogText()); }
  // Waits (bounded) for n requests to have ended.
  std::vector<RequestTrace> EndedTraces(size_t n, DWORD timeoutMs = 20000) {
    std::vector<RequestTrace> ended;
    PumpUntil([&] {
      ended.clear();
      for (auto& t : Traces())
        if (!t.ending.empty()) ended.push_back(t);
      return ended.size() >= n;
    }, timeoutMs);
    return ended;
  }
};

// ---- Command forms --------------------------------------------------------------

struct RunningCase {
  std::wstring arguments;
  std::vector<std::string> messages;
  std::vector<std::string> progress;
  std::vector<std::wstring> linkExplorerArgs;  // empty: not started
  QueueAddExit exit = QueueAddExit::Delivered;
};

TEST_F(QueueAddTest, CommandFormsWithTheQueueManagerRunning) {
  const RunningCase cases[] = {
      {L"START", {}, {"101 1"}, {}},
      {L"stop", {}, {"101 0"}, {}},
      {L"Start", {}, {"101 1"}, {}},
      {L"\"START \"", {"ADDURL:START "}, {}, {}},
      {L"qavqueue=http://a/|http://b/", {"ADDURLS:http://a/|http://b/"}, {}, {}},
      {L"QAVQUEUE=x", {"ADDURL:QAVQUEUE=x"}, {}, {}},
      {L"http://a/ pagetitle=T", {"ADDURL:http://a/[<{(T)}>]"}, {}, {}},
      {L"http://a/ \"linktext= Link \" \"pagetitle=Page\"", {"ADDURL:http://a/[<{(Link)}>]"}, {}, {}},
      {L"", {"ADDURL:"}, {}, {}},
      {L"http://x/ linkexplorer", {}, {}, {L"http://x/"}, QueueAddExit::StartedLinkExplorer},
      {L"http://x/ pagetitle=linkexplorer", {}, {}, {L"http://x/"}, QueueAddExit::StartedLinkExplorer},
      {L"pagetitle=linkexplorer", {"ADDURL:pagetitle=linkexplorer"}, {}, {}},
  };
  for (const RunningCase& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.arguments));
    StartQueueManager();
    RemoveTree(log);
    ::CreateDirectoryW(log.c_str(), nullptr);
    RunResult r = QueueAdd(c.arguments);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, static_cast<DWORD>(c.exit));
    EXPECT_EQ(Received(c.messages.size(), 3000), c.messages);
    if (!c.progress.empty()) WaitForLines(queueManager->log(L"progress.log"), c.progress.size(), 3000);
    EXPECT_EQ(Progress(), c.progress);
    auto started = WaitForStandIns(log, c.linkExplorerArgs.empty() ? 0 : 1, 3000);
    if (c.linkExplorerArgs.empty()) {
      EXPECT_TRUE(started.empty());
    } else {
      ASSERT_EQ(started.size(), 1u);
      EXPECT_EQ(started[0].program, L"QAVLinkExplorer.exe");
      EXPECT_EQ(started[0].args, c.linkExplorerArgs);
    }
    queueManager.reset();
  }
}

struct NotRunningCase {
  std::wstring arguments;
  std::vector<std::wstring> queueManagerArgs;  // empty vector with started=false: nothing started
  bool started;
  std::wstring commandLineEnd;
};

TEST_F(QueueAddTest, CommandFormsWithTheQueueManagerNotRunning) {
  const NotRunningCase cases[] = {
      {L"START", {L"START"}, true, L" START"},
      {L"stop", {L"stop"}, true, L" stop"},
      {L"http://a/ pagetitle=T", {L"http://a/[<{(T)}>]"}, true, L" \"http://a/[<{(T)}>]\""},
      {L"", {L""}, true, L" \"\""},
      {L"qavqueue=http://a/", {}, false, L""},
  };
  for (const NotRunningCase& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.arguments));
    RemoveTree(log);
    ::CreateDirectoryW(log.c_str(), nullptr);
    RunResult r = QueueAdd(c.arguments);
    // Started with the request, or (a batch) dropped: the queue manager is never started for one.
    EXPECT_EQ(r.exitCode, static_cast<DWORD>(c.started ? QueueAddExit::StartedQueueManager : QueueAddExit::NotRunning));
    auto started = WaitForStandIns(log, c.started ? 1 : 0, 3000);
    if (!c.started) {
      ::Sleep(300);
      EXPECT_TRUE(ListFiles(log).empty());
      continue;
    }
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].program, L"QAVQueueManager.exe");
    EXPECT_EQ(started[0].args, c.queueManagerArgs);
    const std::wstring& cl = started[0].commandLine;
    EXPECT_EQ(cl.substr(cl.size() - std::min(cl.size(), c.commandLineEnd.size())), c.commandLineEnd);
  }
}

TEST_F(QueueAddTest, QuotesInTheRequestNeverAddOrSplitArguments) {
  // A quote reaches the program only through a file: typed on its command
  // line, it would be taken as the platform's grouping.
  std::wstring toQueueManager = WriteParamFile(
      "QAV Parameter File\r\nhttp://a/?x=\"y\" --evil \"z\r\npagetitle=say \"hi\" \"\r\n", L"one.$$$");
  QueueAdd(L"\"" + toQueueManager + L"\"");
  std::wstring toLinkExplorer = WriteParamFile(
      "QAV Parameter File\r\nhttp://b/?q=\"a\" b\r\npagetitle=linkexplorer\r\n", L"two.$$$");
  QueueAdd(L"\"" + toLinkExplorer + L"\"");
  // Each parameter file is gone once its program has ended, whichever way the request went.
  EXPECT_FALSE(FileExists(toQueueManager));
  EXPECT_FALSE(FileExists(toLinkExplorer));
  auto started = WaitForStandIns(log, 2);
  ASSERT_EQ(started.size(), 2u);
  std::sort(started.begin(), started.end(), [](auto& a, auto& b) { return a.program < b.program; });
  EXPECT_EQ(started[0].program, L"QAVLinkExplorer.exe");
  EXPECT_EQ(started[0].args, (std::vector<std::wstring>{L"http://b/?q=%22a%22 b"}));
  EXPECT_EQ(started[1].program, L"QAVQueueManager.exe");
  EXPECT_EQ(started[1].args,
            (std::vector<std::wstring>{L"http://a/?x=%22y%22 --evil %22z[<{(say \u201Dhi\u201D \u201D)}>]"}));
  // Over the pipe the request goes as it is: the message has its own length.
  StartQueueManager();
  QueueAdd(L"\"" + WriteParamFile("QAV Parameter File\r\nhttp://c/?x=\"y\"\r\npagetitle=\"T\"\r\n") + L"\"");
  EXPECT_EQ(Received(1), (std::vector<std::string>{"ADDURL:http://c/?x=\"y\"[<{(\"T\")}>]"}));
}

TEST_F(QueueAddTest, QuoteLookAlikesNeverSplitTheCommandLine) {
  ASSERT_EQ(::GetACP(), 1252u) << "the test prefix runs with code page 1252";
  // U+FF02 (full-width quotation mark) becomes a double quote for a program
  // that reads its command line through the ANSI API.
  const std::string fw = "\xEF\xBC\x82";
  QueueAdd(L"\"" + WriteParamFile("QAV Parameter File\r\nhttp://a/?x=" + fw + "y\r\npagetitle=a" + fw + " --evil " + fw +
                                      "b\r\n", L"one.$$$") + L"\"");
  QueueAdd(L"\"" + WriteParamFile("QAV Parameter File\r\nhttp://b/?q=" + fw + "a" + fw + " b\r\nlinkexplorer\r\n",
                                  L"two.$$$") + L"\"");
  auto started = WaitForStandIns(log, 2);
  ASSERT_EQ(started.size(), 2u);
  std::sort(started.begin(), started.end(), [](auto& a, auto& b) { return a.program < b.program; });
  EXPECT_EQ(started[0].program, L"QAVLinkExplorer.exe");
  EXPECT_EQ(started[0].args, (std::vector<std::wstring>{L"http://b/?q=%22a%22 b"}));
  EXPECT_EQ(started[0].ansiArgs, started[0].args);
  EXPECT_EQ(started[1].program, L"QAVQueueManager.exe");
  EXPECT_EQ(started[1].args, (std::vector<std::wstring>{L"http://a/?x=%22y[<{(a\u201D --evil \u201Db)}>]"}));
  ASSERT_EQ(started[1].ansiArgs.size(), 1u);  // one argument, whatever API reads it
  // The pipe message carries the text unchanged.
  StartQueueManager();
  QueueAdd(L"\"" + WriteParamFile("QAV Parameter File\r\nhttp://c/" + fw + "\r\npagetitle=" + fw + "T\r\n") + L"\"");
  EXPECT_EQ(Received(1), (std::vector<std::string>{"ADDURL:http://c/" + fw + "[<{(" + fw + "T)}>]"}));
}

TEST_F(QueueAddTest, ANulInTheRequestCutsNoCommandLineAndNoMessage) {
  using namespace std::string_literals;
  QueueAdd(L"\"" + WriteParamFile("QAV Parameter File\r\nhttp://nul.example/fi\0le.zip\r\npagetitle=Ti\0tle\r\n"s) + L"\"");
  auto started = WaitForStandIns(log, 1);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].args, (std::vector<std::wstring>{L"http://nul.example/fi%00le.zip[<{(Ti tle)}>]"}));
  EXPECT_TRUE(started[0].commandLine.ends_with(L"\"http://nul.example/fi%00le.zip[<{(Ti tle)}>]\"")) << WideToUtf8(started[0].commandLine);
  StartQueueManager();
  QueueAdd(L"\"" + WriteParamFile("QAV Parameter File\r\nhttp://nul.example/a\0b\r\npagetitle=x\0y\r\n"s) + L"\"");
  EXPECT_EQ(Received(1), (std::vector<std::string>{"ADDURL:http://nul.example/a%00b[<{(x y)}>]"}));
}

TEST_F(QueueAddTest, LongTitleIsShortenedAndTheLinkStillArrives) {
  // With no queue manager running, the link and title go on its command line.
  const std::string url = "https://long.example.com/file.zip?token=abc";
  const std::string title(40000, 'T');
  QueueAdd(L"\"" + WriteParamFile("QAV Parameter File\r\n" + url + "\r\npagetitle=" + title + "\r\n") + L"\"");
  auto started = WaitForStandIns(log, 1);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].program, L"QAVQueueManager.exe");
  ASSERT_EQ(started[0].args.size(), 1u);
  const std::wstring& arg = started[0].args[0];
  EXPECT_TRUE(arg.starts_with(Utf8ToWide(url) + L"[<{(TTTT")) << WideToUtf8(arg.substr(0, 80));
  EXPECT_TRUE(arg.ends_with(L"T)}>]"));
  EXPECT_LE(started[0].commandLine.size(), 32766u);
  EXPECT_GT(arg.size(), 30000u);  // shortened only as far as needed
}

struct CookieBytesCase {
  const char* name;
  std::string paramFile;    // empty: the request lines are the arguments below
  std::wstring arguments;
  std::string cookieFile;
};

TEST_F(QueueAddTest, CookieFilesHoldTheBytesTheBrowserSent) {
  ASSERT_EQ(::GetACP(), 1252u) << "the test prefix runs with code page 1252";
  // "é" and a full-width semicolon U+FF1B, which best fit would turn into ";".
  const std::wstring list = L"s=caf\u00E9; u=x\uFF1BSID=evil; SID=real";
  const std::string request = "QAV Parameter File\r\nhttp://www.ckutf.com/f\r\ncookielist=" + WideToUtf8(list) + "\r\n";
  std::string utf16 = "\xFF\xFE";
  for (wchar_t c : Utf8ToWide(request)) utf16 += std::string{static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
  const CookieBytesCase cases[] = {
      // As the browser's host writes it: the browser's own bytes come back.
      {"UTF-8 without a mark", request, L"", "s=caf\xC3\xA9; u=x\xEF\xBC\x9BSID=evil; SID=real\r\n"},
      // Otherwise the ANSI code page, where a missing character becomes "?".
      {"UTF-8 with a mark", "\xEF\xBB\xBF" + request, L"", "s=caf\xE9; u=x?SID=evil; SID=real\r\n"},
      {"UTF-16", utf16, L"", "s=caf\xE9; u=x?SID=evil; SID=real\r\n"},
      {"ANSI bytes", "QAV Parameter File\r\nhttp://www.ckutf.com/f\r\ncookielist=s=caf\xE9; t=\x80\r\n", L"",
       "s=caf\xE9; t=\x80\r\n"},
      {"request lines as arguments", "", L"http://www.ckutf.com/f \"cookielist=" + list + L"\"",
       "s=caf\xE9; u=x?SID=evil; SID=real\r\n"},
  };
  for (const CookieBytesCase& c : cases) {
    SCOPED_TRACE(c.name);
    ::DeleteFileW(CookieFile(L"ckutf.com.dat").c_str());
    QueueAdd(c.paramFile.empty() ? c.arguments : L"\"" + WriteParamFile(c.paramFile) + L"\"");
    EXPECT_EQ(ReadFileBytes(CookieFile(L"ckutf.com.dat")), c.cookieFile);
  }
}

TEST_F(QueueAddTest, NineCharacterUrlWithTitleTIsA25ByteMessage) {
  StartQueueManager();
  QueueAdd(L"http://a/ pagetitle=T");
  auto messages = Received(1);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].size(), 25u);
  EXPECT_EQ(messages[0], "ADDURL:http://a/[<{(T)}>]");
}

// ---- Parameter files --------------------------------------------------------------

TEST_F(QueueAddTest, ParameterFileIsReadFiledAndDeleted) {
  StartQueueManager();
  std::wstring path = WriteParamFile(
      "QAV Parameter File\r\nhttps://www.example.com/file.zip\r\npagetitle=File page\r\ncookies=FF\r\n"
      "agent=Mozilla/5.0 Param\r\ncookielist=sid=1; theme=dark\r\n");
  RunResult r = QueueAdd(L"\"" + path + L"\"");
  EXPECT_EQ(r.exitCode, 0u);
  EXPECT_EQ(Received(1), (std::vector<std::string>{"ADDURL:https://www.example.com/file.zip[<{(File page)}>]"}));
  EXPECT_FALSE(FileExists(path));
  EXPECT_EQ(ReadFileBytes(CookieFile(L"example.com.dat")), "sid=1; theme=dark\r\n");
  EXPECT_EQ(Agent(L"FF"), L"Mozilla/5.0 Param");
}

struct FileCase {
  const char* name;
  std::string bytes;
  bool deleted;
  std::string message;  // with {path} for the file's path
};

TEST_F(QueueAddTest, ParameterFileHeaderRules) {
  const FileCase cases[] = {
      {"header in other case", "qav parameter FILE\r\nhttp://c/\r\n", true, "ADDURL:http://c/"},
      {"header with a blank", "QAV Parameter File \r\nhttp://c/\r\n", false, "ADDURL:{path}"},
      {"empty file", "", false, "ADDURL:{path}"},
      {"header only", "QAV Parameter File\r\n", true, "ADDURL:{path}"},
      {"binary", std::string("\x00\x01\xFF\xFEQAV\x00\r\n\x80\x81", 12), false, "ADDURL:{path}"},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    StartQueueManager();
    std::wstring path = WriteParamFile(c.bytes);
    RunResult r = QueueAdd(L"\"" + path + L"\"");
    EXPECT_EQ(r.exitCode, 0u);
    std::string expected = c.message;
    if (size_t p = expected.find("{path}"); p != std::string::npos) expected.replace(p, 6, WideToUtf8(path));
    EXPECT_EQ(Received(1), std::vector<std::string>{expected});
    EXPECT_EQ(!FileExists(path), c.deleted);
    ::DeleteFileW(path.c_str());
    queueManager.reset();
  }
}

TEST_F(QueueAddTest, ParamfilePrefixReadsTheFileAsItIs) {
  StartQueueManager();
  std::wstring path = WriteParamFile("http://p/\r\npagetitle=Named\r\n");
  QueueAdd(L"\"paramfile=" + path + L"\"");
  EXPECT_EQ(Received(1), (std::vector<std::string>{"ADDURL:http://p/[<{(Named)}>]"}));
  EXPECT_TRUE(FileExists(path));  // not deleted
  queueManager.reset();
  StartQueueManager();
  QueueAdd(L"\"paramfile=" + temp + L"missing.txt\"");
  EXPECT_EQ(Received(1), (std::vector<std::string>{"ADDURL:paramfile=" + WideToUtf8(temp) + "missing.txt"}));
}

TEST_F(QueueAddTest, MissingParameterFileBecomesTheUrl) {
  StartQueueManager();
  QueueAdd(L"\"" + temp + L"gone.$$$\"");
  EXPECT_EQ(Received(1), (std::vector<std::string>{"ADDURL:" + WideToUtf8(temp) + "gone.$$$"}));
}

TEST_F(QueueAddTest, LockedParameterFileIsReportedAndKept) {
  StartQueueManager();
  std::wstring path = WriteParamFile("QAV Parameter File\r\nhttp://locked/\r\n");
  UniqueHandle writer(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  RunResult r = QueueAdd(L"\"" + path + L"\"");
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 1u);
  auto d = ReadDesktopRecords(record);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0][2], L"error");
  EXPECT_NE(d[0][5].find(L"Cannot open file"), std::wstring::npos);
  EXPECT_TRUE(FileExists(path));
  ::Sleep(300);
  EXPECT_TRUE(ReadLines(queueManager->log(L"messages.log")).empty());
}

TEST_F(QueueAddTest, TenMegabyteParameterFileArrivesWhole) {
  StartQueueManager();
  std::string title(10 << 20, 'T');
  for (size_t i = 0; i < title.size(); i += 101) title[i] = static_cast<char>('a' + i % 26);
  std::wstring path = WriteParamFile("QAV Parameter File\r\nhttp://big/\r\npagetitle=" + title + "\r\n");
  RunResult r = QueueAdd(L"\"" + path + L"\"");
  EXPECT_EQ(r.exitCode, 0u);
  std::string expected = "ADDURL:http://big/[<{(" + title + ")}>]";
  auto lines = queueManager->Messages(1, 30000);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "1 1 " + std::to_string(expected.size()) + " " + Md5Hex(expected));
}

// ---- Encodings ----------------------------------------------------------------------

TEST_F(QueueAddTest, TitleReachesThePipeAsUtf8WhateverTheFileEncoding) {
  const std::wstring title = L"Gr\u00FC\u00DFe \u2013 \u041F\u0440\u0438\u0432\u0435\u0442 \u2013 \u65E5\u672C\u8A9E";
  const std::wstring text = L"QAV Parameter File\r\nhttp://e/\r\npagetitle=" + title + L"\r\n";
  auto utf16 = [&](bool be) {
    std::string out = be ? "\xFE\xFF" : "\xFF\xFE";
    for (wchar_t c : text) {
      out += static_cast<char>(be ? c >> 8 : c & 0xFF);
      out += static_cast<char>(be ? c & 0xFF : c >> 8);
    }
    return out;
  };
  struct Case { const char* name; std::string bytes; std::wstring title; };
  std::vector<Case> cases = {
      {"UTF-8 with mark", "\xEF\xBB\xBF" + WideToUtf8(text), title},
      {"UTF-16 LE with mark", utf16(false), title},
      {"UTF-16 BE with mark", utf16(true), title},
      {"UTF-8 without mark", WideToUtf8(text), title},
      {"ASCII", "QAV Parameter File\r\nhttp://e/\r\npagetitle=Plain title\r\n", L"Plain title"},
      {"ANSI bytes", "QAV Parameter File\r\nhttp://e/\r\npagetitle=Gr\xFC\xDF" "e\r\n", L"Gr\u00FC\u00DFe"},
  };
  ASSERT_EQ(::GetACP(), 1252u) << "the test prefix runs with code page 1252";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartQueueManager();
    QueueAdd(L"\"" + WriteParamFile(c.bytes) + L"\"");
    EXPECT_EQ(Received(1), std::vector<std::string>{"ADDURL:http://e/[<{(" + WideToUtf8(c.title) + ")}>]"});
    queueManager.reset();
  }
}

// ---- A queue manager that cannot be reached --------------------------------------

TEST_F(QueueAddTest, BusyPipeDropsTheRequestAndEndsInBoundedTime) {
  StartQueueManager(L"--instances 1");
  UniqueHandle holder(::CreateFileW(L"\\\\.\\pipe\\QAVQueueURLPipeServer", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(holder.valid());
  RunResult r = QueueAdd(L"http://busy/");
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, static_cast<DWORD>(QueueAddExit::NotConnected));
  EXPECT_TRUE(ReadLines(queueManager->log(L"messages.log")).empty());
  // It waits 3000 ms for a free pipe, then pauses 1000 ms; wide bounds.
  EXPECT_GE(r.elapsed.count(), 3900);
  EXPECT_LT(r.elapsed.count(), 15000);
}

// Programs that wait for the queue manager's next pipe instance are all
// woken when it is made, and only one can have it: the others wait again for
// what is left of their 3000 ms instead of dropping their links.
TEST_F(QueueAddTest, ProgramsWaitingForThePipeEachDeliverTheirLink) {
  StartQueueManager(L"--accept-delay 600");
  std::vector<std::thread> programs;
  std::set<std::string> expected;
  for (int i = 0; i < 3; ++i) {
    const std::wstring url = L"http://waiting.example.com/" + std::to_wstring(i);
    expected.insert("ADDURL:" + WideToUtf8(url));
    programs.emplace_back([this, url] { QueueAdd(url); });
  }
  for (auto& p : programs) p.join();
  auto messages = Received(3, 10000);
  EXPECT_EQ(std::set<std::string>(messages.begin(), messages.end()), expected) << LogText();
}

TEST_F(QueueAddTest, QueueManagerThatStopsReadingCannotHoldTheProgram) {
  StartQueueManager(L"--stop-after 0");
  RunResult r = QueueAdd(L"http://stuck/");
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, static_cast<DWORD>(QueueAddExit::NotRead));
  std::printf("non-reading queue manager: the program ended after %lld ms\n", static_cast<long long>(r.elapsed.count()));
}

TEST_F(QueueAddTest, QueueManagerWindowThatDoesNotAnswer) {
  StartQueueManager(L"--hang");
  RunResult start = QueueAdd(L"START");
  EXPECT_FALSE(start.timedOut);
  EXPECT_EQ(start.exitCode, 0u);
  RunResult add = QueueAdd(L"http://hung/");
  EXPECT_FALSE(add.timedOut);
  EXPECT_EQ(Received(1), (std::vector<std::string>{"ADDURL:http://hung/"}));
}

// ---- The exit code: whether the request went on ------------------------------------

// One row per outcome the program can be brought to here; the host replies by
// the code (a pipe that breaks between the connect and the write, and a
// window that takes no message, are left to the rules' own table: neither can
// be brought about on purpose; a pipe that breaks after the write, with the
// message unread, is a row).
struct ExitCase {
  const char* name;
  std::wstring queueManager;  // stand-in queue manager's arguments, "-" for none running
  std::wstring arguments;     // {long} is a parameter file with a URL too long for any command line
  QueueAddExit exit;
  size_t messages;  // what the queue manager holds afterwards
};

TEST_F(QueueAddTest, TheExitCodeSaysWhatBecameOfTheRequest) {
  const ExitCase cases[] = {
      {"delivered over the pipe", L"", L"http://delivered/", QueueAddExit::Delivered, 1},
      {"START posted to the window", L"", L"START", QueueAddExit::Delivered, 0},
      {"a batch delivered", L"", L"qavqueue=http://a/|http://b/", QueueAddExit::Delivered, 1},
      {"the queue manager started with the URL", L"-", L"http://started/", QueueAddExit::StartedQueueManager, 0},
      {"the queue manager started for START", L"-", L"START", QueueAddExit::StartedQueueManager, 0},
      {"the link explorer started", L"", L"http://x/ linkexplorer", QueueAddExit::StartedLinkExplorer, 0},
      {"a window without its pipe", L"--pipe NotTheQueuePipe", L"http://nopipe/", QueueAddExit::NotConnected, 0},
      {"a pipe that is never read", L"--stop-after 0", L"http://unread/", QueueAddExit::NotRead, 0},
      {"a queue manager that ends with the message unread", L"--end-unread-after 500", L"http://ended/",
       QueueAddExit::PipeBroken, 0},
      {"a URL too long for any command line", L"-", L"{long}", QueueAddExit::TooLong, 0},
      {"a batch and no queue manager", L"-", L"qavqueue=http://a/", QueueAddExit::NotRunning, 0},
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveTree(log);
    ::CreateDirectoryW(log.c_str(), nullptr);
    if (c.queueManager != L"-") StartQueueManager(c.queueManager);
    std::wstring arguments = c.arguments;
    if (arguments == L"{long}")
      arguments = L"\"" + WriteParamFile("QAV Parameter File\r\nhttp://long.example/" + std::string(40000, 'x') + "\r\n") + L"\"";
    RunResult r = QueueAdd(arguments);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, static_cast<DWORD>(c.exit));
    if (queueManager) {
      // Nothing arrives later: what the queue manager holds is all it gets.
      if (c.messages == 0) ::Sleep(300);
      EXPECT_EQ(Received(c.messages, 3000).size(), c.messages);
      EXPECT_EQ(ReadLines(queueManager->log(L"messages.log")).size(), c.messages);
    }
    queueManager.reset();
  }
  // The queue manager's program is missing: nothing can be started.
  ::DeleteFileW((install + L"QAVQueueManager.exe").c_str());
  RunResult r = QueueAdd(L"http://nothing-to-start/");
  EXPECT_EQ(r.exitCode, static_cast<DWORD>(QueueAddExit::NotStarted));
}

// ---- The whole chain ---------------------------------------------------------------

class ChainTest : public QueueAddTest {
 protected:
  RunResult Host(const std::string& text) {
    RunOptions o = Options();
    o.input = Frame("{\"text\":\"" + text + "\"}");
    return RunProgram(L"\"" + BinDir() + L"qavchromemsghost.exe\"", o);
  }
  InstallLocationScope registry{install};
};

TEST_F(ChainTest, BrowserFrameToTheQueueManager) {
  StartQueueManager();
  const std::string title = "\xC3\x9C" "berschrift \xE2\x80\x93 \xD0\x97\xD0\xB0\xD0\xB3\xD0\xBE\xD0\xBB\xD0\xBE\xD0\xB2\xD0\xBE\xD0\xBA";
  RunResult r = Host("QAVQueue Parameter File%0D%0Ahttps://www.shop.example.co.uk/item?id=1%0D%0A"
                     "pagetitle=" + title + "%0D%0Acookies=FF%0D%0Aagent=Mozilla/5.0 (Chain) Test%0D%0A"
                     "cookielist=a=1%0D%0Acookielist=b=2; a=3%0D%0Acookielist={secure}c=4; d=5");
  EXPECT_EQ(r.exitCode, 0u);
  EXPECT_EQ(r.output, std::string("\x25\x00\x00\x00", 4) + "{\"text\": \"OK\", \"handover\": \"started\"}");
  auto messages = Received(1);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "ADDURL:https://www.shop.example.co.uk/item?id=1[<{(" + title + ")}>]");
  // Each cookie list replaced the one before it.
  PumpUntil([&] { return ListFiles(temp, L"qavparams*").empty(); }, 5000);
  EXPECT_EQ(ReadFileBytes(CookieFile(L"example.co.uk.dat")), "{secure}c=4; d=5\r\n");
  EXPECT_EQ(ListFiles(temp + L"QAV\\cookies\\"), std::vector<std::wstring>{L"example.co.uk.dat"});
  EXPECT_EQ(Agent(L"FF"), L"Mozilla/5.0 (Chain) Test");
  EXPECT_TRUE(ListFiles(temp, L"qavparams*").empty());  // read and deleted
  EXPECT_TRUE(ReadDesktopRecords(record).empty());
}

// The host's reply tells the truth to the end of the chain: started only when
// the queue manager has read the link, not-delivered only when it provably
// never reached it, unknown wherever it may have. One stand-in queue manager a
// row, through the built host and queue-add program.
struct QueueManagerCase {
  const char* name;
  std::wstring queueManager;  // the stand-in's options
  const char* reply;          // the reply's handover word
  size_t messages;            // what the queue manager holds once the reply is in, and afterwards
};

const QueueManagerCase kQueueManagerCases[] = {
    {"reads at once", L"", "started", 1},
    {"reads 5 s after accepting", L"--read-after 5000", "started", 1},
    {"reads 9 s after accepting", L"--read-after 9000", "started", 1},
    {"reads and ends at once", L"--close-after-packets 1", "started", 0},  // it keeps no record: it ended
    {"its pipe comes late and is never read", L"--pipe-after 2300 --stop-after 0", "unknown", 0},
    {"accepts and never reads", L"--stop-after 0", "unknown", 0},
    {"accepts and ends without reading during the program's pause", L"--end-unread-after 300", "not-delivered", 0},
    {"accepts and ends without reading after the program's pause", L"--end-unread-after 2500", "not-delivered", 0},
    {"a window without its pipe", L"--pipe NotTheQueuePipe", "not-delivered", 0},
};

class TheReplyForAQueueManagerThat : public ChainTest, public ::testing::WithParamInterface<QueueManagerCase> {};

TEST_P(TheReplyForAQueueManagerThat, SaysWhatBecameOfTheLink) {
  const QueueManagerCase& c = GetParam();
  StartQueueManager(c.queueManager);
  RunResult r = Host("QAVQueue Parameter File%0D%0Ahttp://queue-manager.example/file.zip%0D%0Apagetitle=T");
  EXPECT_EQ(r.exitCode, 0u);
  EXPECT_EQ(r.output, Frame(std::string("{\"text\": \"OK\", \"handover\": \"") + c.reply + "\"}"));
  // Within the host's documented bound (with room for a slow start).
  EXPECT_LT(r.elapsed.count(), static_cast<long long>(kQueueAddOutcomeBoundMs) + 5000);
  // What the queue manager holds when the reply comes is all it ever gets.
  EXPECT_EQ(ReadLines(queueManager->log(L"messages.log")).size(), c.messages);
  ::Sleep(1000);
  EXPECT_EQ(ReadLines(queueManager->log(L"messages.log")).size(), c.messages);
  if (c.messages == 1) {
    EXPECT_EQ(Received(1), (std::vector<std::string>{"ADDURL:http://queue-manager.example/file.zip[<{(T)}>]"}));
  }
}

INSTANTIATE_TEST_SUITE_P(QueueManagers, TheReplyForAQueueManagerThat, ::testing::ValuesIn(kQueueManagerCases),
                         test::ByRowName());

TEST_F(ChainTest, TheQueueManagerHoldsExactlyOneMessageWhenTheReplySaysStarted) {
  StartQueueManager();
  RunResult r = Host("QAVQueue Parameter File%0D%0Ahttp://once.example/file.zip");
  EXPECT_EQ(r.output, Frame("{\"text\": \"OK\", \"handover\": \"started\"}"));
  // The reply came after the queue manager had it: it is there at once.
  EXPECT_EQ(ReadLines(queueManager->log(L"messages.log")).size(), 1u);
  ::Sleep(1000);
  EXPECT_EQ(Received(1), (std::vector<std::string>{"ADDURL:http://once.example/file.zip"}));
}

// A link of 100,000 URLs (a page's batch, some 3 MiB) is read by the queue
// manager in many packets, within the wait: started, and it arrives whole.
TEST_F(ChainTest, AHundredThousandUrlsAreStarted) {
  StartQueueManager();
  std::string urls;
  for (int i = 0; i < 100000; ++i) urls += "http://batch.example.com/file" + std::to_string(i) + ".zip|";
  const std::string url = "http://batch.example.com/?links=" + urls;
  RunResult r = Host("QAVQueue Parameter File%0D%0A" + url);
  EXPECT_EQ(r.output, Frame("{\"text\": \"OK\", \"handover\": \"started\"}"));
  const std::string expected = "ADDURL:" + url;
  auto lines = queueManager->Messages(1, 5000);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "1 1 " + std::to_string(expected.size()) + " " + Md5Hex(expected));
}

// A message the queue manager is still reading when the program's wait is
// over (a long one, read slowly): the program cannot know whether it will be
// read, nor can the host. The rest of it is never written: the queue
// manager never holds the whole message.
TEST_F(ChainTest, AMessageStillBeingReadAtTheProgramsDeadlineIsUnknown) {
  StartQueueManager(L"--read-delay 400");
  std::string urls;
  for (int i = 0; urls.size() < (3u << 20); ++i) urls += "http://slow.example.com/file" + std::to_string(i) + ".zip|";
  RunResult r = Host("QAVQueue Parameter File%0D%0Ahttp://slow.example.com/?links=" + urls);
  EXPECT_EQ(r.output, Frame("{\"text\": \"OK\", \"handover\": \"unknown\"}"));
  EXPECT_GE(r.elapsed.count(), static_cast<long long>(kMessageReadWaitMs)) << "it waited for the reading";
  EXPECT_LT(r.elapsed.count(), static_cast<long long>(kQueueAddOutcomeBoundMs) + 5000);
  ::Sleep(1000);
  EXPECT_TRUE(ReadLines(queueManager->log(L"messages.log")).empty());
}

// An error stops the queue-add program (its parameter file held open by
// another program), and its error box stays open longer than the host waits:
// the host replies at once what the program decided, not when the box closes.
TEST_F(ChainTest, AnErrorBoxHeldOpenDoesNotHoldTheReply) {
  StartQueueManager();
  UniqueHandle release(::CreateEventW(nullptr, TRUE, FALSE, kDesktopReleaseEvent));
  ASSERT_TRUE(release.valid());
  ::ResetEvent(release.get());
  // Holds every parameter file open for writing as soon as the host has let go of it.
  std::atomic<bool> stop{false};
  std::vector<UniqueHandle> held;
  std::thread holder([&] {
    while (!stop) {
      if (held.empty())
        for (const std::wstring& name : ListFiles(temp, L"qavparams*")) {
          UniqueHandle h(::CreateFileW((temp + name).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                       nullptr));
          if (h) held.push_back(std::move(h));
        }
      ::Sleep(1);
    }
  });
  RunOptions o = Options();
  o.input = Frame("{\"text\":\"QAVQueue Parameter File%0D%0Ahttp://held.example/file.zip\"}");
  o.env[kDesktopHoldVar] = std::to_wstring(kQueueAddOutcomeBoundMs + 30000);
  RunResult r = RunProgram(L"\"" + BinDir() + L"qavchromemsghost.exe\"", o);
  const bool boxOpen = !ReadDesktopRecords(record).empty();
  ::SetEvent(release.get());
  stop = true;
  holder.join();
  EXPECT_EQ(r.output, Frame("{\"text\": \"OK\", \"handover\": \"not-delivered\"}"));
  EXPECT_LT(r.elapsed.count(), static_cast<long long>(kQueueAddOutcomeBoundMs)) << "the reply came within the bound";
  EXPECT_TRUE(boxOpen) << "the error box was up when the reply came";
  auto d = ReadDesktopRecords(record);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0][2], L"error");
  EXPECT_NE(d[0][5].find(L"Cannot open file"), std::wstring::npos);
  auto traces = EndedTraces(1);
  ASSERT_EQ(traces.size(), 1u) << LogText();
  EXPECT_TRUE(traces[0].ending.starts_with("lost: Cannot open file")) << traces[0].ending;
  EXPECT_TRUE(ReadLines(queueManager->log(L"messages.log")).empty());
}

TEST_F(ChainTest, TwentyRequestsWithinTwoSecondsArriveOnceEach) {
  StartQueueManager();
  std::vector<std::thread> hosts;
  std::set<std::string> expected;
  for (int i = 0; i < 20; ++i) {
    std::string url = "http://burst.example.com/" + std::to_string(i);
    expected.insert("ADDURL:" + url + "[<{(Item " + std::to_string(i) + ")}>]");
    hosts.emplace_back([this, url, i] {
      Host("QAVQueue Parameter File%0D%0A" + url + "%0D%0Apagetitle=Item " + std::to_string(i));
    });
    ::Sleep(90);
  }
  for (auto& h : hosts) h.join();
  auto messages = Received(20, 60000);
  EXPECT_EQ(messages.size(), 20u);
  EXPECT_EQ(std::set<std::string>(messages.begin(), messages.end()), expected);
  ::Sleep(1500);
  EXPECT_EQ(ReadLines(queueManager->log(L"messages.log")).size(), 20u);  // none twice
}


// ---- The request log -------------------------------------------------------------

std::vector<std::string> Events(const RequestTrace& t, const std::string& program) {
  std::vector<std::string> out;
  for (const LogLine& l : t.lines)
    if (l.program == program) out.push_back(l.event);
  return out;
}

TEST_F(ChainTest, OneRequestLeavesOneCompleteTraceUnderOneId) {
  StartQueueManager();
  const std::string secretCookie = "s3cr3tC00kieValue", agent = "Mozilla/5.0 (SecretAgent 77)", title = "Private Title Words";
  Host("QAVQueue Parameter File%0D%0Ahttps://user:pw@files.example.com/report.pdf?token=QUERYTOKEN%0D%0A"
       "pagetitle=" + title + "%0D%0Acookies=FF%0D%0Aagent=" + agent + "%0D%0Acookielist=zzsessname=" + secretCookie + "; a=1");
  ASSERT_EQ(Received(1).size(), 1u);
  auto traces = EndedTraces(1);
  ASSERT_EQ(Traces().size(), 1u) << LogText();
  const RequestTrace& t = traces.at(0);
  EXPECT_EQ(t.ending, "delivered");
  EXPECT_EQ(t.requestId.size(), 16u);
  EXPECT_EQ(Events(t, "qavchromemsghost"), (std::vector<std::string>{"frame", "request", "started", "queueadd", "reply"}));
  EXPECT_EQ(Events(t, "qavqueueaddurl"), (std::vector<std::string>{"form", "cookies", "request", "window", "pipe", "sent", "read", "exit", "end"}));
  EXPECT_EQ(t.url, "https://files.example.com/report.pdf");
  const std::string text = LogText();
  for (const std::string& secret : {secretCookie, agent, title, std::string("QUERYTOKEN"), std::string("pw@"), std::string("zzsessname")})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " appears in the log";
  EXPECT_NE(text.find("domain=example.com count=2"), std::string::npos) << text;
}

// The names of the steps an event's detail times, in order.
std::vector<std::string> StepNames(const RequestTrace& t, const std::string& program, const std::string& event) {
  std::vector<std::string> names;
  for (const LogLine& l : t.lines)
    if (l.program == program && l.event == event)
      for (const auto& [name, ms] : ParseStepTimes(l.detail)) {
        names.push_back(name);
        EXPECT_GE(ms, 0.0) << name;
      }
  return names;
}

TEST_F(ChainTest, EachProgramLogsHowLongEachOfItsStepsTook) {
  StartQueueManager();
  Host("QAVQueue Parameter File%0D%0Ahttps://steps.example.com/file.zip%0D%0Apagetitle=T");
  ASSERT_EQ(Received(1).size(), 1u);
  auto traces = EndedTraces(1);
  ASSERT_EQ(traces.size(), 1u) << LogText();
  EXPECT_EQ(StepNames(traces[0], "qavchromemsghost", "reply"),
            (std::vector<std::string>{"read", "cut", "digest", "select", "expand", "file", "checks", "start", "pause",
                                      "outcome", "reply"}))
      << LogText();
  EXPECT_EQ(StepNames(traces[0], "qavqueueaddurl", "read"),
            (std::vector<std::string>{"start-up", "load", "parse", "connect", "message", "queue", "send", "pause"}))
      << LogText();
  // The host's pause is a step of its own, timed as the pause it is.
  for (const LogLine& l : traces[0].lines) {
    if (l.event != "reply") continue;
    for (const auto& [name, ms] : ParseStepTimes(l.detail)) {
      if (name == "pause") {
        EXPECT_GE(ms, kHandOverPauseMs * 0.9);
      }
    }
  }
}

TEST_F(ChainTest, WithoutAQueueManagerTheRequestIsHandedOver) {
  Host("QAVQueue Parameter File%0D%0Ahttp://handed.example.com/x%0D%0Apagetitle=T");
  auto traces = EndedTraces(1);
  ASSERT_EQ(traces.size(), 1u) << LogText();
  EXPECT_EQ(traces[0].ending, "handed-over");
  EXPECT_NE(LogText().find("program=QAVQueueManager.exe"), std::string::npos);
}

TEST_F(ChainTest, AQueueManagerThatCannotBeStartedIsALostLinkWithItsReason) {
  ::DeleteFileW((install + L"QAVQueueManager.exe").c_str());
  Host("QAVQueue Parameter File%0D%0Ahttp://lost.example.com/x");
  auto traces = EndedTraces(1);
  ASSERT_EQ(traces.size(), 1u) << LogText();
  EXPECT_TRUE(traces[0].ending.starts_with("lost: QAVQueueManager.exe could not be started")) << traces[0].ending;
  // qavsetup log shows it: time, host, how it ended.
  CopyProgram(L"qavsetup.exe", install + L"qavsetup.exe");
  RunOptions o = Options();
  RunResult r = RunProgram(L"\"" + install + L"qavsetup.exe\" log --last 5", o);
  EXPECT_EQ(r.exitCode, 0u);
  EXPECT_NE(r.output.find("lost.example.com  lost: QAVQueueManager.exe could not be started"), std::string::npos) << r.output;
}

TEST_F(ChainTest, TwentyRequestsAtOnceLeaveTwentyCompleteTraces) {
  StartQueueManager();
  std::vector<std::thread> hosts;
  std::vector<std::string> replies(20);
  for (int i = 0; i < 20; ++i)
    hosts.emplace_back([this, i, &replies] {
      replies[i] = Host("QAVQueue Parameter File%0D%0Ahttp://many.example.com/" + std::to_string(i)).output;
    });
  for (auto& h : hosts) h.join();
  // Every request ends its trace, whatever became of it: the stand-in queue
  // manager listens on one pipe instance at a time, and a program that comes
  // while it makes the next one finds no pipe for a moment and looks again
  // until its wait is over.
  auto traces = EndedTraces(20, 30000);
  EXPECT_EQ(traces.size(), 20u);
  size_t delivered = 0;
  for (const RequestTrace& t : traces) {
    if (t.ending == "delivered") ++delivered;
    else EXPECT_TRUE(t.ending.starts_with("lost: the queue manager's pipe")) << t.ending;
  }
  EXPECT_EQ(Received(delivered, 5000).size(), delivered) << "each delivered request arrived";
  EXPECT_GE(delivered, 15u);
  // Each host replied what became of its own request.
  const std::string started = Frame("{\"text\": \"OK\", \"handover\": \"started\"}");
  EXPECT_EQ(static_cast<size_t>(std::count(replies.begin(), replies.end(), started)), delivered);
  // Every line is whole: six fields and its own line break.
  const std::string text = LogText();
  size_t lines = 0;
  for (size_t s = 0, e; (e = text.find('\n', s)) != std::string::npos; s = e + 1, ++lines) {
    LogLine l;
    EXPECT_TRUE(ParseLogLine(text.substr(s, e - s), l)) << text.substr(s, e - s);
  }
  EXPECT_EQ(lines, static_cast<size_t>(std::count(text.begin(), text.end(), '\n')));
  EXPECT_TRUE(text.ends_with("\n"));
}

TEST_F(ChainTest, TheLogTurnsOverAtItsBoundAndNeverStopsARequest) {
  StartQueueManager();
  // Past 1 MiB the log becomes bridge.1.log.
  const std::wstring folder = appData + L"\\Tarnwick\\";
  ForceDirectories(folder);
  std::string old;
  while (old.size() <= (1u << 20)) old += FormatLogLine("2026-01-01T00:00:00.000Z", "qavchromemsghost", 1, "OLD0000000000000", "frame", "length=1");
  WriteFileBytes(folder + L"bridge.log", old);
  Host("QAVQueue Parameter File%0D%0Ahttp://rotate.example.com/x");
  ASSERT_EQ(Received(1).size(), 1u);
  ASSERT_EQ(EndedTraces(1).size(), 1u);
  EXPECT_EQ(ReadFileBytes(folder + L"bridge.1.log"), old);
  EXPECT_LT(LogText().size(), 4096u);
  EXPECT_EQ(LogText().find("OLD0000000000000"), std::string::npos);
  // A log that cannot be written (the folder is a file) costs the request nothing.
  queueManager.reset();
  StartQueueManager();
  RemoveTree(folder);
  WriteFileBytes(appData + L"\\Tarnwick", "not a folder");
  RunResult r = Host("QAVQueue Parameter File%0D%0Ahttp://nolog.example.com/x");
  EXPECT_EQ(r.exitCode, 0u);
  EXPECT_EQ(Received(1), (std::vector<std::string>{"ADDURL:http://nolog.example.com/x"}));
  // Nor does a log file that another program holds without sharing.
  ::DeleteFileW((appData + L"\\Tarnwick").c_str());
  ForceDirectories(folder);
  UniqueHandle holder(::CreateFileW((folder + L"bridge.log").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  queueManager.reset();
  StartQueueManager();
  r = Host("QAVQueue Parameter File%0D%0Ahttp://locked.example.com/x");
  EXPECT_EQ(r.exitCode, 0u);
  EXPECT_EQ(Received(1), (std::vector<std::string>{"ADDURL:http://locked.example.com/x"}));
}

TEST_F(ChainTest, TheLogCanBeSwitchedOff) {
  DWORD zero = 0;
  ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, kTarnwickKey, L"BridgeLog", REG_DWORD, &zero, sizeof zero), ERROR_SUCCESS);
  StartQueueManager();
  Host("QAVQueue Parameter File%0D%0Ahttp://off.example.com/x");
  ASSERT_EQ(Received(1).size(), 1u);
  ::Sleep(1500);
  EXPECT_EQ(LogText(), "");
}

}  // namespace
}  // namespace qav::test
