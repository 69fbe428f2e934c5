// The request log's rules: the line format, URL cutting, traces. No Win32.
#include <gtest/gtest.h>

#include <algorithm>

#include "rules/bridge/LogRules.h"
#include "rules/text/Fields.h"
#include "rules/text/Utf8.h"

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

TEST(LogLines, OnlyTheWritersEscapesAreUnescaped) {
  // field text as written -> as read back; a backslash before anything but
  // t, r, n or a backslash is the backslash itself, a tab after it included.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"a\\tb", {"a\tb"}},
      {"a\\qb", {"a\\qb"}},
      {"a\\\\b", {"a\\b"}},
      {"a\\t\\r\\n", {"a\t\r\n"}},
      {"t\\\tx", {"t\\", "x"}},
      {"\\x\\", {"\\x\\"}},
      {"\\", {"\\"}},
      {"a\tb\t", {"a", "b", ""}},
  };
  for (const auto& [line, fields] : cases) EXPECT_EQ(SplitFields(std::string_view(line)), fields) << line;
  for (const std::string field : {"a\\b", "\\", "x\t\r\n\\y", "\\t", ""})
    EXPECT_EQ(SplitFields(std::string_view(EscapeField(std::string_view(field)))), std::vector<std::string>{field});
  // A field that ends in a lone backslash keeps its line's six fields.
  LogLine back;
  ASSERT_TRUE(ParseLogLine("t\\\tqav\t1\tAAAA\tend\tx", back));
  EXPECT_EQ(back.time, "t\\");
  EXPECT_EQ(back.detail, "x");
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
      // Shapes that browsers read as user info at a host: the user info goes.
      {"http:///alice:SECRETPW@example.com/p", "http://example.com/p"},
      {"http:/alice:SECRETPW@example.com/p", "http://example.com/p"},
      {"http:/\\alice:SECRETPW@example.com/p", "http://example.com/p"},
      {"HTTPS:\\\\bob:pw@Example.com\\dir\\a.zip", "https://Example.com/dir/a.zip"},
      {"http:alice:SECRETPW@example.com", "http://example.com"},
      // Path parameters carry session ids.
      {"http://c/path;jsessionid=SECRETPW", "http://c/path"},
      {"http://c/a;x=1/b;y=2/c.zip", "http://c/a/b/c.zip"},
      // No authority: the scheme alone.
      {"data:text/plain;base64,U0VDUkVUUFc=", "data:"},
      {"javascript:alert('SECRETPW')", "javascript:"},
      {"blob:https://example.com/7d1f-SECRETPW", "blob:"},
      {"about:blank#SECRETPW", "about:"},
      {"mailto:alice@example.com?subject=SECRETPW", "mailto:"},
      {"file:///C:/Users/alice/SECRETPW.txt", "file:"},
  };
  for (const auto& [url, kept] : cases) EXPECT_EQ(LoggableUrl(url), kept) << url;
  EXPECT_EQ(LoggableUrl("https://a.example/" + std::string(100000, 'p')).size(), kLongestLoggedUrl);
  for (const auto& [url, kept] : cases) EXPECT_EQ(LoggableUrl(url).find("SECRETPW"), std::string::npos) << url;
  // The cut never falls inside a character: 300 x "é" (two bytes each).
  std::string e300;
  for (int i = 0; i < 300; ++i) e300 += "\xC3\xA9";
  for (const std::string& url : {"http://" + e300 + ".com/x", "http://a/" + e300, "http://a/x" + e300, "/" + e300,
                                  "a/" + e300 + ";p=1", "http://a/" + e300 + ";p=1/b"}) {
    const std::string kept = LoggableUrl(url);
    EXPECT_LE(kept.size(), kLongestLoggedUrl);
    EXPECT_GE(kept.size(), kLongestLoggedUrl - 1);
    EXPECT_TRUE(IsValidUtf8(kept)) << url.substr(0, 20);
  }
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

