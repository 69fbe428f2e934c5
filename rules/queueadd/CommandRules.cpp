/*
 * Splits the queue-add program's command line, decides what its first argument asks for, and
 * builds the texts it passes on. RouteFirstArgument tests START and STOP first, then the batch
 * prefix, and otherwise treats the argument as a request. RouteLogWord names that route for the
 * log, and RequestIdFromParameterFile ties a parameter file to the host's request id. The URL
 * argument builders make quotes in the URL and the title harmless. FittedUrlArgument shortens only
 * the title so the whole command line stays within kMaxCommandLine.
 */
#include "rules/queueadd/CommandRules.h"

#include "rules/text/Characters.h"
#include "rules/text/CommandLine.h"

namespace qav {

std::vector<std::wstring> SplitCommandLine(std::wstring_view s) {
  std::vector<std::wstring> args;
  size_t i = 0;
  for (;;) {
    while (i < s.size() && s[i] <= L' ') ++i;
    if (i >= s.size()) break;
    std::wstring arg;
    bool quoted = false;
    while (i < s.size() && (quoted || s[i] > L' ')) {
      // A quote switches grouping and is dropped, so `a"b c"d` yields one argument, `ab cd`; an
      // unclosed quote runs to the end of the line.
      if (s[i] == L'"') quoted = !quoted;
      else arg += s[i];
      ++i;
    }
    args.push_back(std::move(arg));
  }
  return args;
}

QueueCommand ParseQueueCommand(std::wstring_view p1) {
  if (SameTextAscii(p1, L"START")) return QueueCommand::Start;
  if (SameTextAscii(p1, L"STOP")) return QueueCommand::Stop;
  return QueueCommand::None;
}

CommandRoute RouteFirstArgument(std::wstring_view p1, bool p1IsFile) {
  CommandRoute route;
  // START and STOP win even when the argument also names an existing file.
  switch (ParseQueueCommand(p1)) {
    case QueueCommand::Start: route.form = RequestForm::QueueStart; return route;
    case QueueCommand::Stop: route.form = RequestForm::QueueStop; return route;
    case QueueCommand::None: break;
  }
  if (p1.starts_with(kBatchPrefix)) {
    route.form = RequestForm::Batch;
    route.batch = p1.substr(kBatchPrefix.size());
    return route;
  }
  // Set even when the argument carries "paramfile="; RouteLogWord then reports namedFile first.
  route.parameterFile = p1IsFile;
  if (p1.starts_with(kParamFilePrefix)) route.namedFile = std::wstring(p1.substr(kParamFilePrefix.size()));
  return route;
}

std::optional<std::wstring> RequestIdFromParameterFile(std::wstring_view path) {
  const size_t slash = path.find_last_of(L"\\/");
  const std::wstring_view name = slash == std::wstring_view::npos ? path : path.substr(slash + 1);
  constexpr std::wstring_view kPrefix = L"qavparams-", kSuffix = L".$$$";
  constexpr size_t kDigits = 16;
  // The name must be exactly 30 characters: 10 for the prefix, 16 digits and 4 for the suffix.
  if (name.size() != kPrefix.size() + kDigits + kSuffix.size() || !name.starts_with(kPrefix) || !name.ends_with(kSuffix))
    return std::nullopt;
  const std::wstring_view id = name.substr(kPrefix.size(), kDigits);
  for (wchar_t c : id)
    if (!((c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'F'))) return std::nullopt;
  return std::wstring(id);
}

std::string_view RouteLogWord(const CommandRoute& route) {
  switch (route.form) {
    case RequestForm::QueueStart: return "command=START";
    case RequestForm::QueueStop: return "command=STOP";
    case RequestForm::Batch: return "command=batch";
    case RequestForm::Request: break;
  }
  return route.namedFile ? "command=paramfile" : route.parameterFile ? "command=file" : "command=lines";
}

MessageText AddUrlMessage(std::wstring_view url, std::wstring_view title) {
  if (title.empty()) return {L"ADDURL:", url};
  return {L"ADDURL:", url, kTitleOpen, title, kTitleClose};
}

MessageText AddUrlsMessage(std::wstring_view batch) { return {L"ADDURLS:", batch}; }

LinkExplorerCue LinkExplorerCueOf(const std::vector<std::wstring>& list) {
  return {list.size() >= 2, list.size() >= 2 && list[1] == kLinkExplorerMarker};
}

bool GoesToLinkExplorer(LinkExplorerCue cue, std::wstring_view title) {
  return cue.severalLines && (cue.markerLine || title == kLinkExplorerMarker);
}

std::wstring UrlWithTitle(std::wstring_view url, std::wstring_view title) {
  std::wstring out(url);
  if (!title.empty()) out.append(kTitleOpen).append(title).append(kTitleClose);
  return out;
}

namespace {

std::wstring SafeTitle(std::wstring_view title, QuoteTest turnsIntoQuote) {
  // Where even U+201D would turn into a quote, an apostrophe replaces quotes instead.
  const wchar_t closingQuote = turnsIntoQuote(L'\u201D') ? L'\'' : L'\u201D';
  return ReplaceQuotes(title, std::wstring_view(&closingQuote, 1), turnsIntoQuote);
}

}  // namespace

std::wstring QuotedUrlArgument(std::wstring_view url, std::wstring_view title, QuoteTest turnsIntoQuote) {
  return L"\"" + UrlWithTitle(PercentEncodeQuotes(url, turnsIntoQuote), SafeTitle(title, turnsIntoQuote)) + L"\"";
}

std::optional<std::wstring> FittedUrlArgument(std::wstring_view url, std::wstring_view title, size_t programPathLength,
                                               QuoteTest turnsIntoQuote) {
  const std::wstring safeUrl = PercentEncodeQuotes(url, turnsIntoQuote);
  // The 2 counts the quotes around the URL; the title is added on top of this.
  const size_t bare = CommandLineLength(programPathLength, safeUrl.size() + 2);  // the quoted URL alone
  if (bare > kMaxCommandLine) return std::nullopt;
  std::wstring safeTitle = SafeTitle(title, turnsIntoQuote);
  const size_t wrapper = kTitleOpen.size() + kTitleClose.size();
  // Not negative: bare has just been checked against the limit.
  const size_t room = kMaxCommandLine - bare;
  if (safeTitle.size() + wrapper > room) {
    // With room 10 and an 8-character wrapper, 2 title characters are kept. When room is at most
    // the wrapper, the title becomes empty and UrlWithTitle adds no wrapper at all.
    size_t keep = room > wrapper ? room - wrapper : 0;
    // A high surrogate as the last kept unit would leave half a pair, so it goes too.
    if (keep > 0 && safeTitle[keep - 1] >= 0xD800 && safeTitle[keep - 1] <= 0xDBFF) --keep;  // half a pair
    safeTitle.resize(keep);
  }
  return L"\"" + UrlWithTitle(safeUrl, safeTitle) + L"\"";
}

}  // namespace qav
