// The built host, started under Wine with a frame on its standard input, an
// installation of stand-ins, and a temporary folder and registry state of its own.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <utility>

#include "host/Dispatch.h"
#include "rules/bridge/Framing.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "bridge/Tarnwick.h"
#include "tests/support/RowNames.h"
#include "tools/StandInRecord.h"
#include "tools/harness/Harness.h"

namespace qav::test {
namespace {

// The host's whole answer: its reply as one frame, saying what became of the request.
std::string Reply(HandOver outcome) { return EncodeFrame(ReplyMessage(outcome)); }

std::string Json(const std::string& text) { return "{\"text\":\"" + text + "\"}"; }

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::CreateDirectoryW(install.c_str(), nullptr);
    ::CreateDirectoryW(temp.c_str(), nullptr);
    ::CreateDirectoryW(log.c_str(), nullptr);
  }

  // Puts stand-ins in the installation folder: the main program of the given
  // version variant, the queue-add program and the link explorer.
  void Install(const std::wstring& mainVariant = L"standin_v3_0.exe",
               const std::wstring& linkExplorerVariant = L"standin_v3_0.exe") {
    if (!mainVariant.empty()) CopyProgram(mainVariant, install + L"qav.exe");
    CopyProgram(L"standin_v3_0.exe", install + L"qavqueueaddurl.exe");
    if (!linkExplorerVariant.empty()) CopyProgram(linkExplorerVariant, install + L"qavlinkexplorer.exe");
  }

  RunOptions Options(const std::string& input) {
    RunOptions o;
    o.input = input;
    o.env = {{L"TEMP", temp}, {L"TMP", temp}, {L"QAV_STANDIN_LOG", log}, {L"QAV_DESKTOP_RECORD", record},
             {L"QAV_DESKTOP_ANSWER", answerYes ? L"yes" : L"no"}};
    o.currentDir = dir.path();
    return o;
  }

  RunResult Run(const std::string& input) { return Run(Options(input)); }
  RunResult Run(const RunOptions& o) {
    return RunProgram(L"\"" + BinDir() + L"qavchromemsghost.exe\"", o);
  }

  // Empties the folders a table row leaves behind, and the dialog record.
  void Fresh(std::initializer_list<const std::wstring*> folders) {
    for (const std::wstring* f : folders) {
      RemoveTree(*f);
      ::CreateDirectoryW(f->c_str(), nullptr);
    }
    ::DeleteFileW(record.c_str());
  }

  // Two hosts at once: the second starts `apartMs` after the first.
  std::pair<RunResult, RunResult> RunBoth(const std::string& firstFrame, const std::string& secondFrame,
                                          DWORD apartMs) {
    RunResult first, second;
    std::thread a([&] { first = Run(firstFrame); });
    ::Sleep(apartMs);
    second = Run(secondFrame);
    a.join();
    return {first, second};
  }
  std::vector<std::wstring> ParamFiles() { return ListFiles(temp, L"qavparams*"); }
  std::vector<std::vector<std::wstring>> Dialogs() { return ReadDesktopRecords(record); }
  std::vector<StandInRecord> Companions(size_t expected) { return WaitForStandIns(log, expected); }
  template <typename... A>
  void SetInstallLocation(A&&... args) {
    registry.reset();  // the old scope removes the key: before the new one writes it
    registry = std::make_unique<InstallLocationScope>(std::forward<A>(args)...);
  }

  TempDir dir;
  std::wstring install = dir / L"install\\";
  std::wstring temp = dir / L"temp\\";
  std::wstring log = dir / L"log\\";
  std::wstring record = dir / L"desktop.txt";
  bool answerYes = false;
  std::unique_ptr<InstallLocationScope> registry = std::make_unique<InstallLocationScope>(install);
};

void ExpectNotInstalledPrompt(const std::vector<std::wstring>& r) {
  ASSERT_GE(r.size(), 7u);
  EXPECT_EQ(r[0], L"message");
  EXPECT_EQ(r[2], L"warning");
  EXPECT_EQ(r[3], L"yesno");
  EXPECT_EQ(r[5], kNotInstalledText);
}

// ---- Dispatch by header ----------------------------------------------------

struct HeaderCase {
  const char* name;
  std::string text;        // the "text" value as sent
  std::wstring program;    // stand-in expected to start
  std::string fileBytes;   // parameter file contents
};

