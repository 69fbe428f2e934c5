// Request-line reading on arbitrary lines.
#include <cstdlib>

#include "rules/text/Nul.h"
#include "rules/queueadd/RequestLineRules.h"
#include "tests/fuzz/FuzzInput.h"

namespace {
// True when empty, or when neither end is a blank or control unit (at or below a space).
bool Trimmed(const std::wstring& s) { return s.empty() || (s.front() > L' ' && s.back() > L' '); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::wstring text = qav::fuzz::Utf16(data, size);
  std::vector<std::wstring> lines;
  // Splits on '\n' alone, keeping any '\r'; empty text still gives one empty line, so lines[0]
  // below always exists.
  for (size_t start = 0;;) {
    size_t end = text.find(L'\n', start);
    lines.push_back(text.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start));
    if (end == std::wstring::npos) break;
    start = end + 1;
  }
  qav::RequestValues r = qav::ReadRequestValues(lines);
  std::wstring url = lines[0];
  qav::EncodeNulInUrl(url);  // a NUL is written %00, nothing else changes
  if (r.url != url) std::abort();
  for (const std::wstring* s : {&r.url, &r.pageTitle, &r.linkText})
    if (s->find(L'\0') != std::wstring::npos) std::abort();
  // There are fewer cookie lists than lines, since the first line is the url.
  if (r.cookieLists.size() >= lines.size()) std::abort();
  if (!Trimmed(r.pageTitle) || !Trimmed(r.linkText) || !Trimmed(r.cookieSource) || !Trimmed(r.agent)) std::abort();
  // The chosen title must be one of the two fields that were read.
  const std::wstring& title = qav::ChooseTitle(r);
  if (title != r.linkText && title != r.pageTitle) std::abort();
  return 0;
}
