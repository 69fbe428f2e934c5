// Decoding a parameter file by its byte-order mark, or by its bytes; the
// conversions between UTF-16 and 8-bit text.
#include <gtest/gtest.h>

#include "platform/SystemError.h"
#include "platform/Files.h"
#include "platform/Handle.h"
#include "platform/Text.h"
#include "platform/TextFile.h"
#include "tools/harness/Harness.h"

namespace qav::test {
namespace {

const std::wstring kTitle = L"Gr\u00FC\u00DFe \u2013 \u041F\u0440\u0438\u0432\u0435\u0442 \u2013 \u65E5\u672C\u8A9E";

// Utf16 splits each wchar_t into its high and low byte and writes them in the requested order:
// U+00FC gives FC 00 little-endian and 00 FC big-endian.
std::string Utf16(const std::wstring& s, bool bigEndian) {
  std::string out;
  for (wchar_t c : s) {
    char hi = static_cast<char>(c >> 8), lo = static_cast<char>(c & 0xFF);
    out += bigEndian ? hi : lo;
    out += bigEndian ? lo : hi;
  }
  return out;
}

TEST(TextFile, DecodesLinesByMarkOrByTheirBytes) {
  // The ANSI case below depends on code page 1252, where the bytes FC, DF and E9 stand for ü, ß
  // and é.
  ASSERT_EQ(::GetACP(), 1252u) << "the test prefix runs with code page 1252";
  const std::string utf8 = "Gr\xC3\xBC\xC3\x9F" "e \xE2\x80\x93 \xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xE2\x80\x93 "
                           "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E";
  // Every kind of line break, an empty line, and a line that is long ASCII
  // text with one other character at its very end.
  const std::string longAscii(100000, 'u');
  // Widening byte by byte is exact here because every byte is ASCII.
  const std::wstring wideLongAscii(longAscii.begin(), longAscii.end());
  // In the fourth line the only character that is not ASCII comes after 100000 ASCII ones, so the
  // encoding has to be judged from the whole line, not from its start.
  const std::vector<std::wstring> lines = {kTitle, L"", L"plain", wideLongAscii + L"\u00E9", L"last"};
  auto join = [](std::vector<std::string> parts) {
    // join puts CR LF, CR LF, a lone CR, a lone LF and CR LF after the five parts. The final CR LF
    // must not add a sixth, empty line.
    return parts[0] + "\r\n" + parts[1] + "\r\n" + parts[2] + "\r" + parts[3] + "\n" + parts[4] + "\r\n";
  };
  auto utf16 = [&](bool bigEndian) {
    std::vector<std::string> parts;
    for (const std::wstring& l : lines) parts.push_back(Utf16(l, bigEndian));
    // These are the same breaks as in join, encoded in the same byte order as the lines.
    const std::string breaks[] = {Utf16(L"\r\n", bigEndian), Utf16(L"\r\n", bigEndian), Utf16(L"\r", bigEndian),
                                  Utf16(L"\n", bigEndian), Utf16(L"\r\n", bigEndian)};
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) out += parts[i] + breaks[i];
    return out;
  };
  const std::string utf8Lines = join({utf8, "", "plain", longAscii + "\xC3\xA9", "last"});
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::wstring> lines;
    TextEncoding encoding;
  };
  // In the ANSI case, FC and DF do not form valid UTF-8, so the lines are read in the code page
  // instead. The ASCII case ends without a break and counts as UTF-8. Empty input gives no lines
  // and UTF-8.
  const Case cases[] = {
      {"UTF-8 with mark", "\xEF\xBB\xBF" + utf8Lines, lines, TextEncoding::Utf8WithMark},
      {"UTF-16 LE", "\xFF\xFE" + utf16(false), lines, TextEncoding::Utf16Le},
      {"UTF-16 BE", "\xFE\xFF" + utf16(true), lines, TextEncoding::Utf16Be},
      {"UTF-8 without mark", utf8Lines, lines, TextEncoding::Utf8},
      {"ASCII", "plain\r\n\r\n" + longAscii, {L"plain", L"", wideLongAscii}, TextEncoding::Utf8},
      {"ANSI bytes", join({"Gr\xFC\xDF" "e", "", "plain", longAscii + "\xE9", "last"}),
       {L"Gr\u00FC\u00DFe", L"", L"plain", wideLongAscii + L"\u00E9", L"last"}, TextEncoding::Ansi},
      {"nothing", "", {}, TextEncoding::Utf8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextLines d = DecodeLines(c.bytes);
    EXPECT_EQ(d.lines, c.lines);
    EXPECT_EQ(d.encoding, c.encoding);
  }
}

// Text of ASCII characters only takes a shorter way through the conversions;
// the result must be what the system's conversion gives, whatever follows.
TEST(Text, ConversionsKeepEveryCharacter) {
  ASSERT_EQ(::GetACP(), 1252u);
  const std::string run(70000, 'a');
  const std::wstring wideRun(run.begin(), run.end());
  struct Case {
    const char* name;
    std::wstring text;
    std::string utf8;
  };
  // The NUL case checks that the length comes from the string and not from a terminator. U+1F600
  // is a surrogate pair in UTF-16 and four bytes in UTF-8.
  const Case cases[] = {
      {"empty", L"", ""},
      {"ASCII with a NUL", std::wstring(L"a\0b", 3), std::string("a\0b", 3)},
      {"long ASCII, then one other", wideRun + L"\u00E9", run + "\xC3\xA9"},
      {"one other, then long ASCII", L"\u20AC" + wideRun, "\xE2\x82\xAC" + run},
      {"a pair", L"x\U0001F600", "x\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WideToUtf8(c.text), c.utf8);
    EXPECT_EQ(Utf8ToWide(c.utf8), c.text);
  }
  EXPECT_EQ(AnsiToWide(run + "\xE9\x80"), wideRun + L"\u00E9\u20AC");
  EXPECT_EQ(AnsiToWide(std::string("a\0b", 3)), std::wstring(L"a\0b", 3));
  // The full-width semicolon becomes the default character ? and not the semicolon that best fit
  // would give.
  EXPECT_EQ(WideToAnsiExact(wideRun + L"\u00E9\uFF1B"), run + "\xE9?");  // no look-alike for the full-width semicolon
  EXPECT_EQ(WideToAnsiExact(wideRun), run);
}

TEST(TextFile, LoadsLinesAndRefusesAFileHeldForWriting) {
  TempDir dir;
  WriteFileBytes(dir / L"a.txt", "\xEF\xBB\xBFone\r\ntwo\rthree\nfour\r\n");
  TextLines loaded = LoadTextLines(dir / L"a.txt");
  EXPECT_EQ(loaded.lines, (std::vector<std::wstring>{L"one", L"two", L"three", L"four"}));
  EXPECT_EQ(loaded.encoding, TextEncoding::Utf8WithMark);
  // The writer shares only reading, so the loader's open conflicts with it and has to fail as
  // AppError.
  UniqueHandle writer(::CreateFileW((dir / L"a.txt").c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_THROW(LoadTextLines(dir / L"a.txt"), AppError);
}

}  // namespace
}  // namespace qav::test