const HeaderCase kHeaderCases[] = {
    {"MainProgram", "QAV Parameter File%0D%0Ahttp://a.example/x%0D%0Apagetitle=T", L"qav.exe",
     "QAV Parameter File\r\nhttp://a.example/x\r\npagetitle=T"},
    {"QueueAddProgram", "QAVQueue Parameter File%0D%0Ahttp://b.example/%0D%0Acookies=FF%0D%0A", L"qavqueueaddurl.exe",
     "QAV Parameter File\r\nhttp://b.example/\r\ncookies=FF\r\n"},
    {"LinkExplorer", "QAVLE Parameter File%0D%0Ahttp://c.example/", L"qavlinkexplorer.exe",
     "QAV Parameter File\r\nhttp://c.example/"},
    // Non-ASCII (UTF-8 from the browser), escapes and lower-case breaks stay as sent.
    {"BytesAsSent", "QAVQueue Parameter File%0D%0Ahttp://d.example/\xC3\xA9\xE2\x82\xAC%0d%0a\\\"q\\u00e9%20%0D%0A%0D%0A",
     L"qavqueueaddurl.exe",
     "QAV Parameter File\r\nhttp://d.example/\xC3\xA9\xE2\x82\xAC%0d%0a\\\"q\\u00e9%20\r\n\r\n"},
};

class EachHeader : public HostTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(EachHeader, StartsItsProgramWithItsOwnParameterFile) {
  Install();
  const HeaderCase& c = GetParam();
  RunResult r = Run(Frame(Json(c.text)));
  EXPECT_EQ(r.exitCode, 0u);
  EXPECT_EQ(r.output, Reply(HandOver::Started));
  auto started = Companions(1);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].program, c.program);
  ASSERT_EQ(started[0].args.size(), 1u);
  const std::wstring& path = started[0].args[0];
  EXPECT_EQ(FolderOf(path), temp);
  EXPECT_EQ(path.substr(temp.size(), 9), L"qavparams");
  EXPECT_EQ(started[0].commandLine, L"\"" + install + c.program + L"\" \"" + path + L"\"");
  ASSERT_TRUE(started[0].param.has_value());
  EXPECT_EQ(*started[0].param, c.fileBytes);
  EXPECT_TRUE(Dialogs().empty());
}

INSTANTIATE_TEST_SUITE_P(Headers, EachHeader, ::testing::ValuesIn(kHeaderCases), test::ByRowName());

TEST_F(HostTest, EveryRequestGetsItsOwnParameterFile) {
  Install();
  Run(Frame(Json("QAV Parameter File%0D%0Ahttp://one.example/")));
  Run(Frame(Json("QAV Parameter File%0D%0Ahttp://two.example/")));
  auto started = Companions(2);
  ASSERT_EQ(started.size(), 2u);
  EXPECT_NE(started[0].args[0], started[1].args[0]);
  EXPECT_EQ(ParamFiles().size(), 2u);
}

