// The cookie store on a real file system (under Wine), in a folder of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "platform/Files.h"
#include "platform/Handle.h"
#include "platform/Text.h"
#include "rules/queueadd/CookieRules.h"
#include "queueadd/QAVCookies.h"
#include "tests/rules/CookieListReference.h"
#include "tools/harness/Harness.h"
#include "rules/text/Characters.h"

namespace qav::test {
namespace {

// Members are initialised in the order they are declared, so dir exists before store is built on a
// root two levels below it that does not exist yet.
class CookieStoreTest : public ::testing::Test {
 protected:
  // When the file cannot be read, the result is an empty optional rather than bytes.
  std::optional<std::string> FileOf(const std::wstring& url) { return ReadFileBytes(store.CookieFilePath(url)); }
  TempDir dir;
  CookieStore store{dir.path() + L"nested\\temp\\"};
};

TEST_F(CookieStoreTest, StartUpCreatesTheCookieFolderWithItsParents) {
  EXPECT_TRUE(DirectoryExists(dir / L"nested\\temp\\QAV\\cookies"));
  EXPECT_EQ(store.CookieFolder(), dir / L"nested\\temp\\QAV\\cookies");
  EXPECT_EQ(store.CookieFilePath(L"https://www.example.com/a"), dir / L"nested\\temp\\QAV\\cookies\\example.com.dat");
  EXPECT_EQ(store.CookieFilePath(L""), L"");
}

TEST_F(CookieStoreTest, WritesTheNormalisedListWithCrLfAndNoMark) {
  // Names compare without case, so B=3 replaces b=2: the first spelling b keeps its place and
  // takes the last value, giving "b=3; a=1".
  store.StoreCookieList(L"https://a.example.com/x", L" b=2; a=1; B=3 ");
  EXPECT_EQ(FileOf(L"http://example.com/"), "b=3; a=1\r\n");
  // A list that normalises to nothing leaves CR LF alone.
  store.StoreCookieList(L"http://example.com/", L"=5; c");
  EXPECT_EQ(FileOf(L"http://example.com/"), "\r\n");
  // No temporary files are left behind.
  EXPECT_EQ(ListFiles(store.CookieFolder() + L"\\"), (std::vector<std::wstring>{L"example.com.dat"}));
}

TEST_F(CookieStoreTest, TextGoesInTheAnsiCodePage) {
  ASSERT_EQ(::GetACP(), 1252u) << "the test prefix runs with code page 1252";
  store.StoreCookieList(L"http://x.example.org/", L"n=caf\u00E9; r=\u0416\u20AC");
  // U+00E9 is E9, the euro sign 80; Cyrillic has no place in 1252: the default character.
  EXPECT_EQ(FileOf(L"http://example.org/"), "n=caf\xE9; r=?\x80\r\n");
  // Look-alikes never become the ASCII character they resemble: a full-width
  // semicolon would otherwise split one cookie into two after normalisation.
  store.StoreCookieList(L"http://x.example.org/", L"u=x\uFF1BSID=evil; q=\uFF02\u2033");
  // The full-width quotation mark U+FF02 and the double prime U+2033 also become one ? each.
  EXPECT_EQ(FileOf(L"http://example.org/"), "u=x?SID=evil; q=??\r\n");
}

TEST_F(CookieStoreTest, Utf8ListsAreWrittenAsUtf8) {
  // In UTF-8 the full-width semicolon stays as the bytes EF BC 9B and splits nothing. The repeated
  // n keeps its first place and takes the last value, 日.
  store.StoreCookieList(L"http://x.example.org/", L"n=caf\u00E9; u=x\uFF1BSID=evil; n=\u65E5", CookieFileEncoding::Utf8);
  EXPECT_EQ(FileOf(L"http://example.org/"), "n=\xE6\x97\xA5; u=x\xEF\xBC\x9BSID=evil\r\n");
}

TEST_F(CookieStoreTest, NamesCompareByLocaleRules) {
  ASSERT_EQ(::GetACP(), 1252u) << "the test prefix runs with code page 1252";
  // été and ÉTÉ are one name under the locale rule. The first spelling is kept with the second
  // value and written as E9 in 1252.
  store.StoreCookieList(L"http://example.net/", L"\u00E9t\u00E9=1; \u00C9T\u00C9=2");
  EXPECT_EQ(FileOf(L"http://example.net/"), "\xE9t\xE9=2\r\n");
}

TEST(CookieNames, LocaleComparisonOfPrintableAsciiIsAsciiCaseFolding) {
  // The normaliser finds such names through their ASCII lower case.
  for (wchar_t a = L' '; a < 0x7F; ++a) {
    for (wchar_t b = L' '; b < 0x7F; ++b) {
      std::wstring x{a, L'x', a}, y{b, L'X', b};
      ASSERT_EQ(SameTextLocale(x, y), SameTextAscii(x, y)) << int(a) << " " << int(b);
    }
  }
  // These names differ only in where a hyphen or apostrophe sits, and they must stay distinct
  // names.
  EXPECT_FALSE(SameTextLocale(L"a-b", L"ab-"));
  EXPECT_FALSE(SameTextLocale(L"co'op", L"coop'"));
}

TEST(CookieNames, LargeListsNormaliseAsTheLocaleRuleSays) {
  // A list with many names, repeats in other cases and non-ASCII names.
  std::wstring list;
  for (int i = 0; i < 3000; ++i) {
    // i % 1000 gives 1000 names, each used three times. For name 0: i=0 writes nAME, and i=1000
    // and i=2000 write Name, so nAME0 is kept with value v2000.
    list += (i % 3 ? L"Name" : L"nAME") + std::to_wstring(i % 1000) + L"=v" + std::to_wstring(i) + L"; ";
    // At i = 0, 500, … 2500 two spellings of one accented name are added. Été from i=0 is kept,
    // with the last value x2500.
    if (i % 500 == 0) list += L"\u00C9t\u00E9=" + std::to_wstring(i) + L"; \u00E9T\u00C9=x" + std::to_wstring(i) + L"; ";
  }
  std::wstring fast = NormaliseCookieList(list, SameTextLocale);
  // The rule written the plain way: every name compared by the locale rule.
  const std::wstring expected = test::ReferenceNormalise(list, SameTextLocale);
  EXPECT_EQ(fast, expected);
  EXPECT_NE(fast.find(L"nAME0=v2000;"), std::wstring::npos);  // first spelling kept, last value
  EXPECT_NE(fast.find(L"\u00C9t\u00E9=x2500"), std::wstring::npos);
}

TEST_F(CookieStoreTest, NewListReplacesTheOldAndEmptyListDeletes) {
  store.StoreCookieList(L"http://example.com/", L"a=1; b=2");
  store.StoreCookieList(L"http://www.example.com/", L"c=3");
  EXPECT_EQ(FileOf(L"http://example.com/"), "c=3\r\n");
  store.StoreCookieList(L"http://example.com/", L"");
  EXPECT_FALSE(FileExists(store.CookieFilePath(L"http://example.com/")));
  // A missing file is not an error here.
  store.StoreCookieList(L"http://example.com/", L"");  // nothing to delete: no harm
}

TEST_F(CookieStoreTest, PathWithEqualsSignWritesNothingButEmptyListStillDeletes) {
  // The equals sign stays in the file name, but the store writes no list there. An empty list
  // still removes a file at that path.
  const std::wstring path = store.CookieFilePath(L"http://a=b.example/");
  EXPECT_EQ(path, store.CookieFolder() + L"\\a=b.example.dat");
  store.StoreCookieList(L"http://a=b.example/", L"a=1");
  EXPECT_FALSE(FileExists(path));
  WriteFileBytes(path, "old\r\n");
  store.StoreCookieList(L"http://a=b.example/", L"");
  EXPECT_FALSE(FileExists(path));
}

TEST_F(CookieStoreTest, PathBeyondTheLengthLimitWritesNothing) {
  // The host alone is 260 characters, so the file's path goes past MAX_PATH whatever the folder.
  // Nothing is written and the call returns normally.
  std::wstring host(260, L'h');
  store.StoreCookieList(L"http://" + host + L"/", L"a=1");
  EXPECT_TRUE(ListFiles(store.CookieFolder() + L"\\").empty());
}

TEST_F(CookieStoreTest, HostileDomainsStayInTheCookieFolder) {
  const wchar_t* urls[] = {L"http://../", L"a\\..\\..\\evil", L"..\\..\\..\\x.com", L"c:\\windows\\x",
                           L"http://con/", L"http://nul.com/", L"http://aux.com/", L"http://a|b*c<.com/",
                           L"http://com1.net/", L"\\\\?\\C:\\x"};
  for (const wchar_t* url : urls) store.StoreCookieList(url, L"a=1");
  std::set<std::wstring> files;
  for (auto& f : ListFiles(store.CookieFolder() + L"\\")) files.insert(f);
  // Reserved device names (con, nul, aux, com1) get a leading underscore. Backslashes and the
  // characters | * < become underscores. The host ".." gives "...dat".
  EXPECT_EQ(files, (std::set<std::wstring>{L"...dat", L"a_.._.._evil.dat", L"_x.com.dat", L"c.dat",
                                           L"_con.dat", L"_nul.com.dat", L"_aux.com.dat", L"a_b_c_.com.dat",
                                           L"_com1.net.dat", L"__.dat"}));
  // Nothing appeared next to the cookie folder or above it.
  EXPECT_EQ(ListFiles(dir / L"nested\\temp\\QAV\\"), (std::vector<std::wstring>{L"cookies"}));
  // The temporary root must still hold only the folder the store created.
  EXPECT_EQ(ListFiles(dir.path()), (std::vector<std::wstring>{L"nested"}));
}

TEST_F(CookieStoreTest, FileHeldOpenForWritingByAnotherProgramIsLeftAlone) {
  store.StoreCookieList(L"http://example.com/", L"a=1");
  const std::wstring path = store.CookieFilePath(L"http://example.com/");
  // The holder shares only reading, so the store cannot replace the file, and StoreCookieList must
  // still return without throwing.
  UniqueHandle holder(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(holder.valid());
  store.StoreCookieList(L"http://example.com/", L"a=2");  // must return, silently
  holder.reset();
  // Either list is accepted. The file only has to hold one whole list.
  EXPECT_TRUE(FileOf(L"http://example.com/") == "a=1\r\n" || FileOf(L"http://example.com/") == "a=2\r\n");
}

TEST_F(CookieStoreTest, TwoWritersOfOneDomainNeverShowAReaderAMixedFile) {
  const std::wstring temp = dir.path() + L"nested\\temp";  // no trailing backslash: it would escape the quote
  const std::wstring path = store.CookieFilePath(L"http://race.example.com/");
  // Each list is over 20 KB, so a partly written or interleaved file would hold a mix of a's and
  // b's and be counted as bad.
  const int kPad = 20000;
  const std::string a = "w=A; pad=" + std::string(kPad, 'a') + "\r\n";
  const std::string b = "w=B; pad=" + std::string(kPad, 'b') + "\r\n";
  auto start = [&](const wchar_t* marker) {
    // The writer is given the temporary root, the URL, the marker, 500 writes and the padding
    // length. Its list "w=A; pad=aaa…" normalises to itself, which gives the strings a and b
    // above.
    return StartProgram(L"\"" + BinDir() + L"cookie_writer.exe\" \"" + temp + L"\" http://race.example.com/ " + marker +
                            L" 500 " + std::to_wstring(kPad), RunOptions{});
  };
  auto writerA = start(L"A");
  auto writerB = start(L"B");
  int reads = 0, bad = 0;
  // The loop polls while either writer still runs. Reads that fail are skipped and not counted.
  while (::WaitForSingleObject(writerA->process.get(), 0) == WAIT_TIMEOUT ||
         ::WaitForSingleObject(writerB->process.get(), 0) == WAIT_TIMEOUT) {
    if (auto bytes = ReadFileBytes(path)) {
      ++reads;
      if (*bytes != a && *bytes != b) ++bad;
    }
  }
  EXPECT_EQ(writerA->Wait(60000), 0u);
  EXPECT_EQ(writerB->Wait(60000), 0u);
  // Without at least one successful read, a bad count of zero would prove nothing.
  EXPECT_GT(reads, 0);
  EXPECT_EQ(bad, 0) << "of " << reads << " reads";
  auto last = ReadFileBytes(path);
  EXPECT_TRUE(last == a || last == b);
  // No *.tmp file may remain in the cookie folder once both writers have ended.
  EXPECT_EQ(ListFiles(store.CookieFolder() + L"\\", L"*.tmp"), std::vector<std::wstring>{});
}

}  // namespace
}  // namespace qav::test
