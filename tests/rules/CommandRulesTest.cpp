// The queue-add program's command-line rules and the shared text rules. No
// Win32: built natively and for Windows.
#include <gtest/gtest.h>

#include "platform/TextRules.h"
#include "queueadd/CommandRules.h"

namespace qav {
namespace {

using Args = std::vector<std::wstring>;

TEST(CommandLine, SplitsAtBlanksQuotesGroupAndAreRemoved) {
  EXPECT_EQ(SplitCommandLine(L"\"C:\\Program Files\\q.exe\" START"), (Args{L"C:\\Program Files\\q.exe", L"START"}));
  EXPECT_EQ(SplitCommandLine(L"q.exe \"START \""), (Args{L"q.exe", L"START "}));
  EXPECT_EQ(SplitCommandLine(L"q.exe \"\""), (Args{L"q.exe", L""}));
  EXPECT_EQ(SplitCommandLine(L"q.exe a\"b c\"d  e\t"), (Args{L"q.exe", L"ab cd", L"e"}));
  EXPECT_EQ(SplitCommandLine(L"q.exe \"C:\\tmp\\\" x"), (Args{L"q.exe", L"C:\\tmp\\", L"x"}));  // backslash is plain
  EXPECT_EQ(SplitCommandLine(L"q.exe"), (Args{L"q.exe"}));
  EXPECT_EQ(SplitCommandLine(L""), Args{});
}

TEST(CommandLine, QueueCommands) {
  EXPECT_EQ(ParseQueueCommand(L"START"), QueueCommand::Start);
  EXPECT_EQ(ParseQueueCommand(L"Start"), QueueCommand::Start);
  EXPECT_EQ(ParseQueueCommand(L"stop"), QueueCommand::Stop);
  EXPECT_EQ(ParseQueueCommand(L"START "), QueueCommand::None);
  EXPECT_EQ(ParseQueueCommand(L"STARTED"), QueueCommand::None);
  EXPECT_EQ(ParseQueueCommand(L""), QueueCommand::None);
}

TEST(CommandLine, TitleWrapperAndQuotedArguments) {
  EXPECT_EQ(UrlWithTitle(L"http://a/", L"T"), L"http://a/[<{(T)}>]");
  EXPECT_EQ(UrlWithTitle(L"http://a/", L""), L"http://a/");
  EXPECT_EQ(QuotedUrlArgument(L"http://a/", L"T"), L"\"http://a/[<{(T)}>]\"");
  EXPECT_EQ(QuotedUrlArgument(L"", L""), L"\"\"");
  EXPECT_EQ(QuotedUrlArgument(L"http://a/?q=\"x\"", L"say \"hi\""), L"\"http://a/?q=%22x%22[<{(say \u201Dhi\u201D)}>]\"");
  // Whatever the request holds, the argument splits back into exactly one.
  std::wstring arg = QuotedUrlArgument(L"http://a/\" --evil \"x", L"\" two \"");
  EXPECT_EQ(SplitCommandLine(L"q.exe " + arg).size(), 2u);
}

TEST(TextRules, Utf8Validity) {
  EXPECT_TRUE(IsValidUtf8(""));
  EXPECT_TRUE(IsValidUtf8("plain ASCII"));
  EXPECT_TRUE(IsValidUtf8("Gr\xC3\xBC\xC3\x9F" "e \xE6\x97\xA5 \xF0\x9F\x98\x80"));
  EXPECT_FALSE(IsValidUtf8("Gr\xFC\xDF" "e"));        // Latin-1 bytes
  EXPECT_FALSE(IsValidUtf8("\xC3"));                  // cut short
  EXPECT_FALSE(IsValidUtf8("\xC0\xAF"));              // overlong
  EXPECT_FALSE(IsValidUtf8("\xED\xA0\x80"));          // surrogate
  EXPECT_FALSE(IsValidUtf8("\xF4\x90\x80\x80"));      // past U+10FFFF
  EXPECT_FALSE(IsValidUtf8("\x80"));
}

}  // namespace
}  // namespace qav
