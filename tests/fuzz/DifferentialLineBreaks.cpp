// The line-break search that looks at eight bytes at a time, and the byte
// search under it, against the same rules written a byte at a time.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "rules/text/ByteSearch.h"
#include "rules/text/Lines.h"

namespace {

template <typename CharT>
std::vector<std::basic_string_view<CharT>> PlainLines(std::basic_string_view<CharT> text) {
  std::vector<std::basic_string_view<CharT>> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != CharT('\r') && text[i] != CharT('\n')) continue;
    lines.push_back(text.substr(start, i - start));
    if (text[i] == CharT('\r') && i + 1 < text.size() && text[i + 1] == CharT('\n')) ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

size_t PlainFind(std::string_view text, char c, size_t from) {
  for (size_t i = from; i < text.size(); ++i)
    if (text[i] == c) return i;
  return std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the byte searched for; the rest is the text.
  const char wanted = static_cast<char>(data[0]);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (qav::SplitLineViews(text) != PlainLines(text)) std::abort();
  const std::wstring wide(text.begin(), text.end());
  if (qav::SplitLineViews(std::wstring_view(wide)) != PlainLines(std::wstring_view(wide))) std::abort();
  for (size_t from = 0; from <= text.size() + 1; ++from)
    if (qav::detail::FindByte(text, wanted, from) != PlainFind(text, wanted, from)) std::abort();
  // A start far past the end, where "start + 8" would wrap.
  for (size_t from : {SIZE_MAX, SIZE_MAX - 3, SIZE_MAX - 8})
    if (qav::detail::FindByte(text, wanted, from) != std::string_view::npos) std::abort();
  return 0;
}
