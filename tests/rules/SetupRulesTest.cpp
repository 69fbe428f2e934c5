// The set-up tool's rules: IDs, manifests, where browsers look, policies.
// No Win32: built natively and for Windows.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "rules/setup/SetupRules.h"

namespace qav::setup {
namespace {

const std::string kId = "accijpgkgbbnepognidikcokpnkpaphe";

TEST(SetupIds, ChromiumAndFirefoxIds) {
  EXPECT_TRUE(IsChromiumExtensionId(kId));
  for (const char* bad : {"", "accijpgkgbbnepognidikcokpnkpaph", "accijpgkgbbnepognidikcokpnkpaphea",
                          "accijpgkgbbnepognidikcokpnkpaphq", "ACCIJPGKGBBNEPOGNIDIKCOKPNKPAPHE", "accijpgkgbbnepognidikcokpnkp/ph"})
    EXPECT_FALSE(IsChromiumExtensionId(bad)) << bad;
  for (const char* good : {"bridge@tarnwick.com", "a.b-c_d+e@x.example", "{8a1b2c3d-0000-4abc-9def-0123456789ab}"})
    EXPECT_TRUE(IsFirefoxAddonId(good)) << good;
  for (const char* bad : {"", "@tarnwick.com", "bridge@", "bridge", "a@b@c", "bad name@x.com", "x@.com", "x@com.",
                          "{8a1b2c3d-0000-4abc-9def-0123456789a}", "{8a1b2c3d00004abc9def0123456789abcd}", "\"x\"@y.com"})
    EXPECT_FALSE(IsFirefoxAddonId(bad)) << bad;
}

TEST(SetupIds, ChromiumHostNameRule) {
  EXPECT_TRUE(IsValidHostName(kHostName));
  EXPECT_TRUE(IsValidHostName("com.tarnwick.bridge_2"));
  for (const char* bad : {"", ".a", "a.", "a..b", "Qav", "a-b", "a b"}) EXPECT_FALSE(IsValidHostName(bad)) << bad;
}

TEST(SetupManifest, WrittenByAJsonWriterAndReadBackWhole) {
  const std::string host = "C:\\Program Files\\Tarn \"wick\"\\\xC3\xA9t\xC3\xA9\\qavchromemsghost.exe";
  const std::string chromium = ChromiumManifest(host, {kId, "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"});
  EXPECT_FALSE(chromium.starts_with("\xEF\xBB\xBF"));
  auto m = nlohmann::json::parse(chromium);
  EXPECT_EQ(m["name"], "qavchromemsghost");
  EXPECT_FALSE(m["description"].get<std::string>().empty());
  EXPECT_EQ(m["path"], host);  // backslashes, quotes and non-ASCII survive
  EXPECT_EQ(m["type"], "stdio");
  EXPECT_EQ(m["allowed_origins"], nlohmann::json::array({"chrome-extension://" + kId + "/",
                                                          "chrome-extension://bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb/"}));
  EXPECT_FALSE(m.contains("allowed_extensions"));
  auto f = nlohmann::json::parse(FirefoxManifest(host, {"bridge@tarnwick.com"}));
  EXPECT_EQ(f["allowed_extensions"], nlohmann::json::array({"bridge@tarnwick.com"}));
  EXPECT_FALSE(f.contains("allowed_origins"));
  // What the writer writes, the check accepts.
  ManifestContents back = CheckManifest(chromium, false, "m.json");
  ASSERT_EQ(back.findings.size(), 1u);
  EXPECT_EQ(back.findings[0].status, Status::Pass);
  EXPECT_EQ(back.path, host);
  EXPECT_EQ(back.extensionIds, (std::vector<std::string>{kId, "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"}));
}

TEST(SetupOptions, EachCommandLineIsReadOrNamedAsNotUnderstood) {
  struct Row {
    std::vector<std::string> args;
    std::vector<std::string> ids, hosts, flags;
    std::string error;
  };
  const std::vector<Row> rows = {
      {{}, {}, {}, {}, ""},
      {{"--extension-id", "a", "--extension-id", "b"}, {"a", "b"}, {}, {}, ""},
      {{"--machine", "--host", "h.exe"}, {}, {"h.exe"}, {"--machine"}, ""},
      {{"--host", "--machine"}, {}, {"--machine"}, {}, ""},  // a value may look like an option
      {{"--extension-id"}, {}, {}, {}, "--extension-id needs a value"},
      {{"--bogus"}, {}, {}, {}, "unknown argument \"--bogus\""},
      {{"--machine", "extra"}, {}, {}, {"--machine"}, "unknown argument \"extra\""},
      {{"--MACHINE"}, {}, {}, {}, "unknown argument \"--MACHINE\""},
  };
  for (const Row& row : rows) {
    const Options o = ParseOptions(row.args, {{"--extension-id", true}, {"--host", true}, {"--machine", false}});
    EXPECT_EQ(o.error, row.error);
    if (!row.error.empty()) continue;
    EXPECT_EQ(o.All("--extension-id"), row.ids);
    EXPECT_EQ(o.All("--host"), row.hosts);
    EXPECT_EQ(o.flags, row.flags);
    EXPECT_EQ(o.Has("--machine"), !row.flags.empty());
  }
}

TEST(SetupOptions, ANumberIsAsciiDigitsOnlyAndBounded) {
  const std::pair<std::string, std::optional<unsigned long>> rows[] = {
      {"0", 0ul}, {"3", 3ul}, {"007", 7ul}, {"999999", 999999ul}, {"1000000", std::nullopt},
      {"", std::nullopt}, {"-1", std::nullopt}, {"+1", std::nullopt}, {"1e3", std::nullopt}, {" 1", std::nullopt},
      {"\xC2\xB2", std::nullopt}, {"\xD9\xA1", std::nullopt},  // superscript two, Arabic-Indic one
  };
  for (const auto& [text, number] : rows) EXPECT_EQ(AsciiNumber(text, 6), number) << text;
}

TEST(SetupPaths, AnAbsolutePathNamesItsDriveOrServer) {
  const std::pair<std::wstring, bool> rows[] = {
      {L"C:\\x\\m.json", true}, {L"c:/x/m.json", true}, {L"\\\\server\\share\\m.json", true},
      {L"\\\\.\\pipe\\x", true}, {L"m.json", false}, {L"C:m.json", false}, {L"\\x\\m.json", false},
      {L"", false}, {L"C:", false},
  };
  for (const auto& [path, absolute] : rows) EXPECT_EQ(IsAbsolutePath(path), absolute) << std::string(path.begin(), path.end());
}

TEST(SetupIds, TheBridgesOwnIdsComeFirstAndEachIdOnce) {
  EXPECT_TRUE(IsChromiumExtensionId(kOwnChromiumExtensionId));
  EXPECT_TRUE(IsFirefoxAddonId(kOwnFirefoxAddonId));
  const std::string own = kOwnChromiumExtensionId;
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> rows = {
      {{}, {own}},
      {{kId}, {own, kId}},
      {{kId, own, kId}, {own, kId}},
      {{own}, {own}},
  };
  for (const auto& [given, expected] : rows) EXPECT_EQ(WithOwnId(own, given), expected);
}

TEST(SetupManifest, SaysWhetherTheBridgesOwnExtensionIsAllowed) {
  const std::string own = kOwnChromiumExtensionId;
  struct Row {
    bool firefox;
    std::string manifest;
    Status status;
  };
  const std::vector<Row> rows = {
      {false, ChromiumManifest("h.exe", {own, kId}), Status::Pass},
      {false, ChromiumManifest("h.exe", {kId}), Status::Warn},
      {true, FirefoxManifest("h.exe", {"other@example.com", kOwnFirefoxAddonId}), Status::Pass},
      {true, FirefoxManifest("h.exe", {"other@example.com"}), Status::Warn},
  };
  for (const Row& row : rows) {
    const ManifestContents m = CheckManifest(row.manifest, row.firefox, "m.json");
    const Finding f = OwnExtensionFinding(m, row.firefox, "m.json");
    EXPECT_EQ(f.status, row.status) << row.manifest;
    EXPECT_NE(f.what.find(row.firefox ? kOwnFirefoxAddonId : kOwnChromiumExtensionId), std::string::npos) << f.what;
    EXPECT_EQ(f.todo.empty(), row.status == Status::Pass);
  }
  EXPECT_EQ(CheckManifest(FirefoxManifest("h.exe", {"a@b.com", "c@d.com"}), true, "f").extensionIds,
            (std::vector<std::string>{"a@b.com", "c@d.com"}));
}

struct BrokenManifest {
  const char* name;
  std::string bytes;
  bool firefox;
  const char* says;  // part of the FAIL text
};

TEST(SetupManifest, EachBrokenManifestFailsNamingWhatIsWrong) {
  const std::string good = ChromiumManifest("C:\\h.exe", {kId});
  auto with = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  const BrokenManifest cases[] = {
      {"byte-order mark", "\xEF\xBB\xBF" + good, false, "byte-order mark"},
      {"UTF-16", std::string("\xFF\xFE{\0}\0", 6), false, "UTF-16"},
      {"not JSON", "{name: x}", false, "not a JSON object"},
      {"an array", "[1]", false, "not a JSON object"},
      {"wrong name", with("\"qavchromemsghost\"", "\"other\""), false, "\"name\""},
      {"no description", with(kDescription, ""), false, "\"description\""},
      {"wrong type", with("\"stdio\"", "\"socket\""), false, "\"type\""},
      {"origin without its slash", with(kId + "/", kId), false, "the slash at the end"},
      {"origin of another scheme", with("chrome-extension://", "moz-extension://"), false, "is not chrome-extension"},
      {"no origins", with("\"allowed_origins\"", "\"origins\""), false, "allowed_origins"},
      {"Firefox without allowed_extensions", good, true, "allowed_extensions"},
  };
  for (const BrokenManifest& c : cases) {
    ManifestContents m = CheckManifest(c.bytes, c.firefox, "m.json");
    ASSERT_FALSE(m.findings.empty()) << c.name;
    EXPECT_EQ(m.findings[0].status, Status::Fail) << c.name;
    EXPECT_NE(m.findings[0].what.find(c.says), std::string::npos) << c.name << ": " << m.findings[0].what;
  }
}

std::vector<std::string> Names(const std::vector<Location>& lookup) {
  std::vector<std::string> out;
  for (const Location& l : lookup) out.push_back(LocationName(l));
  return out;
}

// Each family's whole lookup, in the order its browser reads it: per hive
// (HKCU, then HKLM), the 32-bit view before the 64-bit one, and in each view
// the browser's own key before those of the browsers it derives from.
// HKCU\Software is one key in both views, listed once.
TEST(SetupLookup, EachBrowserFamilyReadsInItsOwnOrder) {
  const std::string chrome = "Software\\Google\\Chrome\\NativeMessagingHosts\\qavchromemsghost";
  const std::string chromium = "Software\\Chromium\\NativeMessagingHosts\\qavchromemsghost";
  const std::string edge = "Software\\Microsoft\\Edge\\NativeMessagingHosts\\qavchromemsghost";
  const std::string mozilla = "Software\\Mozilla\\NativeMessagingHosts\\qavchromemsghost";
  auto cu = [](const std::string& key) { return "HKCU\\" + key + " (32-bit view)"; };
  auto lm32 = [](const std::string& key) { return "HKLM\\" + key + " (32-bit view)"; };
  auto lm64 = [](const std::string& key) { return "HKLM\\" + key + " (64-bit view)"; };
  struct Case {
    const char* family;
    std::vector<std::string> lookup;
  };
  const Case cases[] = {
      {"Google Chrome", {cu(chrome), lm32(chrome), lm64(chrome)}},
      {"Chromium", {cu(chromium), cu(chrome), lm32(chromium), lm32(chrome), lm64(chromium), lm64(chrome)}},
      {"Microsoft Edge",
       {cu(edge), cu(chromium), cu(chrome), lm32(edge), lm32(chromium), lm32(chrome), lm64(edge), lm64(chromium),
        lm64(chrome)}},
      {"Firefox", {"HKCU\\" + mozilla + " (64-bit view)", lm32(mozilla), lm64(mozilla)}},
  };
  const std::vector<BrowserFamily> families = BrowserFamilies();
  ASSERT_EQ(families.size(), std::size(cases));
  for (size_t i = 0; i < families.size(); ++i) {
    SCOPED_TRACE(cases[i].family);
    EXPECT_TRUE(families[i].name.starts_with(cases[i].family)) << families[i].name;
    EXPECT_EQ(families[i].firefox, i == 3);
    EXPECT_EQ(Names(families[i].lookup), cases[i].lookup);
    EXPECT_EQ(Names(LocationsRead(families[i], true)), cases[i].lookup);
    // Per-user hosts off by policy: HKCU is not read, HKLM in the same order.
    std::vector<std::string> machineOnly;
    for (const std::string& name : cases[i].lookup)
      if (name.starts_with("HKLM")) machineOnly.push_back(name);
    EXPECT_EQ(Names(LocationsRead(families[i], false)), machineOnly);
  }
  EXPECT_EQ(families[0].policyKey, L"Software\\Policies\\Google\\Chrome");
  EXPECT_EQ(families[1].policyKey, L"Software\\Policies\\Chromium");
  EXPECT_EQ(families[2].policyKey, L"Software\\Policies\\Microsoft\\Edge");
  EXPECT_EQ(families[3].policyKey, L"");
}

TEST(SetupPolicy, ABlockListBlocksWhatTheAllowListDoesNotLetThrough) {
  EXPECT_FALSE(BlockedByPolicy({}, {}));
  EXPECT_TRUE(BlockedByPolicy({L"*"}, {}));
  EXPECT_TRUE(BlockedByPolicy({L"other", L"qavchromemsghost"}, {L"other"}));
  EXPECT_FALSE(BlockedByPolicy({L"*"}, {L"qavchromemsghost"}));
  EXPECT_FALSE(BlockedByPolicy({L"other"}, {}));
}

}  // namespace
}  // namespace qav::setup
