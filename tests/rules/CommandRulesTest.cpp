// The queue-add program's command-line rules and the shared text rules. No
// Win32: built natively and for Windows.
#include <gtest/gtest.h>

#include "rules/text/Characters.h"
#include "rules/text/CommandLine.h"
#include "rules/text/Lines.h"
#include "rules/text/Utf8.h"
#include "rules/queueadd/CommandRules.h"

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

struct RouteCase {
  std::wstring p1;
  bool isFile;
  RequestForm form;
  std::wstring batch;
  bool parameterFile;
  std::optional<std::wstring> namedFile;
};

TEST(CommandLine, TheFirstArgumentChoosesTheForm) {
  const RouteCase cases[] = {
      {L"START", false, RequestForm::QueueStart, L"", false, std::nullopt},
      {L"stop", true, RequestForm::QueueStop, L"", false, std::nullopt},  // a command even where a file has its name
      {L"START ", false, RequestForm::Request, L"", false, std::nullopt},
      {L"qavqueue=a|b", false, RequestForm::Batch, L"a|b", false, std::nullopt},
      {L"qavqueue=", false, RequestForm::Batch, L"", false, std::nullopt},
      {L"QAVQUEUE=x", false, RequestForm::Request, L"", false, std::nullopt},
      {L"C:\\t\\p.$$$", true, RequestForm::Request, L"", true, std::nullopt},
      {L"paramfile=C:\\t\\p.txt", false, RequestForm::Request, L"", false, L"C:\\t\\p.txt"},
      {L"paramfile=", false, RequestForm::Request, L"", false, L""},
      {L"Paramfile=x", false, RequestForm::Request, L"", false, std::nullopt},
      {L"paramfile=x", true, RequestForm::Request, L"", true, L"x"},  // a file of that name is read first
      {L"", false, RequestForm::Request, L"", false, std::nullopt},
  };
  for (const RouteCase& c : cases) {
    CommandRoute r = RouteFirstArgument(c.p1, c.isFile);
    EXPECT_EQ(r.form, c.form) << std::string(c.p1.begin(), c.p1.end());
    EXPECT_EQ(r.batch, c.batch);
    EXPECT_EQ(r.parameterFile, c.parameterFile);
    EXPECT_EQ(r.namedFile, c.namedFile);
  }
}

TEST(CommandLine, EachRouteHasItsWordInTheLog) {
  const std::pair<std::pair<std::wstring, bool>, std::string_view> rows[] = {
      {{L"START", false}, "command=START"},
      {{L"stop", false}, "command=STOP"},
      {{L"qavqueue=a", false}, "command=batch"},
      {{L"C:\\t\\p.$$$", true}, "command=file"},
      {{L"paramfile=x", false}, "command=paramfile"},
      {{L"paramfile=x", true}, "command=paramfile"},  // the named file wins the word
      {{L"http://a/", false}, "command=lines"},
      {{L"", false}, "command=lines"},
  };
  for (const auto& [arg, word] : rows)
    EXPECT_EQ(RouteLogWord(RouteFirstArgument(arg.first, arg.second)), word) << std::string(arg.first.begin(), arg.first.end());
}

std::wstring Joined(const MessageText& text) {
  std::wstring out;
  for (std::wstring_view piece : text) out += piece;
  return out;
}

bool GoesToLinkExplorer(const std::vector<std::wstring>& list, std::wstring_view title) {
  return qav::GoesToLinkExplorer(LinkExplorerCueOf(list), title);
}

TEST(CommandLine, PipeMessagesAndTheLinkExplorer) {
  EXPECT_EQ(Joined(AddUrlMessage(L"http://a/", L"T")), L"ADDURL:http://a/[<{(T)}>]");
  EXPECT_EQ(Joined(AddUrlMessage(L"", L"")), L"ADDURL:");
  EXPECT_EQ(Joined(AddUrlsMessage(L"http://a/|http://b/")), L"ADDURLS:http://a/|http://b/");
  // The pieces point into the URL: a long one is not copied.
  const std::wstring url(100000, L'u');
  EXPECT_EQ(AddUrlMessage(url, L"T")[1].data(), url.data());
  EXPECT_TRUE(GoesToLinkExplorer({L"u", L"linkexplorer"}, L""));
  EXPECT_TRUE(GoesToLinkExplorer({L"u", L"pagetitle=linkexplorer"}, L"linkexplorer"));
  EXPECT_FALSE(GoesToLinkExplorer({L"pagetitle=linkexplorer"}, L"linkexplorer"));  // one line only
  EXPECT_FALSE(GoesToLinkExplorer({L"u", L"LinkExplorer"}, L"Linkexplorer"));
  EXPECT_FALSE(GoesToLinkExplorer({L"u", L"linkexplorer "}, L""));
}

