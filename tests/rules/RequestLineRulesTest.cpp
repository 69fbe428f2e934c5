// Reading request lines. No Win32: built natively and for Windows.
#include <gtest/gtest.h>

#include <cstdint>

#include "rules/text/ByteSearch.h"
#include "rules/text/Nul.h"
#include "rules/queueadd/RequestLineRules.h"

namespace qav {
namespace {

using Lines = std::vector<std::wstring>;

TEST(RequestValues, KeysAreMatchedByPrefixWithoutCase) {
  RequestValues r = ReadRequestValues({L"http://a/", L"PAGETITLE=  Page  ", L"LinkText=\tLink\r", L"COOKIES= FF ",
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

TEST(RequestValues, LinesThatMatchNoKeyAreIgnored) {
  RequestValues r = ReadRequestValues({L"u", L" pagetitle=x", L"pagetitle =x", L"loadfromregistry ", L"cookie=FF",
                                     L"agent", L"", L"linkexplorer"});
  EXPECT_EQ(r.pageTitle, L"");
  EXPECT_EQ(r.cookieSource, L"");
  EXPECT_EQ(r.agent, L"");
  EXPECT_FALSE(r.loadFromRegistry);
}

TEST(RequestValues, LaterLinesReplaceEarlierAndEveryCookieListIsKept) {
  RequestValues r = ReadRequestValues({L"u", L"pagetitle=one", L"pagetitle=two", L"cookielist=a=1", L"cookielist=",
                                     L"cookielist=b=2"});
  EXPECT_EQ(r.pageTitle, L"two");
  EXPECT_EQ(ChooseTitle(r), L"two");
  EXPECT_EQ(r.cookieLists, (Lines{L"a=1", L"", L"b=2"}));
}

TEST(RequestValues, EmptyListAndUrlOnly) {
  RequestValues empty = ReadRequestValues({});
  EXPECT_EQ(empty.url, L"");
  EXPECT_EQ(ChooseTitle(empty), L"");
  RequestValues only = ReadRequestValues({L"http://x/"});
  EXPECT_EQ(only.url, L"http://x/");
  EXPECT_TRUE(only.cookieLists.empty());
}

TEST(RequestValues, ALongUrlIsMovedNotCopied) {
  std::vector<std::wstring> list = {std::wstring(1 << 20, L'u'), L"pagetitle=T"};
  const wchar_t* text = list[0].data();
  RequestValues r = ReadRequestValues(std::move(list));
  EXPECT_EQ(r.url.data(), text);
  EXPECT_EQ(r.url.size(), size_t{1} << 20);
  EXPECT_EQ(r.pageTitle, L"T");
}

TEST(RequestValues, AgentOfBlanksCountsAsNone) {
  RequestValues r = ReadRequestValues({L"u", L"agent=   ", L"cookies=\t"});
  EXPECT_EQ(r.agent, L"");
  EXPECT_EQ(r.cookieSource, L"");
}

TEST(RequestValues, ANulCutsNoCommandLine) {
  using namespace std::string_literals;
  struct Row {
    std::wstring url, title, link;
    std::wstring wantUrl, wantTitle, wantLink;
  };
  const Row rows[] = {
      {L"http://nul.example/file.zip"s, L"Ti\0tle"s, L""s, L"http://nul.example/file.zip"s, L"Ti tle"s, L""s},
      {L"http://nul.example/fi\0le.zip"s, L"T"s, L"L\0\0k"s, L"http://nul.example/fi%00le.zip"s, L"T"s, L"L  k"s},
      {L"\0\0"s, L""s, L""s, L"%00%00"s, L""s, L""s},
  };
  for (const Row& row : rows) {
    RequestValues r = ReadRequestValues({row.url, L"pagetitle="s + row.title, L"linktext="s + row.link});
    EXPECT_EQ(r.url, row.wantUrl);
    EXPECT_EQ(r.pageTitle, row.wantTitle);
    EXPECT_EQ(r.linkText, row.wantLink);
    EXPECT_EQ(r.url.find(L'\0'), std::wstring::npos);
  }
}

TEST(RequestValues, ANulIsFoundWhereverItStandsInALongUrl) {
  // The search runs over whole blocks of units: a NUL in the first, a middle
  // or the last unit, or in a tail shorter than a block, is found.
  const size_t length = 100003;
  for (size_t at : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, length / 2, length - 2, length - 1}) {
    std::wstring url(length, L'a');
    url[at] = L'\0';
    EXPECT_TRUE(HoldsNul(url)) << at;
    EncodeNulInUrl(url);
    EXPECT_EQ(url.size(), length + 2) << at;
    EXPECT_EQ(url.substr(at, 3), L"%00") << at;
  }
  EXPECT_FALSE(HoldsNul(std::wstring(length, L'\xFFFF')));
  EXPECT_FALSE(HoldsNul(L""));
}

TEST(FindByte, FindsTheFirstAtOrAfterTheStartWhereverItStands) {
  // In the first block of eight, on the edges of blocks, in the short tail,
  // and with a byte of 0x80 or more beside it; from a start inside a block.
  for (size_t length : {size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{16}, size_t{23}, size_t{100}}) {
    for (size_t at = 0; at < length; ++at) {
      std::string text(length, '\xA5');  // 0xA5 differs from '%' (0x25) only in its high bit
      text[at] = '%';
      for (size_t from : {size_t{0}, at / 2, at}) EXPECT_EQ(detail::FindByte(text, '%', from), at) << length << " " << at;
      EXPECT_EQ(detail::FindByte(text, '%', at + 1), std::string_view::npos) << length << " " << at;
    }
    EXPECT_EQ(detail::FindByte(std::string(length, 'x'), '%', 0), std::string_view::npos);
  }
  EXPECT_EQ(detail::FindByte("", '%', 0), std::string_view::npos);
  EXPECT_EQ(detail::FindByte("a%b%", '%', 2), 3u);
  // A start at or past the end finds nothing, however far past (no wrap).
  for (size_t from : {size_t{4}, size_t{5}, SIZE_MAX - 8, SIZE_MAX - 3, SIZE_MAX})
    EXPECT_EQ(detail::FindByte("a%b%", '%', from), std::string_view::npos) << from;
}

}  // namespace
}  // namespace qav
