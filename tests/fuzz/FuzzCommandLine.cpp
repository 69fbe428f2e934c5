// The queue-add program's command-line rules on arbitrary text: whatever the
// request holds, the companion's argument splits back into exactly one and
// the command line fits the system's limit.
#include <cstdlib>

#include "rules/queueadd/CommandRules.h"
#include "tests/fuzz/FuzzInput.h"
#include "rules/text/CommandLine.h"

namespace {
bool FullWidthIsQuote(wchar_t c) { return c == L'"' || c == L'\uFF02'; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t programLength = data[0] * 8;
  std::wstring text = qav::fuzz::Utf16(data + 2, size - 2);
  const size_t cut = std::min<size_t>(data[1], text.size());
  const std::wstring url = text.substr(0, cut), title = text.substr(cut);
  if (auto argument = qav::FittedUrlArgument(url, title, programLength, FullWidthIsQuote)) {
    if (qav::CommandLineLength(programLength, argument->size()) > qav::kMaxCommandLine) std::abort();
    for (size_t i = 1; i + 1 < argument->size(); ++i)
      if (FullWidthIsQuote((*argument)[i])) std::abort();
    if (qav::SplitCommandLine(L"p.exe " + *argument).size() != 2) std::abort();
  }
  const qav::CommandRoute route = qav::RouteFirstArgument(text, data[1] & 1);
  if (route.form == qav::RequestForm::Batch) {
    std::wstring message;
    for (std::wstring_view piece : qav::AddUrlsMessage(route.batch)) message += piece;
    if (message != L"ADDURLS:" + text.substr(9)) std::abort();
  }
  return 0;
}
