// qavsetup under Wine, with the project prefix's registry: register,
// unregister and check, each in a folder of its own with a copy of the host.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "host/Installation.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "setup/SetupRules.h"
#include "tools/harness/Harness.h"

namespace qav::test {
namespace {

using setup::HostKey;
const std::string kId = "accijpgkgbbnepognidikcokpnkpaphe";
const wchar_t* const kVendors[] = {setup::kChromeVendor, setup::kChromiumVendor, setup::kEdgeVendor, setup::kMozillaVendor};

void RemoveOurKeys() {
  for (const wchar_t* vendor : kVendors) {
    ::RegDeleteKeyExW(HKEY_CURRENT_USER, HostKey(vendor).c_str(), KEY_WOW64_64KEY, 0);
    ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, HostKey(vendor).c_str(), KEY_WOW64_64KEY, 0);
    ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, HostKey(vendor).c_str(), KEY_WOW64_32KEY, 0);
  }
  ::RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Edge\\NativeMessagingHosts");
  for (const wchar_t* policy : setup::kPolicyVendors) {
    ::RegDeleteTreeW(HKEY_CURRENT_USER, policy);
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, policy);
  }
}

std::optional<std::wstring> Default(HKEY root, const std::wstring& key, REGSAM view = KEY_WOW64_64KEY) {
  RegKey k(root, key, KEY_READ | view);
  return k.opened() ? k.ReadString(L"") : std::nullopt;
}