TEST_F(HostTest, StaleParameterFilesAreRemovedAndRecentOnesKept) {
  Install();
  auto makeFile = [&](const std::wstring& name, ULONGLONG ageHours) {
    WriteFileBytes(temp + name, "old");
    UniqueHandle f(::CreateFileW((temp + name).c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    FILETIME now;
    ::GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER t{{now.dwLowDateTime, now.dwHighDateTime}};
    t.QuadPart -= ageHours * 3600ull * 10'000'000ull;
    FILETIME then{t.LowPart, t.HighPart};
    ::SetFileTime(f.get(), nullptr, nullptr, &then);
  };
  makeFile(L"qavparams.$$$", 49);
  makeFile(L"qavparams-OLD.$$$", 25);
  makeFile(L"qavparams-RECENT.$$$", 2);
  makeFile(L"other.txt", 100);
  Run(Frame(Json("QAV Parameter File%0D%0Ahttp://a/")));
  EXPECT_FALSE(FileExists(temp + L"qavparams.$$$"));
  EXPECT_FALSE(FileExists(temp + L"qavparams-OLD.$$$"));
  EXPECT_TRUE(FileExists(temp + L"qavparams-RECENT.$$$"));
  EXPECT_TRUE(FileExists(temp + L"other.txt"));
}

// ---- The positional cut ------------------------------------------------------

enum class Outcome { Dispatched, NotInstalled, InvalidInputDialog, Nothing, ApplicationError };

struct CutCase {
  const char* name;
  std::string input;       // whole standard input
  Outcome outcome;
  std::string request;     // the main program's parameter file, when dispatched
};

// A cut that begins with the header starts the main program's stand-in,
// whose record shows the parameter file, and so the request text cut. One
// program start for each outcome; every row of the cut itself, and of the
// frame's reading, is a framing rules test (tests/rules/FramingTest).
const std::string kHeader = "QAV Parameter File";
const CutCase kCutCases[] = {
    {"plain", Frame("{\"text\":\"" + kHeader + "abc\"}"), Outcome::Dispatched, kHeader + "abc"},
    {"empty value", Frame("{\"text\":\"\"}"), Outcome::NotInstalled, ""},
    {"blank before colon", Frame("{\"text\" :\"" + kHeader + "abc\"}"), Outcome::InvalidInputDialog, ""},
    {"number value", Frame("{\"text\":123}"), Outcome::Nothing, ""},
    {"two bytes only", std::string("\x05\x00", 2), Outcome::ApplicationError, ""},
};

class TheCut : public HostTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(TheCut, OfTheRequestTextGivesItsOutcome) {
  Install();
  const CutCase& c = GetParam();
  RunResult r = Run(c.input);
  EXPECT_FALSE(r.timedOut);
  auto dialogs = Dialogs();
  switch (c.outcome) {
    case Outcome::Dispatched: {
      EXPECT_EQ(r.exitCode, 0u);
      EXPECT_EQ(r.output, Reply(HandOver::Started));
      auto started = Companions(1);
      ASSERT_EQ(started.size(), 1u);
      EXPECT_EQ(started[0].program, L"qav.exe");
      EXPECT_EQ(started[0].param.value_or("?"), c.request);
      EXPECT_TRUE(dialogs.empty());
      break;
    }
    case Outcome::NotInstalled:
      EXPECT_EQ(r.exitCode, 0u);
      EXPECT_EQ(r.output, Reply(HandOver::NotInstalled));
      EXPECT_TRUE(ParamFiles().empty());  // written, then removed: no program reads it
      ASSERT_EQ(dialogs.size(), 1u);
      ExpectNotInstalledPrompt(dialogs[0]);
      break;
    case Outcome::InvalidInputDialog:
      EXPECT_EQ(r.exitCode, 0u);
      EXPECT_EQ(r.output, "");
      EXPECT_TRUE(ParamFiles().empty());
      ASSERT_EQ(dialogs.size(), 1u);
      EXPECT_EQ(dialogs[0], (std::vector<std::wstring>{L"message", L"Error", L"error", L"ok", L"app",
                                                       L"QAV Chrome Extention: Invalid input error", L"ok"}));
      break;
    case Outcome::Nothing:
      EXPECT_EQ(r.exitCode, 0u);
      EXPECT_EQ(r.output, "");
      EXPECT_TRUE(ParamFiles().empty());
      EXPECT_TRUE(dialogs.empty());
      break;
    case Outcome::ApplicationError:
      EXPECT_EQ(r.exitCode, 1u);
      EXPECT_EQ(r.output, "");
      EXPECT_TRUE(ParamFiles().empty());
      ASSERT_EQ(dialogs.size(), 1u);
      EXPECT_EQ(dialogs[0], (std::vector<std::wstring>{L"message", L"Application Error", L"error", L"ok",
                                                       L"task", L"EReadError: Stream read error.", L"ok"}));
      break;
  }
  if (c.outcome != Outcome::Dispatched) {
    EXPECT_TRUE(Companions(0).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Messages, TheCut, ::testing::ValuesIn(kCutCases), test::ByRowName());

TEST_F(HostTest, MessageArrivingOneByteAtATimeGivesTheSameResult) {
  Install();
  RunOptions o = Options(Frame(Json("QAV Parameter File%0D%0Ahttp://slow.example/")));
  o.writeChunk = 1;
  o.writeDelayMs = 2;
  RunResult r = Run(o);
  EXPECT_EQ(r.output, Reply(HandOver::Started));
  auto started = Companions(1);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].param.value_or(""), "QAV Parameter File\r\nhttp://slow.example/");
}

TEST_F(HostTest, OneMebibyteMessageIsCarriedWhole) {
  Install();
  std::string big(1 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>('a' + i % 26);
  RunResult r = Run(Frame(Json("QAVQueue Parameter File%0D%0Ahttp://big/%0D%0Apagetitle=" + big)));
  EXPECT_EQ(r.output, Reply(HandOver::Started));
  auto started = Companions(1);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].param.value_or(""), "QAV Parameter File\r\nhttp://big/\r\npagetitle=" + big);
}

// ---- Installation checks ------------------------------------------------------

TEST_F(HostTest, TheNotInstalledPromptOpensTheDownloadPageOnlyOnYes) {
  for (const bool yes : {true, false}) {
    SCOPED_TRACE(yes ? "yes" : "no");
    Fresh({&temp});
    answerYes = yes;
    RunResult r = Run(Frame(Json("QAVQueue Parameter File%0D%0Ahttp://a/")));
    // Whatever the answer, nothing was handed on, and the reply says so.
    EXPECT_EQ(r.output, Reply(HandOver::NotInstalled));
    auto d = Dialogs();
    ASSERT_EQ(d.size(), yes ? 2u : 1u);
    ExpectNotInstalledPrompt(d[0]);
    EXPECT_EQ(d[0][6], yes ? L"yes" : L"no");
    if (yes) {
      ASSERT_EQ(d[1].size(), 2u);
      EXPECT_EQ(d[1][0], L"open");
      EXPECT_NE(d[1][1].find(L"/getqav.php?ref=chrome"), std::wstring::npos);
    }
    EXPECT_TRUE(ParamFiles().empty());  // no program reads it: removed
  }
}

struct NothingToStartCase {
  const char* name;
  std::wstring linkExplorerVariant;
  std::string text;
};

const NothingToStartCase kNothingToStartCases[] = {
    {"the selected program is missing", L"", "QAVLE Parameter File%0D%0Ahttp://le/"},
    {"a header in other letter case selects nothing", L"standin_v3_0.exe", "qavqueue parameter file%0D%0Ahttp://a/"},
};

class NoProgramToStart : public HostTest, public ::testing::WithParamInterface<NothingToStartCase> {};

TEST_P(NoProgramToStart, GivesTheNotInstalledPrompt) {
  const NothingToStartCase& c = GetParam();
  Install(L"standin_v3_0.exe", c.linkExplorerVariant);
  RunResult r = Run(Frame(Json(c.text)));
  EXPECT_EQ(r.output, Reply(HandOver::NotInstalled));
  ASSERT_EQ(Dialogs().size(), 1u);
  ExpectNotInstalledPrompt(Dialogs()[0]);
  EXPECT_TRUE(Companions(0).empty());
  EXPECT_TRUE(ParamFiles().empty());
}

INSTANTIATE_TEST_SUITE_P(Requests, NoProgramToStart, ::testing::ValuesIn(kNothingToStartCases), test::ByRowName());

struct VersionCase {
  const char* name;
  std::wstring mainVariant;
  bool passes;
};

const VersionCase kVersionCases[] = {
    {"Version1", L"standin_v1_0.exe", false}, {"Version2_9", L"standin_v2_9.exe", false},
    {"Version3", L"standin_v3_0.exe", true},  {"Version9_5", L"standin_v9_5.exe", true},
    {"Version10", L"standin_v10_0.exe", true}, {"NoVersion", L"standin_nover.exe", false},
    {"MainProgramMissing", L"", false},  // while the queue-add program is present
};

class VersionGate : public HostTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(VersionGate, OnTheMainProgram) {
  const VersionCase& c = GetParam();
  Install(c.mainVariant);
  RunResult r = Run(Frame(Json("QAVQueue Parameter File%0D%0Ahttp://v/")));
  EXPECT_EQ(r.exitCode, 0u);
  EXPECT_EQ(r.output, Reply(c.passes ? HandOver::Started : HandOver::TooOld));
  auto d = Dialogs();
  if (c.passes) {
    EXPECT_TRUE(d.empty());
    EXPECT_EQ(Companions(1).size(), 1u);
  } else {
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0], (std::vector<std::wstring>{L"message", L"Warning", L"warning", L"ok", L"app",
                                               L"Tarnwick 3.0.0.0 or better is required - please upgrade.", L"ok"}));
    ::Sleep(200);
    EXPECT_TRUE(ListFiles(log).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(MainPrograms, VersionGate, ::testing::ValuesIn(kVersionCases), test::ByRowName());

TEST_F(HostTest, OlderLinkExplorerGetsTheUrlLineWithQuotesEncoded) {
  Install(L"standin_v3_0.exe", L"standin_v2_9.exe");
  Run(Frame(Json("QAVLE Parameter File%0D%0Ahttp://x/?a=\\\"b\\\" c%0D%0Apagetitle=T")));
  auto started = Companions(1);
  ASSERT_EQ(started.size(), 1u);
  // The browser's JSON escape \" reaches the line as backslash + quote; the
  // quote never reaches the command line raw.
  EXPECT_EQ(started[0].args, (std::vector<std::wstring>{L"http://x/?a=\\%22b\\%22 c"}));
  EXPECT_EQ(started[0].commandLine,
            L"\"" + install + L"qavlinkexplorer.exe\" \"http://x/?a=\\%22b\\%22 c\"");
  EXPECT_TRUE(ParamFiles().empty());  // written, and removed since the link explorer never reads it
}

TEST_F(HostTest, OlderLinkExplorerWithOneLineGetsThePath) {
  Install(L"standin_v3_0.exe", L"standin_v2_9.exe");
  Run(Frame(Json("QAVLE Parameter File")));
  auto started = Companions(1);
  ASSERT_EQ(started.size(), 1u);
  ASSERT_EQ(started[0].args.size(), 1u);
  EXPECT_EQ(FolderOf(started[0].args[0]), temp);
}

TEST_F(HostTest, InstallFolderWithoutTrailingBackslashIsNotFound) {
  Install();
  SetInstallLocation(install.substr(0, install.size() - 1));
  Run(Frame(Json("QAVQueue Parameter File%0D%0Ahttp://a/")));
  ASSERT_EQ(Dialogs().size(), 1u);
  ExpectNotInstalledPrompt(Dialogs()[0]);
}

TEST_F(HostTest, MissingOrEmptyInstallLocationGivesTheNotInstalledPrompt) {
  Install();
  for (auto value : {std::optional<std::wstring>(), std::optional<std::wstring>(L"")}) {
    ::DeleteFileW(record.c_str());
    SetInstallLocation(value);
    RunResult r = Run(Frame(Json("QAVQueue Parameter File%0D%0Ahttp://a/")));
    EXPECT_EQ(r.output, Reply(HandOver::NotInstalled));
    ASSERT_EQ(Dialogs().size(), 1u);
    ExpectNotInstalledPrompt(Dialogs()[0]);
  }
}

TEST_F(HostTest, ExpandableInstallLocationIsTakenLiterally) {
  Install();
  SetInstallLocation(install, REG_EXPAND_SZ);
  Run(Frame(Json("QAVQueue Parameter File%0D%0Ahttp://a/")));
  EXPECT_EQ(Companions(1).size(), 1u);
  // An unexpanded variable is not expanded, so it names no folder.
  ::SetEnvironmentVariableW(L"QAVTESTDIR", install.c_str());
  SetInstallLocation(L"%QAVTESTDIR%", REG_EXPAND_SZ);
  Run(Frame(Json("QAVQueue Parameter File%0D%0Ahttp://b/")));
  ASSERT_EQ(Dialogs().size(), 1u);
  ExpectNotInstalledPrompt(Dialogs()[0]);
}

TEST_F(HostTest, InstallLocationOfWrongTypeEndsWithApplicationError) {
  Install();
  SetInstallLocation(L"", REG_DWORD);
  RunResult r = Run(Frame(Json("QAVQueue Parameter File%0D%0Ahttp://a/")));
  EXPECT_EQ(r.exitCode, 1u);
  EXPECT_EQ(r.output, "");
  EXPECT_TRUE(ParamFiles().empty());
  auto d = Dialogs();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0][1], L"Application Error");
  EXPECT_EQ(d[0][5], L"ERegistryException: Invalid data type for 'InstallLocation'.");
}

