// The extension replaces the characters a browser's JSON writer escapes by
// look-alikes in titles and link texts. Here each look-alike, read from the
// extension's own source, goes through every ANSI code page the way a
// companion reading its command line through the ANSI API sees it (best
// fit): none may turn back into the character it stands for.
#include <gtest/gtest.h>
#include <windows.h>

#include <regex>
#include <string>

#include "platform/Files.h"

namespace {

std::wstring SourceFile(const std::string& relative) {
  std::string path = std::string("Z:") + QAV_SOURCE_DIR + "/" + relative;
  for (char& c : path)
    if (c == '/') c = '\\';
  return std::wstring(path.begin(), path.end());
}

TEST(LookAlikes, NoAnsiCodePageTurnsALookAlikeBackIntoItsOriginal) {
  const auto source = qav::ReadFileBytes(SourceFile("extension/src/request.js"));
  ASSERT_TRUE(source.has_value());
  const size_t start = source->find("LOOK_ALIKES = Object.freeze({");
  ASSERT_NE(start, std::string::npos);
  const std::string table = source->substr(start, source->find("});", start) - start);
  const std::regex row(R"re((?:'(.)'|"(\\\\|.)")\s*:\s*"\\u([0-9A-Fa-f]{4})")re");
  int rows = 0;
  for (auto it = std::sregex_iterator(table.begin(), table.end(), row); it != std::sregex_iterator(); ++it, ++rows) {
    const std::string key = (*it)[1].matched ? (*it)[1].str() : (*it)[2].str();
    const char original = key == "\\\\" ? '\\' : key[0];
    const wchar_t lookAlike = static_cast<wchar_t>(std::stoul((*it)[3].str(), nullptr, 16));
    for (UINT codePage : {874u, 932u, 936u, 949u, 950u, 1250u, 1251u, 1252u, 1253u, 1254u, 1255u, 1256u, 1257u, 1258u}) {
      char out[8] = {};
      const int n = ::WideCharToMultiByte(codePage, 0, &lookAlike, 1, out, sizeof out, nullptr, nullptr);
      ASSERT_GT(n, 0) << codePage;
      EXPECT_FALSE(n == 1 && out[0] == original)
          << "code page " << codePage << " turns U+" << std::hex << static_cast<unsigned>(lookAlike) << " into " << original;
    }
  }
  EXPECT_EQ(rows, 3) << table;
}

}  // namespace
