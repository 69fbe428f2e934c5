// Decoding a parameter file by its byte-order mark, or by its bytes.
#include <gtest/gtest.h>

#include "platform/AppError.h"
#include "platform/Files.h"
#include "platform/Handle.h"
#include "platform/TextFile.h"
#include "tools/harness/Harness.h"

namespace qav::test {
namespace {

const std::wstring kTitle = L"Gr\u00FC\u00DFe \u2013 \u041F\u0440\u0438\u0432\u0435\u0442 \u2013 \u65E5\u672C\u8A9E";

std::string Utf16(const std::wstring& s, bool bigEndian) {
  std::string out;
  for (wchar_t c : s) {
    char hi = static_cast<char>(c >> 8), lo = static_cast<char>(c & 0xFF);
    out += bigEndian ? hi : lo;
    out += bigEndian ? lo : hi;
  }
  return out;
}

TEST(TextFile, DecodesByMarkOrByItsBytes) {
  ASSERT_EQ(::GetACP(), 1252u) << "the test prefix runs with code page 1252";
  const std::string utf8 = "Gr\xC3\xBC\xC3\x9F" "e \xE2\x80\x93 \xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xE2\x80\x93 "
                           "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E";
  struct Case {
    const char* name;
    std::string bytes;
    std::wstring text;
    TextEncoding encoding;
  };
  const Case cases[] = {
      {"UTF-8 with mark", "\xEF\xBB\xBF" + utf8, kTitle, TextEncoding::Utf8WithMark},
      {"UTF-16 LE", "\xFF\xFE" + Utf16(kTitle, false), kTitle, TextEncoding::Utf16Le},
      {"UTF-16 BE", "\xFE\xFF" + Utf16(kTitle, true), kTitle, TextEncoding::Utf16Be},
      {"UTF-8 without mark", utf8, kTitle, TextEncoding::Utf8},
      {"ASCII", "plain", L"plain", TextEncoding::Utf8},
      {"ANSI bytes", "Gr\xFC\xDF" "e", L"Gr\u00FC\u00DFe", TextEncoding::Ansi},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodedText d = DecodeText(c.bytes);
    EXPECT_EQ(d.text, c.text);
    EXPECT_EQ(d.encoding, c.encoding);
  }
}

TEST(TextFile, LoadsLinesAndRefusesAFileHeldForWriting) {
  TempDir dir;
  WriteFileBytes(dir / L"a.txt", "\xEF\xBB\xBFone\r\ntwo\rthree\nfour\r\n");
  TextLines loaded = LoadTextLines(dir / L"a.txt");
  EXPECT_EQ(loaded.lines, (std::vector<std::wstring>{L"one", L"two", L"three", L"four"}));
  EXPECT_EQ(loaded.encoding, TextEncoding::Utf8WithMark);
  UniqueHandle writer(::CreateFileW((dir / L"a.txt").c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_THROW(LoadTextLines(dir / L"a.txt"), AppError);
}

}  // namespace
}  // namespace qav::test
