// The host's request rules, free of system calls: the header table, line
// breaks, lines, the digest's bytes, the companion's command line, the URL
// line an older link explorer gets. Built natively and for Windows.
#include <gtest/gtest.h>

#include <optional>

#include "rules/bridge/RequestRules.h"
#include "rules/text/CommandLine.h"
#include "rules/text/Lines.h"

namespace qav {
namespace {

struct SelectCase {
  std::string request;
  std::wstring program;
  std::string edited;
};

TEST(HeaderTable, SelectsProgramAndRewritesHeader) {
  const SelectCase cases[] = {
      {"QAV Parameter File%0D%0Ahttp://a/", L"qav.exe", "QAV Parameter File%0D%0Ahttp://a/"},
      {"QAVQueue Parameter File%0D%0Ahttp://a/", L"qavqueueaddurl.exe", "QAV Parameter File%0D%0Ahttp://a/"},
      {"QAVLE Parameter File%0D%0Ahttp://a/", L"qavlinkexplorer.exe", "QAV Parameter File%0D%0Ahttp://a/"},
      {"QAVQueue Parameter File", L"qavqueueaddurl.exe", "QAV Parameter File"},
      {"QAV Parameter Filename", L"qav.exe", "QAV Parameter Filename"},  // only the first N bytes count
      {"qavqueue parameter file%0D%0Ax", L"", "qavqueue parameter file%0D%0Ax"},  // case-sensitive
      {"QAVQueue Parameter Fil", L"", "QAVQueue Parameter Fil"},
      {"", L"", ""},
      {" QAV Parameter File", L"", " QAV Parameter File"},
  };
  for (const SelectCase& c : cases) {
    ProgramSelection s = SelectProgram(c.request);
    EXPECT_EQ(s.programFile, c.program) << c.request;
    EXPECT_EQ(s.request, c.edited) << c.request;
  }
}

TEST(LineBreaks, OnlyTheUpperCaseSequenceBecomesCrLf) {
  EXPECT_EQ(ExpandLineBreaks("a%0D%0Ab"), "a\r\nb");
  EXPECT_EQ(ExpandLineBreaks("a%0d%0ab"), "a%0d%0ab");
  EXPECT_EQ(ExpandLineBreaks("a%0D%0A%0D%0A"), "a\r\n\r\n");
  EXPECT_EQ(ExpandLineBreaks("%0D%0"), "%0D%0");
  EXPECT_EQ(ExpandLineBreaks("%20%22\\u00e9\xC3\xA9"), "%20%22\\u00e9\xC3\xA9");
}

TEST(LineBreaks, ExpandedInPlaceAsTheyAreFoundOneByOne) {
  // Breaks at the start, the end, side by side and half-made, in a text long
  // enough that every piece moves: the same as cutting and joining.
  std::string text;
  for (int i = 0; i < 3000; ++i) {
    if (i % 7 == 0) text += "%0D%0A";
    if (i % 11 == 0) text += "%0D%0D%0A%0";
    text += "piece" + std::to_string(i);
  }
  text += "%0D%0A";
  std::string expected;
  for (size_t from = 0;;) {
    const size_t at = text.find("%0D%0A", from);
    expected += text.substr(from, at == std::string::npos ? std::string::npos : at - from);
    if (at == std::string::npos) break;
    expected += "\r\n";
    from = at + 6;
  }
  EXPECT_EQ(ExpandLineBreaks(text), expected);
  EXPECT_EQ(ExpandLineBreaks("%0D%0A"), "\r\n");
  EXPECT_EQ(ExpandLineBreaks("%0D%0Ax"), "\r\nx");
  EXPECT_EQ(ExpandLineBreaks(""), "");
}

TEST(Lines, SplitAtCrLfLoneCrAndLoneLf) {
  using V = std::vector<std::string>;
  EXPECT_EQ(SplitLines(std::string_view("a\r\nb\rc\nd")), (V{"a", "b", "c", "d"}));
  EXPECT_EQ(SplitLines(std::string_view("a\r\n")), (V{"a"}));
  EXPECT_EQ(SplitLines(std::string_view("a\r\n\r\n")), (V{"a", ""}));
  EXPECT_EQ(SplitLines(std::string_view("\n\nx")), (V{"", "", "x"}));
  EXPECT_EQ(SplitLines(std::string_view("")), V{});
  EXPECT_EQ(SplitLines(std::string_view("one")), (V{"one"}));
}

TEST(CommandLine, QuotedProgramAndArgument) {
  EXPECT_EQ(CompanionCommandLine(L"C:\\T\\qav.exe", L"C:\\tmp\\p.$$$"), L"\"C:\\T\\qav.exe\" \"C:\\tmp\\p.$$$\"");
  EXPECT_EQ(PercentEncodeQuotes(L"http://a/?q=\"x\" y"), L"http://a/?q=%22x%22 y");
  EXPECT_EQ(PercentEncodeQuotes(L"plain"), L"plain");
}


TEST(Digest, EveryCharacterPastAsciiIsOneQuestionMark) {
  EXPECT_EQ(DigestBytes(L"abc"), "abc");
  EXPECT_EQ(DigestBytes(L"x\u00E9y\u00C3\u00A9z"), "x?y??z");
  EXPECT_EQ(DigestBytes(L"\u041F\u0416."), "??.");
  EXPECT_EQ(DigestBytes(L""), "");
}

TEST(OlderLinkExplorer, GetsTheSecondLineOfTheFile) {
  struct Case {
    std::string file;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {"QAV Parameter File\r\nhttp://a/\r\npagetitle=T", "http://a/"},
      {"QAV Parameter File\nhttp://b/", "http://b/"},
      {"QAV Parameter File\rhttp://c/\r", "http://c/"},
      {"QAV Parameter File\r\n\r\nx", ""},  // an empty second line is still the URL line
      {"QAV Parameter File", std::nullopt},
      {"QAV Parameter File\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(UrlLineForOlderLinkExplorer(c.file), c.url) << c.file;
}

}  // namespace
}  // namespace qav