TEST_F(HostTest, UnwritableTemporaryFolderEndsWithApplicationError) {
  Install();
  RunOptions o = Options(Frame(Json("QAVQueue Parameter File%0D%0Ahttp://a/")));
  o.env[L"TEMP"] = o.env[L"TMP"] = dir / L"no\\such\\folder\\";
  RunResult r = Run(o);
  EXPECT_EQ(r.exitCode, 1u);
  EXPECT_EQ(r.output, "");
  auto d = Dialogs();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0][1], L"Application Error");
  EXPECT_TRUE(d[0][5].starts_with(L"EInOutError: "));
  EXPECT_TRUE(ListFiles(log).empty());
}

struct NoStartCase {
  const char* name;
  std::wstring mainVariant, linkExplorerVariant;
  bool queueAddIsNoProgram;  // qavqueueaddurl.exe holds text: its start fails
  std::string text;
  HandOver outcome;  // what the reply says
};

const NoStartCase kNoStartCases[] = {
    {"UnknownHeader", L"standin_v3_0.exe", L"standin_v3_0.exe", false, "qavqueue parameter file%0D%0Ahttp://a/",
     HandOver::NotInstalled},
    {"SelectedProgramMissing", L"standin_v3_0.exe", L"", false, "QAVLE Parameter File%0D%0Ahttp://a/",
     HandOver::NotInstalled},
    {"MainProgramTooOld", L"standin_v2_9.exe", L"standin_v3_0.exe", false, "QAVQueue Parameter File%0D%0Ahttp://a/",
     HandOver::TooOld},
    {"OlderLinkExplorerGetsTheUrlLine", L"standin_v3_0.exe", L"standin_v2_9.exe", false,
     "QAVLE Parameter File%0D%0Ahttp://a/", HandOver::Started},
    {"TheStartFails", L"standin_v3_0.exe", L"standin_v3_0.exe", true, "QAVQueue Parameter File%0D%0Ahttp://a/",
     HandOver::NotStarted},
};

