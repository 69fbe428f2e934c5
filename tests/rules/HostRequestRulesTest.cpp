// The host's request rules that need no system call. Built natively and for Windows.
#include <gtest/gtest.h>

#include "bridge/RequestRules.h"

namespace qav {
namespace {

TEST(OlderLinkExplorer, GetsTheSecondLineOfTheFile) {
  struct Case {
    std::string file;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {"QAV Parameter File\r\nhttp://a/\r\npagetitle=T", "http://a/"},
      {"QAV Parameter File\nhttp://b/", "http://b/"},
      {"QAV Parameter File\rhttp://c/\r", "http://c/"},
      {"QAV Parameter File\r\n\r\nx", ""},  // an empty second line is still the URL line
      {"QAV Parameter File", std::nullopt},
      {"QAV Parameter File\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(UrlLineForOlderLinkExplorer(c.file), c.url) << c.file;
}

}  // namespace
}  // namespace qav
