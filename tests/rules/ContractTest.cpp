// The programs' copy of what they and the extension agree on is
// extension/contract.json's, value for value, and the host's and the
// set-up tool's rules use it.
#include <gtest/gtest.h>

#include "rules/text/Characters.h"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "contract/Contract.h"
#include "rules/bridge/RequestRules.h"
#include "rules/setup/SetupRules.h"

namespace qav {
namespace {

// The path comes from QAV_SOURCE_DIR, set at build time; if the file is missing the string is
// empty, parse throws, and the test fails.
nlohmann::json Contract() {
  std::ifstream in(std::string(QAV_SOURCE_DIR) + "/extension/contract.json", std::ios::binary);
  return nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
}


TEST(Contract, TheProgramsCopyIsTheFilesValueForValue) {
  const nlohmann::json c = Contract();
  EXPECT_EQ(contract::kChromiumExtensionId, c["chromium"]["id"].get<std::string>());
  EXPECT_EQ(contract::kFirefoxAddonId, c["firefox"]["id"].get<std::string>());
  EXPECT_EQ(contract::kHostName, c["host"].get<std::string>());
  // The program and manifest names are the host name plus fixed suffixes; AsciiNarrow makes the
  // wide constants comparable with the narrow JSON strings.
  EXPECT_EQ(AsciiNarrow(contract::kHostProgram), c["host"].get<std::string>() + ".exe");
  EXPECT_EQ(AsciiNarrow(contract::kChromiumManifest), c["host"].get<std::string>() + ".json");
  EXPECT_EQ(AsciiNarrow(contract::kFirefoxManifest), c["host"].get<std::string>() + ".firefox.json");
  EXPECT_EQ(contract::kDescription, c["description"].get<std::string>());
  const nlohmann::json& r = c["request"];
  EXPECT_EQ(contract::kMainHeader, r["headers"]["main"].get<std::string>());
  EXPECT_EQ(AsciiNarrow(contract::kMainHeaderW), r["headers"]["main"].get<std::string>());
  EXPECT_EQ(contract::kQueueHeader, r["headers"]["queue"].get<std::string>());
  EXPECT_EQ(contract::kExplorerHeader, r["headers"]["explorer"].get<std::string>());
  EXPECT_EQ(contract::kLineBreak, r["lineBreak"].get<std::string>());
  EXPECT_EQ(AsciiNarrow(contract::kFirefoxCookieTag), r["cookieTags"]["firefox"].get<std::string>());
  EXPECT_EQ(AsciiNarrow(contract::kChromiumCookieTag), r["cookieTags"]["chromium"].get<std::string>());
  // The table is rebuilt in the file's form: an object keyed by the original code in upper-case
  // hex of at least four digits, e.g. code 0x41 becomes "0041", and mapped to its replacement's
  // code.
  nlohmann::json lookAlikes = nlohmann::json::object();
  for (const auto& [original, standIn] : contract::kLookAlikes) {
    // Eight bytes hold up to seven hex digits plus the terminator.
    char from[8], to[8];
    std::snprintf(from, sizeof from, "%04X", static_cast<unsigned>(original));
    std::snprintf(to, sizeof to, "%04X", static_cast<unsigned>(standIn));
    lookAlikes[from] = to;
  }
  // Comparing whole objects also catches entries that are present on only one side.
  EXPECT_EQ(lookAlikes, r["lookAlikes"]);
}

TEST(Contract, TheHostsRulesSpeakIt) {
  // SelectProgram chooses by the header line; "\r\nx" supplies a body after it.
  EXPECT_EQ(SelectProgram(std::string(contract::kQueueHeader) + "\r\nx").programFile, kQueueAddProgram);
  EXPECT_EQ(SelectProgram(std::string(contract::kMainHeader) + "\r\nx").programFile, kMainProgram);
  EXPECT_EQ(SelectProgram(std::string(contract::kExplorerHeader) + "\r\nx").programFile, kLinkExplorerProgram);
  EXPECT_EQ(ExpandLineBreaks(std::string("a") + contract::kLineBreak + "b"), "a\r\nb");
  // The manifest is parsed back, so name and description are checked as JSON values and not as
  // text layout.
  const nlohmann::json m = nlohmann::json::parse(setup::ChromiumManifest("h.exe", {contract::kChromiumExtensionId}));
  EXPECT_EQ(m["name"], contract::kHostName);
  EXPECT_EQ(m["description"], contract::kDescription);
}

}  // namespace
}  // namespace qav
