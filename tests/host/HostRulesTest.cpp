// The host's request rules: header table, line breaks, lines, digest, command line.
#include <gtest/gtest.h>

#include "host/Dispatch.h"
#include "bridge/RequestRules.h"
#include "platform/Md5.h"
#include "platform/Text.h"
#include "platform/TextRules.h"

namespace qav {
namespace {

// One row: the request as received, the program file SelectProgram should choose (empty when no
// header matches), and the request it should hand back.
struct SelectCase {
  std::string request;
  std::wstring program;
  std::string edited;
};

TEST(HeaderTable, SelectsProgramAndRewritesHeader) {
  // The header must begin the request exactly and with the same case, and only its leading bytes
  // are compared. A QAVQueue or QAVLE header is rewritten to the plain QAV header, and the rest of
  // the request is kept. A request that matches nothing, whether it is too short, lower case,
  // empty or has a leading space, comes back unchanged.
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
  // Each failed check names the request, so the row that broke is clear.
  for (const SelectCase& c : cases) {
    ProgramSelection s = SelectProgram(c.request);
    EXPECT_EQ(s.programFile, c.program) << c.request;
    EXPECT_EQ(s.request, c.edited) << c.request;
  }
}

TEST(LineBreaks, OnlyTheUpperCaseSequenceBecomesCrLf) {
  EXPECT_EQ(ExpandLineBreaks("a%0D%0Ab"), "a\r\nb");
  // Only the upper-case spelling counts, so the lower-case one is left as it stands.
  EXPECT_EQ(ExpandLineBreaks("a%0d%0ab"), "a%0d%0ab");
  EXPECT_EQ(ExpandLineBreaks("a%0D%0A%0D%0A"), "a\r\n\r\n");
  // A half-made sequence at the end is not a break and stays as text.
  EXPECT_EQ(ExpandLineBreaks("%0D%0"), "%0D%0");
  // Other percent escapes, backslash escapes and raw UTF-8 bytes all pass through untouched.
  EXPECT_EQ(ExpandLineBreaks("%20%22\\u00e9\xC3\xA9"), "%20%22\\u00e9\xC3\xA9");
}

TEST(LineBreaks, ExpandedInPlaceAsTheyAreFoundOneByOne) {
  // Breaks at the start, the end, side by side and half-made, in a text long
  // enough that every piece moves: the same as cutting and joining.
  std::string text;
  // Every 7th piece is preceded by a full break. Every 11th is preceded by "%0D%0D%0A%0", whose
  // middle six characters form a real break between a stray "%0D" and a trailing "%0". At i = 0
  // both are added side by side.
  for (int i = 0; i < 3000; ++i) {
    if (i % 7 == 0) text += "%0D%0A";
    if (i % 11 == 0) text += "%0D%0D%0A%0";
    text += "piece" + std::to_string(i);
  }
  text += "%0D%0A";
  std::string expected;
  // The expected text is built by cutting at each "%0D%0A" found to the left, then searching again
  // just past it; from = at + 6 skips the six characters. A break's own characters can never start
  // the next match.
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
  // CR LF is one break, and a lone CR or a lone LF also ends a line.
  EXPECT_EQ(SplitLines(std::string_view("a\r\nb\rc\nd")), (V{"a", "b", "c", "d"}));
  // A trailing break adds no empty last line, but two breaks in a row leave one empty line; empty
  // input gives no lines at all.
  EXPECT_EQ(SplitLines(std::string_view("a\r\n")), (V{"a"}));
  EXPECT_EQ(SplitLines(std::string_view("a\r\n\r\n")), (V{"a", ""}));
  EXPECT_EQ(SplitLines(std::string_view("\n\nx")), (V{"", "", "x"}));
  EXPECT_EQ(SplitLines(std::string_view("")), V{});
  EXPECT_EQ(SplitLines(std::string_view("one")), (V{"one"}));
}

TEST(Digest, Md5OfAsciiIsStandardUpperHex) {
  // Standard MD5 test vectors, expected as upper-case hex in a wide string.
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
  // A non-ASCII byte is not dropped: it still adds a character to what is digested.
  EXPECT_NE(RequestDigest("x\xE9y"), RequestDigest("xy"));
}

TEST(Digest, ALongRequestIsDigestedAsOneText) {
  // Taken in blocks: bytes of 128 or more in every block, and at its edges,
  // count as question marks just as in a short text.
  std::string text(300001, 'a'), replaced;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i % 65536 == 0 || i % 65536 == 65535 || i % 1000 == 3) text[i] = static_cast<char>(0x80 + i % 128);
    else text[i] = static_cast<char>('a' + i % 26);
  }
  for (char c : text) replaced += static_cast<unsigned char>(c) >= 128 ? '?' : c;
  // The replaced text assumes each byte of 128 or more decodes to one non-ASCII character, which
  // the test ties to code page 1252.
  ASSERT_EQ(::GetACP(), 1252u) << "the test prefix runs with code page 1252";
  EXPECT_EQ(RequestDigest(text), RequestDigest(replaced));
  const auto whole = Md5(replaced);
  EXPECT_EQ(RequestDigest(text), HexDigits<wchar_t>(whole.data(), whole.size()));
  // The same digest fed in uneven pieces.
  Md5Hash pieces;
  // 300001 bytes make 38 full 7777-byte pieces and a last piece of 4475. The incremental hash must
  // equal the one-shot digest.
  for (size_t at = 0; at < replaced.size(); at += 7777) pieces.Add(std::string_view(replaced).substr(at, 7777));
  EXPECT_EQ(pieces.Finish(), whole);
}

TEST(CommandLine, QuotedProgramAndArgument) {
  // The program and its argument are each wrapped in double quotes, with one space between them.
  EXPECT_EQ(CompanionCommandLine(L"C:\\T\\qav.exe", L"C:\\tmp\\p.$$$"), L"\"C:\\T\\qav.exe\" \"C:\\tmp\\p.$$$\"");
  // Double quotes become %22, while spaces and all other characters are kept.
  EXPECT_EQ(PercentEncodeQuotes(L"http://a/?q=\"x\" y"), L"http://a/?q=%22x%22 y");
  EXPECT_EQ(PercentEncodeQuotes(L"plain"), L"plain");
}

}  // namespace
}  // namespace qav
