// ParseRequestLines with the user's registry (under Wine) and a cookie store
// in a folder of its own. Every test starts without the Tarnwick key.
#include <gtest/gtest.h>

#include "platform/Files.h"
#include "platform/Registry.h"
#include "queueadd/RequestLines.h"
#include "tools/harness/Harness.h"

namespace qav::test {
namespace {

using Lines = std::vector<std::wstring>;

// Fixture: every test works on the current user's key named by kTarnwickKey and on a cookie store
// rooted in a fresh temporary folder, so the tests share no state.
class RequestLinesTest : public ::testing::Test {
 protected:
  // The key is dropped before each test so the tests that need it absent start that way, and
  // dropped again after so a failing test leaves nothing for the next.
  void SetUp() override { DropKey(); }
  void TearDown() override { DropKey(); }
  // The result of RegDeleteTreeW is ignored, so deleting a key that is already absent is no error.
  static void DropKey() { ::RegDeleteTreeW(HKEY_CURRENT_USER, kTarnwickKey); }

  // ASSERT_TRUE in a void helper returns only from the helper on failure; the calling test goes on
  // with the key missing.
  static void CreateKey() {
    ASSERT_TRUE(RegKey::Create(HKEY_CURRENT_USER, kTarnwickKey, KEY_ALL_ACCESS).opened());
  }
  static void Set(const std::wstring& name, const std::wstring& value) {
    CreateKey();
    // CreateKey runs first on every Set, so a value can be written whether or not the key exists
    // yet.
    RegKey(HKEY_CURRENT_USER, kTarnwickKey, KEY_ALL_ACCESS).WriteString(name, value);
  }
  static void SetDword(const std::wstring& name) {
    CreateKey();
    // A DWORD gives a value of a non-string type, which drives the wrong-type cases below.
    DWORD v = 1;
    ::RegSetKeyValueW(HKEY_CURRENT_USER, kTarnwickKey, name.c_str(), REG_DWORD, &v, sizeof v);
  }
  // The value as stored: nothing when missing, "<type N>" for a non-string.
  static std::optional<std::wstring> Get(const std::wstring& name) {
    RegKey key(HKEY_CURRENT_USER, kTarnwickKey, KEY_READ);
    // An absent key reads as nullopt, the same as a value the tests expect to be missing.
    if (!key.opened()) return std::nullopt;
    try {
      // Any exception from ReadString, as for the DWORD values written above, comes back as the
      // fixed marker text.
      return key.ReadString(name);
    } catch (...) {
      return L"<not a string>";
    }
  }
  static bool KeyExists() { return RegKey(HKEY_CURRENT_USER, kTarnwickKey, KEY_READ).opened(); }

  // Every call uses the fixture's one store, so a cookie file written by one parse is seen by the
  // next.
  UrlAndTitle Parse(const Lines& lines) { return ParseRequestLines(lines, store); }

