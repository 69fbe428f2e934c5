#pragma once
// Lines of tab-separated fields, escaped and split; free of system calls.
#include <string>
#include <string_view>
#include <vector>

namespace qav {

// Lines of tab-separated fields (the request log, the recording desktop's
// records): a tab, line break or backslash inside a field is escaped as
// \t, \r, \n or \\, so a line stays one line and its fields stay apart.
template <typename Char>
std::basic_string<Char> EscapeField(std::basic_string_view<Char> field) {
  std::basic_string<Char> out;
  out.reserve(field.size());
  for (Char c : field) {
    switch (c) {
      case Char('\\'): out += Char('\\'); out += Char('\\'); break;
      case Char('\t'): out += Char('\\'); out += Char('t'); break;
      case Char('\r'): out += Char('\\'); out += Char('r'); break;
      case Char('\n'): out += Char('\\'); out += Char('n'); break;
      default: out += c;
    }
  }
  return out;
}

// A line's fields, split at its tabs and unescaped. Only the escapes
// EscapeField makes are escapes; a backslash before anything else (a tab
// included) is the backslash itself.
template <typename Char>
std::vector<std::basic_string<Char>> SplitFields(std::basic_string_view<Char> line) {
  std::vector<std::basic_string<Char>> fields(1);
  for (size_t i = 0; i < line.size(); ++i) {
    const Char c = line[i];
    if (c == Char('\t')) {
      fields.emplace_back();
      continue;
    }
    if (c == Char('\\') && i + 1 < line.size()) {
      const Char e = line[i + 1];
      const Char unescaped = e == Char('t')    ? Char('\t')
                             : e == Char('r')  ? Char('\r')
                             : e == Char('n')  ? Char('\n')
                             : e == Char('\\') ? Char('\\')
                                               : Char(0);
      if (unescaped != Char(0)) {
        fields.back() += unescaped;
        ++i;
        continue;
      }
    }
    fields.back() += c;
  }
  return fields;
}

}  // namespace qav