class NoProgramReadsIt : public HostTest, public ::testing::WithParamInterface<NoStartCase> {};

TEST_P(NoProgramReadsIt, SoNoParameterFileIsLeft) {
  const NoStartCase& c = GetParam();
  Install(c.mainVariant, c.linkExplorerVariant);
  if (c.queueAddIsNoProgram) WriteFileBytes(install + L"qavqueueaddurl.exe", "not a program");
  RunResult r = Run(Frame(Json(c.text + "%0D%0Acookielist=sid=secret")));
  EXPECT_EQ(r.output, Reply(c.outcome));
  EXPECT_TRUE(ParamFiles().empty());
}

INSTANTIATE_TEST_SUITE_P(Requests, NoProgramReadsIt, ::testing::ValuesIn(kNoStartCases), test::ByRowName());

// A program that reads the file keeps it: the queue-add program's stand-in found it.
TEST_F(HostTest, TheParameterFileAProgramReadsIsKept) {
  Install();
  Run(Frame(Json("QAVQueue Parameter File%0D%0Ahttp://kept/")));
  auto started = Companions(1);
  ASSERT_FALSE(started.empty());
  EXPECT_TRUE(started.back().param.has_value());
  EXPECT_EQ(ParamFiles().size(), 1u);
}

TEST_F(HostTest, UrlTooLongForACommandLineEndsWithApplicationError) {
  Install(L"standin_v3_0.exe", L"standin_v2_9.exe");
  RunResult r = Run(Frame(Json("QAVLE Parameter File%0D%0Ahttp://long.example/" + std::string(33000, 'x'))));
  EXPECT_EQ(r.exitCode, 1u);
  EXPECT_EQ(r.output, "");
  auto d = Dialogs();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0][1], L"Application Error");
  EXPECT_NE(d[0][5].find(L"command line"), std::wstring::npos) << WideToUtf8(d[0][5]);
  EXPECT_TRUE(Companions(0).empty());
  EXPECT_TRUE(ParamFiles().empty());
}