  TempDir dir;
  // Declared after dir so that dir's folder exists when the store is built from its path.
  CookieStore store{dir.path()};
};

TEST_F(RequestLinesTest, AgentIsFiledUnderEachCookieSourceTag) {
  CreateKey();
  // Each tag is appended as it stands, space included, so "Opera 12" is stored under
  // "QAVAgentOpera 12".
  for (const wchar_t* tag : {L"FF", L"CH", L"IE", L"Opera 12"}) {
    Parse({L"http://a/", std::wstring(L"cookies=") + tag, std::wstring(L"agent=UA of ") + tag});
    EXPECT_EQ(Get(std::wstring(L"QAVAgent") + tag), std::wstring(L"UA of ") + tag);
  }
  // Value names ignore case: a lower-case tag reaches the same value.
  Parse({L"http://a/", L"cookies=ff", L"agent=lower"});
  EXPECT_EQ(Get(L"QAVAgentFF"), L"lower");
}

// No CreateKey here: parsing still gives the URL and the title, and must not create the key.
TEST_F(RequestLinesTest, MissingKeyIsNeverCreated) {
  UrlAndTitle r = Parse({L"http://a/", L"cookies=FF", L"agent=UA", L"pagetitle=P"});
  EXPECT_EQ(r.url, L"http://a/");
  EXPECT_EQ(r.title, L"P");
  EXPECT_FALSE(KeyExists());
}

TEST_F(RequestLinesTest, WithoutAgentTheStoredOneOrTheDefaultIsReadAndWrittenBack) {
  CreateKey();
  // An agent line holding only blanks counts as no agent, so the default is stored under
  // QAVAgentCH.
  Parse({L"http://a/", L"cookies=CH", L"agent=   "});
  EXPECT_EQ(Get(L"QAVAgentCH"), kDefaultUserAgent);
  Set(L"QAVAgentIE", L"stored IE agent");
  // With no agent line the stored value is read and written back unchanged.
  Parse({L"http://a/", L"cookies=IE"});
  EXPECT_EQ(Get(L"QAVAgentIE"), L"stored IE agent");
}

TEST_F(RequestLinesTest, WithoutTagTheAgentIsOnlyRead) {
  CreateKey();
  Parse({L"http://a/", L"agent=given"});
  Parse({L"http://a/"});
  // Without a cookies tag the name would be plain QAVAgent; it stays unwritten whether or not an
  // agent was given.
  EXPECT_EQ(Get(L"QAVAgent"), std::nullopt);
}

TEST_F(RequestLinesTest, LoadFromRegistryTakesAndDeletesTheTitles) {
  Set(L"QAVPageTitle", L"Registry page");
  Set(L"QAVLinkText", L"Registry link");
  // The keyword is matched without regard to case (lower case in the second call); the registry's
  // titles replace the line's, and the link text wins over the page title.
  UrlAndTitle first = Parse({L"http://a/", L"pagetitle=line page", L"linktext=line link", L"LoadFromRegistry"});
  EXPECT_EQ(first.title, L"Registry link");
  EXPECT_EQ(Get(L"QAVPageTitle"), std::nullopt);
  EXPECT_EQ(Get(L"QAVLinkText"), std::nullopt);
  UrlAndTitle second = Parse({L"http://a/", L"pagetitle=line page", L"loadfromregistry"});
  // Both values were deleted by the first load, so the second finds none and gives an empty title
  // despite its pagetitle line.
  EXPECT_EQ(second.title, L"");
  Set(L"QAVPageTitle", L"Only page");
  // With only a page title in the key, that title wins over the line's link text.
  EXPECT_EQ(Parse({L"http://a/", L"linktext=line link", L"loadfromregistry"}).title, L"Only page");
}

TEST_F(RequestLinesTest, LoadFromRegistryWithoutKeyEmptiesTheTitles) {
  UrlAndTitle r = Parse({L"http://a/", L"pagetitle=P", L"linktext=L", L"loadfromregistry"});
  EXPECT_EQ(r.title, L"");
  EXPECT_FALSE(KeyExists());
}

TEST_F(RequestLinesTest, LoadFromRegistryTakesTheFirefoxAgentForTagFF) {
  Set(L"QAVAgentFF", L"Firefox agent from registry");
  // For the FF tag the stored agent replaces the one on the line and is kept as it was.
  Parse({L"http://a/", L"cookies=FF", L"agent=line agent", L"loadfromregistry"});
  EXPECT_EQ(Get(L"QAVAgentFF"), L"Firefox agent from registry");
  // Other tags keep their line's agent.
  Parse({L"http://a/", L"cookies=CH", L"agent=line agent", L"loadfromregistry"});
  EXPECT_EQ(Get(L"QAVAgentCH"), L"line agent");
}

TEST_F(RequestLinesTest, LoadFromRegistryWithEmptyFirefoxAgentFallsBackToTheDefault) {
  Set(L"QAVAgentFF", L"");
  Parse({L"http://a/", L"cookies=FF", L"agent=line agent", L"loadfromregistry"});
  EXPECT_EQ(Get(L"QAVAgentFF"), kDefaultUserAgent);
}

TEST_F(RequestLinesTest, FirefoxAgentOfWrongTypeEndsTheLoadBeforeTheTitles) {
  // A DWORD stored under QAVAgentFF stops the load, so the line's title is used and the registry's
  // page title stays in place.
  SetDword(L"QAVAgentFF");
  Set(L"QAVPageTitle", L"Registry page");
  UrlAndTitle r = Parse({L"http://a/", L"cookies=FF", L"pagetitle=line page", L"loadfromregistry"});
  EXPECT_EQ(r.title, L"line page");
  EXPECT_EQ(Get(L"QAVPageTitle"), L"Registry page");  // nothing deleted
}

TEST_F(RequestLinesTest, StoredAgentOfWrongTypeLeavesTheAgentEmptyAndWritesNothing) {
  SetDword(L"QAVAgentCH");
  Parse({L"http://a/", L"cookies=CH"});
  EXPECT_EQ(Get(L"QAVAgentCH"), L"<not a string>");
}

TEST_F(RequestLinesTest, CookieListsGoToTheUrlsDomainInLineOrder) {
  // The second list replaces the first as a whole: a merge would have kept a=3 in front of b=2.
  // The title is trimmed, and an empty linktext leaves the page title.
  UrlAndTitle r = Parse({L"https://www.shop.example.com/item", L"cookielist=a=1", L"pagetitle=  Shop  ",
                         L"cookielist= b=2; a=3 ", L"linktext="});
  EXPECT_EQ(r.title, L"Shop");
  EXPECT_EQ(ReadFileBytes(store.CookieFilePath(L"http://example.com/")), "b=2; a=3\r\n");
  // An empty list removes the domain's file instead of writing an empty one.
  Parse({L"https://www.shop.example.com/item", L"cookielist="});
  EXPECT_FALSE(FileExists(store.CookieFilePath(L"http://example.com/")));
}

TEST_F(RequestLinesTest, EmptyListGivesEmptyUrlAndTitle) {
  // With no lines at all, both fields come back empty.
  UrlAndTitle r = Parse({});
  EXPECT_EQ(r.url, L"");
  EXPECT_EQ(r.title, L"");
}

}  // namespace
}  // namespace qav::test