TEST(TextRules, TrimControlRemovesBlanksAndControlsAtBothEnds) {
  EXPECT_EQ(TrimControl(L" \t\r\x01" L"a b\x1F \n"), L"a b");
  EXPECT_EQ(TrimControl(L"\x7F x \u00A0"), L"\x7F x \u00A0");  // DEL and no-break space stay
  EXPECT_EQ(TrimControl(L" \t "), L"");
  EXPECT_EQ(TrimControl(L""), L"");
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

// A code page that best-fits full-width quotation marks to a double quote,
// as the system's conversion does.
bool FullWidthIsQuote(wchar_t c) { return c == L'"' || c == L'\uFF02'; }
bool EvenClosingQuoteIsQuote(wchar_t c) { return c == L'"' || c == L'\u201D'; }

TEST(CommandLine, QuoteLookAlikesAreReplacedLikeTheQuote) {
  EXPECT_EQ(QuotedUrlArgument(L"http://a/?q=\uFF02x", L"a\uFF02 --evil \uFF02b", FullWidthIsQuote),
            L"\"http://a/?q=%22x[<{(a\u201D --evil \u201Db)}>]\"");
  // Where the closing quotation mark itself would become a quote, an apostrophe serves.
  EXPECT_EQ(QuotedUrlArgument(L"u", L"say \"hi\"", EvenClosingQuoteIsQuote), L"\"u[<{(say 'hi')}>]\"");
  // Without the look-alike rule the character stays.
  EXPECT_EQ(QuotedUrlArgument(L"u", L"\uFF02"), L"\"u[<{(\uFF02)}>]\"");
  EXPECT_EQ(PercentEncodeQuotes(L"a\uFF02b\"", FullWidthIsQuote), L"a%22b%22");
}

TEST(CommandLine, TheTitleIsShortenedSoTheCommandLineFits) {
  const std::wstring url = L"http://a/?q=\"x\"";  // 15 characters, 19 once encoded
  const size_t program = 40;
  // Fits as it is.
  EXPECT_EQ(FittedUrlArgument(url, L"T", program), QuotedUrlArgument(url, L"T"));
  // A 40,000-character title is cut; the whole command line is then exactly the limit.
  std::wstring title(40000, L'x');
  auto argument = FittedUrlArgument(url, title, program);
  ASSERT_TRUE(argument.has_value());
  EXPECT_EQ(CommandLineLength(program, argument->size()), kMaxCommandLine);
  EXPECT_TRUE(argument->starts_with(L"\"http://a/?q=%22x%22[<{(xxx"));
  EXPECT_TRUE(argument->ends_with(L"x)}>]\""));
  // A character pair is never split: the cut falls before its first half.
  std::wstring pairs;
  for (int i = 0; i < 20000; ++i) pairs += {wchar_t(0xD83D), wchar_t(0xDE00)};  // U+1F600 in UTF-16
  argument = FittedUrlArgument(url, pairs, program + 1);
  ASSERT_TRUE(argument.has_value());
  EXPECT_LE(CommandLineLength(program + 1, argument->size()), kMaxCommandLine);
  std::wstring kept = argument->substr(argument->find(L"[<{(") + 4);
  kept.resize(kept.size() - 5);
  EXPECT_EQ(kept.size() % 2, 0u);
  EXPECT_EQ(kept.back(), L'\xDE00');
  // A title with no room left is dropped with its wrapper; a URL that cannot fit gives nothing.
  std::wstring longUrl(kMaxCommandLine - program - 5, L'u');
  EXPECT_EQ(FittedUrlArgument(longUrl, L"T", program), L"\"" + longUrl + L"\"");
  EXPECT_FALSE(FittedUrlArgument(longUrl + L"u", L"", program).has_value());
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

// Long runs of plain text are looked at eight bytes at a time: wherever in a
// run a sequence or a line break falls, the answer is the one for short text.
TEST(TextRules, LongTextGetsTheAnswersOfShortText) {
  for (size_t at = 0; at <= 40; ++at) {
    SCOPED_TRACE(at);
    const std::string before(at, 'a'), after(40 - at, 'b');
    EXPECT_TRUE(IsValidUtf8(before + "\xC3\xA9" + after));
    EXPECT_TRUE(IsValidUtf8(before + "\xF0\x9F\x98\x80" + after));
    EXPECT_FALSE(IsValidUtf8(before + "\xE9" + after));
    EXPECT_FALSE(IsValidUtf8(before + "\xC0\xAF" + after));
    EXPECT_FALSE(IsValidUtf8(before + "\xE6\x97"));  // cut short at the end
    for (const char* lineBreak : {"\r", "\n", "\r\n", "\n\r", "\r\r"}) {
      const std::string text = before + lineBreak + after;
      const std::wstring wide(text.begin(), text.end());  // split a unit at a time
      const auto views = SplitLineViews(std::string_view(text));
      const auto expected = SplitLines(std::wstring_view(wide));
      ASSERT_EQ(views.size(), expected.size()) << lineBreak;
      for (size_t i = 0; i < views.size(); ++i) EXPECT_EQ(std::wstring(views[i].begin(), views[i].end()), expected[i]);
    }
  }
  // Bytes that are close to a break but are none.
  EXPECT_EQ(SplitLineViews(std::string_view("\x0B\x0C\x8A\x8D\x0E\x09*-" "abcdefgh")).size(), 1u);
}

}  // namespace
}  // namespace qav
