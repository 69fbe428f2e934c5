// The request log's rules: the line format, URL cutting, traces. No Win32.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/LogRules.h"

namespace qav {
namespace {

TEST(LogLines, FieldsAreTabSeparatedWithTabsAndBreaksEscaped) {
  const std::string line = FormatLogLine("2026-12-13T05:00:00.123Z", "qavchromemsghost", 42, "ABCDEF0123456789", "end",
                                         "lost: a\tb\r\nc\\d");
  EXPECT_EQ(line, "2026-12-13T05:00:00.123Z\tqavchromemsghost\t42\tABCDEF0123456789\tend\tlost: a\\tb\\r\\nc\\\\d\n");
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  LogLine back;
  ASSERT_TRUE(ParseLogLine(line.substr(0, line.size() - 1), back));
  EXPECT_EQ(back.detail, "lost: a\tb\r\nc\\d");
  EXPECT_EQ(back.processId, "42");
  EXPECT_FALSE(ParseLogLine("half a line\twithout its fields", back));
}

TEST(LogLines, AUrlKeepsOnlySchemeHostAndPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://www.example.com/files/a.zip?token=SECRET#frag", "https://www.example.com/files/a.zip"},
      {"https://user:password@example.com:8443/x", "https://example.com/x"},
      {"http://a.example/#only-fragment", "http://a.example/"},
      {"http://[2001:db8::1]:80/p?q", "http://[2001:db8::1]/p"},
      {"ftp://example.org", "ftp://example.org"},
      {"no scheme/path?x=1", "no+scheme/path"},
      {"", ""},
  };
  for (const auto& [url, kept] : cases) EXPECT_EQ(LoggableUrl(url), kept) << url;
  EXPECT_EQ(LoggableUrl("https://a.example/" + std::string(100000, 'p')).size(), kLongestLoggedUrl);
  EXPECT_EQ(UrlHost("https://user:pw@files.example.co.uk:8080/a?b"), "files.example.co.uk");
}

TEST(LogTraces, LinesOfOneRequestMakeOneTraceInOrder) {
  std::string text = FormatLogLine("t1", "qavchromemsghost", 1, "AAAA", "request", "kind=qavqueueaddurl.exe url=https://a.example/x") +
                     FormatLogLine("t2", "qavchromemsghost", 2, "BBBB", "not-installed", "answer=no") +
                     FormatLogLine("t3", "qavqueueaddurl", 3, "AAAA", "sent", "bytes=30 packets=1") +
                     "a torn line without its fields\n" +
                     FormatLogLine("t4", "qavchromemsghost", 2, "BBBB", "end", "lost: Tarnwick is not installed") +
                     FormatLogLine("t5", "qavqueueaddurl", 3, "AAAA", "end", "delivered") +
                     FormatLogLine("t6", "qavchromemsghost", 4, "CCCC", "frame", "length=10");
  std::vector<RequestTrace> traces = ReadTraces(text);
  ASSERT_EQ(traces.size(), 3u);
  EXPECT_EQ(traces[0].requestId, "AAAA");
  EXPECT_EQ(traces[0].lines.size(), 3u);
  EXPECT_EQ(traces[0].ending, "delivered");
  EXPECT_EQ(SummaryLine(traces[0]), "t1  a.example  delivered");
  EXPECT_EQ(SummaryLine(traces[1]), "t2  (no URL)  lost: Tarnwick is not installed");
  EXPECT_EQ(SummaryLine(traces[2]), "t6  (no URL)  unfinished");
}

}  // namespace
}  // namespace qav