TEST_F(HostTest, TheReplyFollowsThePauseOrTheDialogAndADuplicatesFollowsTheFirstHostsOutcome) {
  // Wide bounds: these state the order of events, not a speed.
  Install();
  RunResult started = Run(Frame(Json("QAVQueue Parameter File%0D%0Ahttp://timing/")));
  EXPECT_EQ(started.output, Reply(HandOver::Started));
  EXPECT_GE(started.elapsed.count(), 1000) << "the reply follows the 1000 ms pause after the start";
  EXPECT_EQ(Companions(1).size(), 1u);
  RunResult prompt = Run(Frame(Json("unknown header%0D%0Ahttp://timing/")));
  EXPECT_EQ(prompt.output, Reply(HandOver::NotInstalled));
  EXPECT_EQ(Dialogs().size(), 1u);
  EXPECT_GE(prompt.elapsed.count(), 1000) << "the reply follows the prompt and the pause";
  // A duplicate is answered once the first host knows what became of the
  // request: after its pause, not before.
  std::string frame = Frame(Json("QAVQueue Parameter File%0D%0Ahttp://timing/dup"));
  auto [first, second] = RunBoth(frame, frame, 300);
  EXPECT_EQ(first.output, Reply(HandOver::Started));
  EXPECT_EQ(second.output, Reply(HandOver::Duplicate));
  EXPECT_GE(second.elapsed.count(), 600) << "the duplicate waited for the first host's pause";
  EXPECT_GE(first.elapsed.count(), 1000);
}

// ---- Duplicate guard --------------------------------------------------------

TEST_F(HostTest, TwoHostsWithTheSameRequestStartTheCompanionOnce) {
  Install();
  std::string frame = Frame(Json("QAVQueue Parameter File%0D%0Ahttp://same.example/" + std::to_string(::GetTickCount())));
  auto [first, second] = RunBoth(frame, frame, 100);
  EXPECT_EQ(first.output, Reply(HandOver::Started));
  EXPECT_EQ(second.output, Reply(HandOver::Duplicate));  // handed over all the same: the first host has it
  ::Sleep(300);
  EXPECT_EQ(Companions(1).size(), 1u);
  EXPECT_EQ(ParamFiles().size(), 1u);
  // Once the first host has ended, the same request is handled anew.
  Run(frame);
  EXPECT_EQ(Companions(2).size(), 2u);
}

