// The host's request rules: header table, line breaks, lines, digest, command line.
#include <gtest/gtest.h>

#include "host/Dispatch.h"
#include "host/RequestRules.h"
#include "platform/Text.h"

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

TEST(Lines, SplitAtCrLfLoneCrAndLoneLf) {
  using V = std::vector<std::string>;
  EXPECT_EQ(SplitLines(std::string_view("a\r\nb\rc\nd")), (V{"a", "b", "c", "d"}));
  EXPECT_EQ(SplitLines(std::string_view("a\r\n")), (V{"a"}));
  EXPECT_EQ(SplitLines(std::string_view("a\r\n\r\n")), (V{"a", ""}));
  EXPECT_EQ(SplitLines(std::string_view("\n\nx")), (V{"", "", "x"}));
  EXPECT_EQ(SplitLines(std::string_view("")), V{});
  EXPECT_EQ(SplitLines(std::string_view("one")), (V{"one"}));
}

TEST(Digest, Md5OfAsciiIsStandardUpperHex) {
  EXPECT_EQ(RequestDigest(""), L"D41D8CD98F00B204E9800998ECF8427E");
  EXPECT_EQ(RequestDigest("abc"), L"900150983CD24FB0D6963F7D28E17F72");
  EXPECT_EQ(RequestDigest("message digest"), L"F96B697D7CB7938D525A2F31AAF161D0");
}

TEST(Digest, NonAsciiCharactersCountAsQuestionMarks) {
  // Each non-ASCII character of the ANSI decoding is one question mark.
  std::wstring decoded = AnsiToWide("x\xE9y\xC3\xA9z");
  std::string expected = "x";
  for (size_t i = 1; i + 1 < decoded.size(); ++i) expected += decoded[i] < 128 ? char(decoded[i]) : '?';
  expected += "z";
  EXPECT_EQ(RequestDigest("x\xE9y\xC3\xA9z"), RequestDigest(expected));
  EXPECT_NE(RequestDigest("x\xE9y"), RequestDigest("xy"));
}

TEST(CommandLine, QuotedProgramAndArgument) {
  EXPECT_EQ(CompanionCommandLine(L"C:\\T\\qav.exe", L"C:\\tmp\\p.$$$"), L"\"C:\\T\\qav.exe\" \"C:\\tmp\\p.$$$\"");
  EXPECT_EQ(PercentEncodeQuotes(L"http://a/?q=\"x\" y"), L"http://a/?q=%22x%22 y");
  EXPECT_EQ(PercentEncodeQuotes(L"plain"), L"plain");
}

}  // namespace
}  // namespace qav