void SetDefault(HKEY root, const std::wstring& key, const std::wstring& value, REGSAM view = KEY_WOW64_64KEY) {
  RegKey::Create(root, key, KEY_ALL_ACCESS | view).WriteString(L"", value);
}

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RemoveOurKeys();
    for (auto& f : {bridge, install, log}) ::CreateDirectoryW(f.c_str(), nullptr);
    CopyProgram(L"qavsetup.exe", bridge + L"qavsetup.exe");
    CopyProgram(L"qavchromemsghost.exe", bridge + L"qavchromemsghost.exe");
  }
  void TearDown() override { RemoveOurKeys(); }

  RunResult Setup(const std::wstring& arguments) {
    RunOptions o;
    o.env = {{L"QAV_STANDIN_LOG", log}, {L"QAV_DESKTOP_RECORD", dir / L"desktop.txt"}, {L"LOCALAPPDATA", dir / L"appdata"}};
    return RunProgram(L"\"" + bridge + L"qavsetup.exe\" " + arguments, o);
  }
  RunResult Register() { return Setup(L"register --extension-id " + Utf8ToWide(kId)); }
  // The check's lines that begin with the status and hold the text.
  static std::vector<std::string> Lines(const RunResult& r, const std::string& status, const std::string& text = "") {
    std::vector<std::string> out;
    for (size_t s = 0, e; (e = r.output.find('\n', s)) != std::string::npos; s = e + 1) {
      std::string line = r.output.substr(s, e - s);
      if (line.starts_with(status) && line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  void InstallStandIns() {
    CopyProgram(L"standin_v3_0.exe", install + L"qav.exe");
    CopyProgram(L"standin_v3_0.exe", install + L"qavqueueaddurl.exe");
    installation = std::make_unique<InstallLocationScope>(install);
  }

  TempDir dir;
  std::wstring bridge = dir / L"Tarnwick bridge \u00E9\\";  // a blank and a non-ASCII letter in the path
  std::wstring install = dir / L"install\\";
  std::wstring log = dir / L"log\\";
  std::unique_ptr<InstallLocationScope> installation;
};

TEST_F(SetupTest, RegisterWritesEachManifestFieldAndEachKey) {
  RunResult r = Setup(L"register --extension-id " + Utf8ToWide(kId) + L" --firefox-extension-id other@example.com");
  EXPECT_EQ(r.exitCode, 0u) << r.output;
  const std::wstring host = bridge + L"qavchromemsghost.exe";
  const std::wstring chromium = bridge + L"qavchromemsghost.json", firefox = bridge + L"qavchromemsghost.firefox.json";
  auto bytes = ReadFileBytes(chromium);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_FALSE(bytes->starts_with("\xEF\xBB\xBF"));
  auto m = nlohmann::json::parse(*bytes);
  EXPECT_EQ(m["name"], "qavchromemsghost");
  EXPECT_FALSE(m["description"].get<std::string>().empty());
  EXPECT_EQ(m["path"], WideToUtf8(host));
  EXPECT_EQ(m["type"], "stdio");
  // The bridge's own extension first, then the one given.
  EXPECT_EQ(m["allowed_origins"], nlohmann::json::array({"chrome-extension://" + std::string(setup::kOwnChromiumExtensionId) + "/",
                                                         "chrome-extension://" + kId + "/"}));
  auto f = nlohmann::json::parse(ReadFileBytes(firefox).value_or("{}"));
  EXPECT_EQ(f["allowed_extensions"], nlohmann::json::array({setup::kOwnFirefoxAddonId, "other@example.com"}));
  EXPECT_FALSE(f.contains("allowed_origins"));
  for (const wchar_t* vendor : {setup::kChromeVendor, setup::kChromiumVendor, setup::kEdgeVendor})
    EXPECT_EQ(Default(HKEY_CURRENT_USER, HostKey(vendor)), chromium) << Narrow(vendor);
  EXPECT_EQ(Default(HKEY_CURRENT_USER, HostKey(setup::kMozillaVendor)), firefox);
  EXPECT_NE(r.output.find("Brave, Vivaldi and Opera read the Google Chrome key"), std::string::npos);
  EXPECT_NE(r.output.find("HKCU\\Software\\Google\\Chrome\\NativeMessagingHosts\\qavchromemsghost -> " + Narrow(chromium)),
            std::string::npos) << r.output;
}

TEST_F(SetupTest, RegisterWithNoIdAllowsTheBridgesOwnExtensionInEveryBrowser) {
  RunResult r = Setup(L"register");
  EXPECT_EQ(r.exitCode, 0u) << r.output;
  const std::wstring chromium = bridge + L"qavchromemsghost.json", firefox = bridge + L"qavchromemsghost.firefox.json";
  EXPECT_EQ(nlohmann::json::parse(ReadFileBytes(chromium).value_or("{}"))["allowed_origins"],
            nlohmann::json::array({"chrome-extension://" + std::string(setup::kOwnChromiumExtensionId) + "/"}));
  EXPECT_EQ(nlohmann::json::parse(ReadFileBytes(firefox).value_or("{}"))["allowed_extensions"],
            nlohmann::json::array({setup::kOwnFirefoxAddonId}));
  for (const wchar_t* vendor : {setup::kChromeVendor, setup::kChromiumVendor, setup::kEdgeVendor})
    EXPECT_EQ(Default(HKEY_CURRENT_USER, HostKey(vendor)), chromium) << Narrow(vendor);
  EXPECT_EQ(Default(HKEY_CURRENT_USER, HostKey(setup::kMozillaVendor)), firefox);
  // The check says so for each browser family.
  RunResult c = Setup(L"check");
  EXPECT_EQ(Lines(c, "PASS", "allows the Tarnwick bridge extension (" + std::string(setup::kOwnChromiumExtensionId)).size(), 3u)
      << c.output;
  EXPECT_EQ(Lines(c, "PASS", "allows the Tarnwick bridge add-on (" + std::string(setup::kOwnFirefoxAddonId)).size(), 1u)
      << c.output;
  // A manifest written by hand without our extension is named.
  WriteFileBytes(chromium, setup::ChromiumManifest(Narrow(bridge + L"qavchromemsghost.exe"), {kId}));
  c = Setup(L"check");
  EXPECT_EQ(Lines(c, "WARN", "does not allow the Tarnwick bridge extension").size(), 3u) << c.output;
}

TEST_F(SetupTest, BadInputIsRefusedNamingTheValueAndNothingIsWritten) {
  const std::wstring cases[] = {
      L"register --extension-id tooshort",
      L"register --extension-id ACCIJPGKGBBNEPOGNIDIKCOKPNKPAPHE",
      L"register --extension-id " + Utf8ToWide(kId) + L" --extension-id qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq",
      L"register --extension-id " + Utf8ToWide(kId) + L" --firefox-extension-id not-an-id",
      L"register --extension-id " + Utf8ToWide(kId) + L" --host \"" + dir.path() + L"missing.exe\"",
      L"register --extension-id",
      L"register --bogus",
  };
  for (const std::wstring& args : cases) {
    SCOPED_TRACE(Narrow(args));
    RunResult r = Setup(args);
    EXPECT_EQ(r.exitCode, 2u) << r.output;
    EXPECT_NE(r.output.find("Nothing was written"), std::string::npos) << r.output;
    for (const wchar_t* vendor : kVendors) EXPECT_FALSE(Default(HKEY_CURRENT_USER, HostKey(vendor)).has_value());
    EXPECT_FALSE(FileExists(bridge + L"qavchromemsghost.json"));
  }
  EXPECT_NE(Setup(L"register --extension-id qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq").output.find("\"qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq\""),
            std::string::npos);
}

TEST_F(SetupTest, UnregisterRemovesExactlyWhatRegisterWrote) {
  const std::wstring other = L"Software\\Google\\Chrome\\NativeMessagingHosts\\com.other.host";
  SetDefault(HKEY_CURRENT_USER, other, L"C:\\other\\host.json");
  ASSERT_EQ(Setup(L"register --extension-id " + Utf8ToWide(kId) + L" --firefox-extension-id bridge@tarnwick.com").exitCode, 0u);
  RunResult r = Setup(L"unregister");
  EXPECT_EQ(r.exitCode, 0u) << r.output;
  for (const wchar_t* vendor : kVendors) EXPECT_FALSE(Default(HKEY_CURRENT_USER, HostKey(vendor)).has_value()) << Narrow(vendor);
  EXPECT_FALSE(FileExists(bridge + L"qavchromemsghost.json"));
  EXPECT_FALSE(FileExists(bridge + L"qavchromemsghost.firefox.json"));
  EXPECT_TRUE(FileExists(bridge + L"qavchromemsghost.exe"));
  EXPECT_EQ(Default(HKEY_CURRENT_USER, other), L"C:\\other\\host.json");  // another host's key survives
  r = Setup(L"unregister");
  EXPECT_EQ(r.exitCode, 0u);
  EXPECT_NE(r.output.find("nothing to remove"), std::string::npos);
  ::RegDeleteKeyExW(HKEY_CURRENT_USER, other.c_str(), KEY_WOW64_64KEY, 0);
}

TEST_F(SetupTest, AFailedRegistryWriteUndoesWhatTheRunWrote) {
  // A volatile parent takes no lasting subkey: the third key cannot be written.
  HKEY key = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Edge\\NativeMessagingHosts", 0, nullptr,
                              REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  UniqueRegKey owner(key);
  SetDefault(HKEY_CURRENT_USER, HostKey(setup::kChromiumVendor), L"C:\\before.json");
  RunResult r = Register();
  EXPECT_EQ(r.exitCode, 1u) << r.output;
  EXPECT_NE(r.output.find("undone"), std::string::npos) << r.output;
  EXPECT_FALSE(Default(HKEY_CURRENT_USER, HostKey(setup::kChromeVendor)).has_value());
  EXPECT_EQ(Default(HKEY_CURRENT_USER, HostKey(setup::kChromiumVendor)), L"C:\\before.json");  // put back
  EXPECT_FALSE(FileExists(bridge + L"qavchromemsghost.json"));
}

TEST_F(SetupTest, LookupOrderAndShadowing) {
  ASSERT_EQ(Register().exitCode, 0u);
  SetDefault(HKEY_LOCAL_MACHINE, HostKey(setup::kChromeVendor), L"C:\\machine64.json", KEY_WOW64_64KEY);
  SetDefault(HKEY_LOCAL_MACHINE, HostKey(setup::kChromeVendor), L"C:\\machine32.json", KEY_WOW64_32KEY);
  RunResult r = Setup(L"check");
  const std::string chrome = "HKCU\\Software\\Google\\Chrome\\NativeMessagingHosts\\qavchromemsghost";
  const std::string machine = "HKLM\\Software\\Google\\Chrome\\NativeMessagingHosts\\qavchromemsghost";
  // The user's entry wins and hides both machine entries, the 32-bit one listed first.
  ASSERT_FALSE(Lines(r, "PASS", "Google Chrome").empty()) << r.output;
  EXPECT_NE(Lines(r, "PASS", "Google Chrome")[0].find(chrome + " (32-bit view) wins"), std::string::npos) << r.output;
  EXPECT_TRUE(Lines(r, "PASS", chrome + " (64-bit view)").empty()) << "HKCU\\Software is one key in both views";
  auto hidden = Lines(r, "WARN", "Google Chrome (Brave");
  ASSERT_EQ(hidden.size(), 2u) << r.output;
  EXPECT_NE(hidden[0].find(machine + " (32-bit view) -> C:\\machine32.json is hidden"), std::string::npos) << hidden[0];
  EXPECT_NE(hidden[1].find(machine + " (64-bit view) -> C:\\machine64.json is hidden"), std::string::npos) << hidden[1];
  // Without the user's entry, the 32-bit view comes before the 64-bit one.
  ::RegDeleteKeyExW(HKEY_CURRENT_USER, HostKey(setup::kChromeVendor).c_str(), KEY_WOW64_64KEY, 0);
  r = Setup(L"check");
  EXPECT_NE(Lines(r, "PASS", "Google Chrome").at(0).find(machine + " (32-bit view) wins -> C:\\machine32.json"), std::string::npos)
      << r.output;
}

struct BrokenState {
  const char* name;
  std::function<void(SetupTest&)> make;
  const char* failNames;  // part of the FAIL line
};

TEST_F(SetupTest, EachBrokenStateFailsNamingWhatIsWrong) {
  const std::wstring manifest = bridge + L"qavchromemsghost.json";
  auto rewrite = [&](const std::string& from, const std::string& to) {
    std::string s = ReadFileBytes(manifest).value_or("");
    s.replace(s.find(from), from.size(), to);
    WriteFileBytes(manifest, s);
  };
  const std::vector<std::pair<std::string, std::function<void()>>> states = {
      {"is missing", [&] { ::DeleteFileW(manifest.c_str()); }},
      {"byte-order mark", [&] { WriteFileBytes(manifest, "\xEF\xBB\xBF" + ReadFileBytes(manifest).value_or("")); }},
      {"the slash at the end", [&] { rewrite(kId + "/", kId); }},
      {"does not exist", [&] { ::DeleteFileW((bridge + L"qavchromemsghost.exe").c_str()); }},
      {"NativeMessagingUserLevelHosts is 0",
       [&] {
         DWORD zero = 0;
         ::RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"Software\\Policies\\Google\\Chrome", L"NativeMessagingUserLevelHosts",
                           REG_DWORD, &zero, sizeof zero);
       }},
      {"NativeMessagingBlocklist blocks",
       [&] { RegKey::Create(HKEY_CURRENT_USER, L"Software\\Policies\\Microsoft\\Edge\\NativeMessagingBlocklist", KEY_ALL_ACCESS).WriteString(L"1", L"*"); }},
      {"(32-bit view) InstallLocation is not a string",
       [&] { installation = std::make_unique<InstallLocationScope>(L"", REG_DWORD); }},
  };
  for (const auto& [failNames, make] : states) {
    SCOPED_TRACE(failNames);
    RemoveOurKeys();
    CopyProgram(L"qavchromemsghost.exe", bridge + L"qavchromemsghost.exe");
    ASSERT_EQ(Register().exitCode, 0u);
    make();
    RunResult r = Setup(L"check");
    EXPECT_EQ(r.exitCode, 1u) << r.output;
    EXPECT_FALSE(Lines(r, "FAIL", failNames).empty()) << r.output;
  }
}

TEST_F(SetupTest, TheProbeOfTheRealHostPassesAndStartsNoCompanion) {
  InstallStandIns();
  ASSERT_EQ(Register().exitCode, 0u);
  RunResult r = Setup(L"check");
  EXPECT_EQ(r.exitCode, 0u) << r.output;
  EXPECT_EQ(Lines(r, "PASS", "live probe").size(), 1u) << r.output;
  EXPECT_TRUE(Lines(r, "FAIL").empty()) << r.output;
  ::Sleep(1500);  // a companion the host started would have recorded its start by now
  EXPECT_TRUE(WaitForStandIns(log, 0, 0).empty());
  EXPECT_TRUE(ReadDesktopRecords(dir / L"desktop.txt").empty());
  EXPECT_NE(r.output.find("--enable-logging --v=1"), std::string::npos);
  // The same as one JSON document.
  RunResult j = Setup(L"check --json");
  EXPECT_EQ(j.exitCode, 0u);
  auto doc = nlohmann::json::parse(j.output);
  EXPECT_EQ(doc["failures"], 0);
  // The same checks; each run's probe adds one logged request to the summary.
  size_t checks = 0;
  for (const auto& c : doc["checks"]) checks += c["what"].get<std::string>().starts_with("request ") ? 0 : 1;
  EXPECT_EQ(checks, Lines(r, "PASS").size() + Lines(r, "WARN").size() - Lines(r, "PASS", "request ").size());
  EXPECT_EQ(Lines(r, "PASS", "request ").size(), 1u) << "the probe's own request, answered as a duplicate";
}

TEST_F(SetupTest, AHostThatNeverAnswersFailsWithinTheProbesLimit) {
  CopyProgram(L"silenthost.exe", bridge + L"silent.exe");
  ASSERT_EQ(Setup(L"register --extension-id " + Utf8ToWide(kId) + L" --host \"" + bridge + L"silent.exe\"").exitCode, 0u);
  RunResult r = Setup(L"check");
  EXPECT_EQ(r.exitCode, 1u);
  auto fails = Lines(r, "FAIL", "live probe");
  ASSERT_EQ(fails.size(), 1u) << r.output;
  EXPECT_NE(fails[0].find("no complete answer within 5 s"), std::string::npos);
  EXPECT_LT(r.elapsed.count(), 5000 + 4000) << "the probe gives up after 5 s";
}

}  // namespace
}  // namespace qav::test