TEST_F(HostTest, TwoHostsWithDifferentRequestsLoseNeither) {
  Install();
  std::string one = "QAVQueue Parameter File%0D%0Ahttp://one.example/";
  std::string two = "QAVQueue Parameter File%0D%0Ahttp://two.example/";
  auto [first, second] = RunBoth(Frame(Json(one)), Frame(Json(two)), 0);
  EXPECT_EQ(first.output, Reply(HandOver::Started));
  EXPECT_EQ(second.output, Reply(HandOver::Started));
  auto started = Companions(2);
  ASSERT_EQ(started.size(), 2u);
  std::set<std::string> params;
  for (auto& s : started) params.insert(s.param.value_or(""));
  EXPECT_EQ(params, (std::set<std::string>{"QAV Parameter File\r\nhttp://one.example/",
                                           "QAV Parameter File\r\nhttp://two.example/"}));
}

// Two hosts with the same request while Tarnwick is not installed: the first
// shows the prompt (answered No), and the second answers as it did: neither
// says handed over, and the prompt is shown once.
TEST_F(HostTest, ADuplicateOfARequestThatWasNotHandedOverIsNotHandedOverEither) {
  std::string frame = Frame(Json("QAVQueue Parameter File%0D%0Ahttp://not-installed.example/" + std::to_string(::GetTickCount())));
  auto [first, second] = RunBoth(frame, frame, 300);
  EXPECT_EQ(first.output, Reply(HandOver::NotInstalled));
  EXPECT_EQ(second.output, Reply(HandOver::NotInstalled));
  EXPECT_EQ(Dialogs().size(), 1u) << "the second host shows nothing";
}

// The queue-add program's exit code is the rest of the outcome: the host
// waits for it (after its pause) and replies by it.
struct QueueAddReplyCase {
  const char* name;
  std::wstring exitCode;
  HandOver reply;
};

const QueueAddReplyCase kQueueAddReplyCases[] = {
    {"Delivered", L"0", HandOver::Started},
    {"TheQueueManagerStarted", L"2", HandOver::Started},
    {"ThePipeCouldNotBeConnected", L"10", HandOver::NotDelivered},
    {"TheMessageWasNotReadInTime", L"11", HandOver::Unknown},
    {"ThePipeBrokeWithTheMessageUnread", L"12", HandOver::NotDelivered},
    {"TooLong", L"13", HandOver::NotDelivered},
    {"AnErrorStoppedIt", L"1", HandOver::NotDelivered},
    {"ItCrashed", L"3221225477", HandOver::Unknown},  // 0xC0000005
};

class TheQueueAddProgramsExit : public HostTest, public ::testing::WithParamInterface<QueueAddReplyCase> {};

TEST_P(TheQueueAddProgramsExit, SaysWhatTheReplySays) {
  const QueueAddReplyCase& c = GetParam();
  Install();
  RunOptions o = Options(Frame(Json("QAVQueue Parameter File%0D%0Ahttp://exit.example/" + WideToUtf8(c.exitCode))));
  o.env[L"QAV_STANDIN_EXIT"] = c.exitCode;
  o.env[L"QAV_STANDIN_LINGER_MS"] = L"1500";  // still running when the pause ends
  RunResult r = Run(o);
  EXPECT_EQ(r.exitCode, 0u);
  EXPECT_EQ(r.output, Reply(c.reply));
  EXPECT_GE(r.elapsed.count(), 1400) << "the reply waited for the program's end";
}

INSTANTIATE_TEST_SUITE_P(ExitCodes, TheQueueAddProgramsExit, ::testing::ValuesIn(kQueueAddReplyCases),
                         test::ByRowName());

// A queue-add program that has said nothing and still runs at the host's
// bound may still be delivering (or may have): the reply says unknown.
TEST_F(HostTest, AQueueAddProgramStillRunningAtTheBoundIsUnknown) {
  Install();
  UniqueHandle release(::CreateEventW(nullptr, TRUE, FALSE, kStandInReleaseEvent));
  RunOptions o = Options(Frame(Json("QAVQueue Parameter File%0D%0Ahttp://long-running.example/")));
  o.env[L"QAV_STANDIN_LINGER_MS"] = L"60000";
  o.env[L"QAV_STANDIN_EXIT"] = L"0";  // what it would say, too late
  o.timeoutMs = kQueueAddOutcomeBoundMs + 30000;
  RunResult r = Run(o);
  ::SetEvent(release.get());
  EXPECT_EQ(r.output, Reply(HandOver::Unknown));
  EXPECT_GE(r.elapsed.count(), static_cast<long long>(kQueueAddOutcomeBoundMs) - 100) << "it waited up to its bound";
  EXPECT_LT(r.elapsed.count(), static_cast<long long>(kQueueAddOutcomeBoundMs) + 10000) << "and no longer";
}

