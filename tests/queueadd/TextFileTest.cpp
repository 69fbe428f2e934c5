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

// Writes each wchar_t as two bytes, high byte first when bigEndian; this covers only characters
// that fit in one unit, as every one in kTitle does.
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
  const std::string utf8 = "Gr\xC3\xBC\xC3\x9F" "e \xE2\x80\x93 \xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xE2\x80\x93 "
                           "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E";
  EXPECT_EQ(DecodeText("\xEF\xBB\xBF" + utf8), kTitle);
  EXPECT_EQ(DecodeText("\xFF\xFE" + Utf16(kTitle, false)), kTitle);
  EXPECT_EQ(DecodeText("\xFE\xFF" + Utf16(kTitle, true)), kTitle);
  EXPECT_EQ(DecodeText(utf8), kTitle);  // valid UTF-8 without a mark
  EXPECT_EQ(DecodeText("plain"), L"plain");
  // Runs only where the active code page is 1252, because the same bytes decode to other
  // characters under other code pages.
  if (::GetACP() == 1252) EXPECT_EQ(DecodeText("Gr\xFC\xDF" "e"), L"Gr\u00FC\u00DFe");  // ANSI bytes
}

TEST(TextFile, LoadsLinesAndRefusesAFileHeldForWriting) {
  TempDir dir;
  // CR LF, a lone CR and a lone LF each end a line, the mark is not kept in the first line, and
  // the final break adds no empty line.
  WriteFileBytes(dir / L"a.txt", "\xEF\xBB\xBFone\r\ntwo\rthree\nfour\r\n");
  EXPECT_EQ(LoadTextLines(dir / L"a.txt"), (std::vector<std::wstring>{L"one", L"two", L"three", L"four"}));
  // While this handle holds write access, LoadTextLines must throw AppError; the handle closes at
  // the end of the test.
  UniqueHandle writer(::CreateFileW((dir / L"a.txt").c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_THROW(LoadTextLines(dir / L"a.txt"), AppError);
}

}  // namespace
}  // namespace qav::test
