// Reading request lines. No Win32: built natively and for Windows.
#include <gtest/gtest.h>

#include "queueadd/RequestLineRules.h"

namespace qav {
namespace {

using Lines = std::vector<std::wstring>;

TEST(RequestLines, KeysAreMatchedByPrefixWithoutCase) {
  RequestLines r = ReadRequestLines({L"http://a/", L"PAGETITLE=  Page  ", L"LinkText=\tLink\r", L"COOKIES= FF ",
                                     L"Agent=Mozilla/5.0 X", L"cookieList= a=1 ", L"LoadFromRegistry"});
  EXPECT_EQ(r.url, L"http://a/");
  EXPECT_EQ(r.pageTitle, L"Page");
  EXPECT_EQ(r.linkText, L"Link");
  EXPECT_EQ(r.cookieSource, L"FF");
  EXPECT_EQ(r.agent, L"Mozilla/5.0 X");
  EXPECT_EQ(r.cookieLists, (Lines{L" a=1 "}));  // not trimmed
  EXPECT_TRUE(r.loadFromRegistry);
  EXPECT_EQ(ChooseTitle(r), L"Link");
}

TEST(RequestLines, LinesThatMatchNoKeyAreIgnored) {
  RequestLines r = ReadRequestLines({L"u", L" pagetitle=x", L"pagetitle =x", L"loadfromregistry ", L"cookie=FF",
                                     L"agent", L"", L"linkexplorer"});
  EXPECT_EQ(r.pageTitle, L"");
  EXPECT_EQ(r.cookieSource, L"");
  EXPECT_EQ(r.agent, L"");
  EXPECT_FALSE(r.loadFromRegistry);
}

TEST(RequestLines, LaterLinesReplaceEarlierAndEveryCookieListIsKept) {
  RequestLines r = ReadRequestLines({L"u", L"pagetitle=one", L"pagetitle=two", L"cookielist=a=1", L"cookielist=",
                                     L"cookielist=b=2"});
  EXPECT_EQ(r.pageTitle, L"two");
  EXPECT_EQ(ChooseTitle(r), L"two");
  EXPECT_EQ(r.cookieLists, (Lines{L"a=1", L"", L"b=2"}));
}

TEST(RequestLines, EmptyListAndUrlOnly) {
  RequestLines empty = ReadRequestLines({});
  EXPECT_EQ(empty.url, L"");
  EXPECT_EQ(ChooseTitle(empty), L"");
  RequestLines only = ReadRequestLines({L"http://x/"});
  EXPECT_EQ(only.url, L"http://x/");
  EXPECT_TRUE(only.cookieLists.empty());
}

TEST(RequestLines, AgentOfBlanksCountsAsNone) {
  RequestLines r = ReadRequestLines({L"u", L"agent=   ", L"cookies=\t"});
  EXPECT_EQ(r.agent, L"");
  EXPECT_EQ(r.cookieSource, L"");
}

}  // namespace
}  // namespace qav