// A first host that dies while a second waits on it: the second answers,
// and not as handed over.
TEST_F(HostTest, ASecondHostAnswersWhenTheFirstIsKilledAndNotAsHandedOver) {
  Install();
  UniqueHandle release(::CreateEventW(nullptr, TRUE, FALSE, kStandInReleaseEvent));
  std::string frame = Frame(Json("QAVQueue Parameter File%0D%0Ahttp://killed.example/" + std::to_string(::GetTickCount())));
  RunOptions o = Options(frame);
  o.env[L"QAV_STANDIN_LINGER_MS"] = L"60000";  // the first host waits for it
  RunResult first, second;
  std::thread a([&] {
    RunOptions killed = o;
    killed.timeoutMs = 2500;  // then the harness kills it
    first = Run(killed);
  });
  ::Sleep(500);
  second = Run(o);
  a.join();
  ::SetEvent(release.get());
  EXPECT_TRUE(first.timedOut);
  EXPECT_EQ(first.output, "");
  EXPECT_EQ(second.output, Reply(HandOver::Unknown));
  EXPECT_LT(second.elapsed.count(), 2000 + 5000) << "answered once the first host was gone, within the harness's kill";
  ::Sleep(300);
  EXPECT_EQ(Companions(1).size(), 1u) << "the second host started nothing";
}

// The duplicate guard without a race: a second host that starts while the
// first one ends (its reply written, its guard let go) either finds it still
// there, waits and says duplicate, or finds it gone and handles the request
// anew; it never answers unknown for a request the first handed over. Many
// pairs, each first host ended by its program at a different moment of the
// second host's start.
TEST_F(HostTest, ASecondHostStartingWhileTheFirstEndsNeverAnswersUnknown) {
  Install();
  constexpr int kRounds = 8;
  constexpr int kPairsAtOnce = 5;
  constexpr DWORD kFirstHostWaits = 1500;  // past its pause, waiting for its program
  std::vector<std::pair<std::string, std::string>> replies(kRounds * kPairsAtOnce);
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> pairs;
    for (int slot = 0; slot < kPairsAtOnce; ++slot) {
      const int pair = round * kPairsAtOnce + slot;
      pairs.emplace_back([&, pair] {
        const std::wstring event =
            L"QAVGuardRace-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(pair);
        UniqueHandle release(::CreateEventW(nullptr, TRUE, FALSE, event.c_str()));
        RunOptions o = Options(Frame(Json("QAVQueue Parameter File%0D%0Ahttp://race.example/" + std::to_string(pair) +
                                          "/" + std::to_string(::GetTickCount()))));
        o.env[L"QAV_STANDIN_LINGER_MS"] = L"30000";
        o.env[L"QAV_STANDIN_RELEASE"] = event;
        RunResult first, second;
        std::thread a([&] { first = Run(o); });
        ::Sleep(kFirstHostWaits);
        std::thread b([&] { second = Run(o); });
        ::Sleep(static_cast<DWORD>(pair * 15 % 600));  // the first host's end, against the second's start
        ::SetEvent(release.get());
        a.join();
        b.join();
        replies[pair] = {first.output, second.output};
      });
    }
    for (auto& p : pairs) p.join();
  }
  size_t duplicates = 0, anew = 0;
  for (size_t i = 0; i < replies.size(); ++i) {
    SCOPED_TRACE("pair " + std::to_string(i));
    const auto& [first, second] = replies[i];
    EXPECT_EQ(first, Reply(HandOver::Started));
    EXPECT_NE(second, Reply(HandOver::Unknown));
    if (second == Reply(HandOver::Duplicate)) ++duplicates;
    else if (second == Reply(HandOver::Started)) ++anew;
    else ADD_FAILURE() << "the second host replied " << second;
  }
  std::printf("second hosts: %zu waited and said duplicate, %zu handled the request anew\n", duplicates, anew);
}

// ---- Jobs -------------------------------------------------------------------

TEST_F(HostTest, CompanionStartsInsideAJobThatForbidsBreakingAway) {
  Install();
  UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = 0;  // no JOB_OBJECT_LIMIT_BREAKAWAY_OK
  ::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
  RunOptions o = Options(Frame(Json("QAVQueue Parameter File%0D%0Ahttp://job.example/")));
  o.job = job.get();
  RunResult r = Run(o);
  EXPECT_EQ(r.output, Reply(HandOver::Started));
  auto started = Companions(1);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].param.value_or(""), "QAV Parameter File\r\nhttp://job.example/");
  EXPECT_TRUE(started[0].inJob);  // started by the second attempt, inside the job
}

}  // namespace
}  // namespace qav::test
