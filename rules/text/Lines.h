#pragma once
// Text cut into lines, free of system calls.
#include <string>
#include <string_view>
#include <vector>
#include <cstdint>

#include "rules/text/ByteSearch.h"

namespace qav {

// Lines end at CR LF, a lone CR or a lone LF; a break at the very end adds
// no empty line; nothing is trimmed. The views point into the text.
template <typename CharT>
std::vector<std::basic_string_view<CharT>> SplitLineViews(std::basic_string_view<CharT> text) {
  std::vector<std::basic_string_view<CharT>> lines;
  size_t start = 0, i = 0;
  while (i < text.size()) {
    if constexpr (sizeof(CharT) == 1) {
      if (i + 8 <= text.size()) {
        const uint64_t v = detail::LoadEight(reinterpret_cast<const char*>(text.data()) + i);
        if (!detail::HasByteBelow(v, '\r' + 1)) {  // no CR, no LF, nor any other byte up to CR
          i += 8;
          continue;
        }
      }
    }
    CharT c = text[i];
    if (c == CharT('\r') || c == CharT('\n')) {
      lines.push_back(text.substr(start, i - start));
      i += (c == CharT('\r') && i + 1 < text.size() && text[i + 1] == CharT('\n')) ? 2 : 1;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

template <typename CharT>
std::vector<std::basic_string<CharT>> SplitLines(std::basic_string_view<CharT> text) {
  std::vector<std::basic_string<CharT>> lines;
  for (std::basic_string_view<CharT> line : SplitLineViews(text)) lines.emplace_back(line);
  return lines;
}

}  // namespace qav
