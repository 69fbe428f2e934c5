// The extension replaces the characters a browser's JSON writer escapes by
// look-alikes in titles and link texts. Here each look-alike goes through
// every ANSI code page the way a companion reading its command line through
// the ANSI API sees it (best fit): none may turn back into the character it
// stands for.
#include <gtest/gtest.h>
#include <windows.h>

#include "contract/Contract.h"

namespace {

TEST(LookAlikes, NoAnsiCodePageTurnsALookAlikeBackIntoItsOriginal) {
  int rows = 0;
  for (const auto& [original, standIn] : qav::contract::kLookAlikes) {
    ++rows;
    const wchar_t lookAlike = static_cast<wchar_t>(standIn);
    ASSERT_EQ(static_cast<char32_t>(lookAlike), standIn) << "a look-alike outside the BMP";
    for (UINT codePage : {874u, 932u, 936u, 949u, 950u, 1250u, 1251u, 1252u, 1253u, 1254u, 1255u, 1256u, 1257u, 1258u}) {
      char out[8] = {};
      const int n = ::WideCharToMultiByte(codePage, 0, &lookAlike, 1, out, sizeof out, nullptr, nullptr);
      ASSERT_GT(n, 0) << codePage;
      EXPECT_FALSE(n == 1 && static_cast<unsigned char>(out[0]) == original)
          << "code page " << codePage << " turns U+" << std::hex << static_cast<unsigned>(lookAlike) << " into "
          << static_cast<char>(original);
    }
  }
  EXPECT_EQ(rows, 3) << "the three characters Chromium's JSON writer escapes: '\"', '\\' and '<'";
}

}  // namespace