TEST(LogTraces, BytesThatAreNoUtf8AreReadBackReplaced) {
  // A line cut inside a character, and bytes of another program.
  const std::string text = FormatLogLine("t1", "qavchromemsghost", 1, "AAAA", "request", "url=http://\xC3\xA9\xC3") +
                           "t2\tqav\xFF\t2\tBBBB\tend\tlost: \xE2\x82\n" +
                           FormatLogLine("t3", "qavqueueaddurl", 1, "AAAA", "end", "delivered");
  std::vector<RequestTrace> traces = ReadTraces(text);
  ASSERT_EQ(traces.size(), 2u);
  EXPECT_EQ(traces[0].url, "http://\xC3\xA9\xEF\xBF\xBD");
  EXPECT_EQ(traces[1].lines[0].program, "qav\xEF\xBF\xBD");
  EXPECT_EQ(traces[1].ending, "lost: \xEF\xBF\xBD\xEF\xBF\xBD");
  for (const RequestTrace& t : traces) EXPECT_TRUE(IsValidUtf8(SummaryLine(t))) << SummaryLine(t);
  const std::pair<std::string, std::string> rows[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},           // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xF0\x9F", "a\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(ReplaceInvalidUtf8(in), out) << in;
}

TEST(LogTraces, TheSetupToolsProbeIsNoUserRequest) {
  const std::string text =
      FormatLogLine("t1", "qavchromemsghost", 1, "AAAA", "frame", "length=40") +
      FormatLogLine("t2", "qavchromemsghost", 1, "AAAA", std::string(kProbeEvent), "") +
      FormatLogLine("t3", "qavchromemsghost", 1, "AAAA", "end", "handed-over: a duplicate") +
      FormatLogLine("t4", "qavchromemsghost", 2, "BBBB", "request", "kind=qavqueueaddurl.exe url=http://a/x") +
      FormatLogLine("t5", "qavqueueaddurl", 3, "BBBB", "end", "delivered");
  std::vector<RequestTrace> all = ReadTraces(text);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(all[0].probe);
  EXPECT_FALSE(all[1].probe);
  std::vector<RequestTrace> users = UserRequests(all);
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].requestId, "BBBB");
}

TEST(LogTraces, ManyRequestsOfOneLineEachAreGroupedInOrder) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += FormatLogLine("t", "p", 1, "ID" + std::to_string(i), "frame", "length=1");
  text += FormatLogLine("t", "p", 1, "ID7", "end", "delivered");
  std::vector<RequestTrace> traces = ReadTraces(text);
  ASSERT_EQ(traces.size(), 20000u);
  EXPECT_EQ(traces[19999].requestId, "ID19999");
  EXPECT_EQ(traces[7].ending, "delivered");
  EXPECT_EQ(traces[7].lines.size(), 2u);
}

TEST(StepTimes, AreWrittenInOrderAndReadBack) {
  const std::string detail = FormatStepTimes({{"read", 0.4124}, {"cut", 12.5}, {"pause", 1000.0}, {"odd", -0.5}});
  EXPECT_EQ(detail, "steps=read:0.412,cut:12.500,pause:1000.000,odd:0.000");
  const auto back = ParseStepTimes("bytes=12 " + detail + " more=1");
  ASSERT_EQ(back.size(), 4u);
  EXPECT_EQ(back[0].first, "read");
  EXPECT_DOUBLE_EQ(back[0].second, 0.412);
  EXPECT_EQ(back[2].first, "pause");
  EXPECT_DOUBLE_EQ(back[2].second, 1000.0);
  EXPECT_EQ(FormatStepTimes({}), "steps=");
  EXPECT_TRUE(ParseStepTimes("steps=").empty());
  EXPECT_TRUE(ParseStepTimes("length=12").empty());
  EXPECT_EQ(ParseStepTimes("steps=a:1,bad,b:2").size(), 2u);  // an item without a time is passed over
}

}  // namespace
}  // namespace qav
