#pragma once
// Names for the rows of a value-parameterised test, so that a failing row is
// named by itself: its number and its own words (letters and digits, the
// rest as underscores), or the name the row carries.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace qav::test {

template <typename Char>
std::string RowIdentifier(size_t index, std::basic_string_view<Char> words, size_t longest = 48) {
  std::string name = "Row" + std::to_string(index);
  if (!words.empty()) name += '_';
  for (Char c : words.substr(0, longest)) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    name += plain ? static_cast<char>(c) : '_';
  }
  return name;
}

// For rows that carry a `name` of letters and digits.
struct ByRowName {
  template <typename Param>
  std::string operator()(const ::testing::TestParamInfo<Param>& info) const {
    return RowIdentifier(info.index, std::string_view(info.param.name));
  }
};

}  // namespace qav::test
