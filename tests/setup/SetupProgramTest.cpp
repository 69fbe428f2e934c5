// qavsetup under Wine, with the project prefix's registry: register,
// unregister and check, each in a folder of its own with a copy of the host.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "bridge/Installation.h"
#include "platform/Files.h"
#include "rules/text/Utf8.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "rules/setup/SetupRules.h"
#include "tools/harness/Harness.h"

namespace qav::test {
namespace {

using setup::HostKey;
// The extension ID given to register in most tests: 32 lower-case letters from a to p. The
// bad-input rows differ from it in length, in case, or by using a letter past p.
const std::string kId = "accijpgkgbbnepognidikcokpnkpaphe";
// Every vendor whose host key is cleared between tests and checked to be absent after a refusal or
// an unregister. The first three share the Chromium manifest; the Mozilla vendor gets the Firefox
// one.
const wchar_t* const kVendors[] = {setup::kChromeVendor, setup::kChromiumVendor, setup::kEdgeVendor, setup::kMozillaVendor};

// Makes the registry the same before and after each test. It clears the host key in HKCU and in
// both HKLM views, the Edge NativeMessagingHosts parent that one test makes volatile, and the
// policy trees the broken-state rows write into. Return codes are ignored because most of these
// keys do not exist.
void RemoveOurKeys() {
  for (const wchar_t* vendor : kVendors) {
    ::RegDeleteKeyExW(HKEY_CURRENT_USER, HostKey(vendor).c_str(), KEY_WOW64_64KEY, 0);
    ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, HostKey(vendor).c_str(), KEY_WOW64_64KEY, 0);
    ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, HostKey(vendor).c_str(), KEY_WOW64_32KEY, 0);
  }
  ::RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Edge\\NativeMessagingHosts");
  // The policy roots come from the rules' own list. Deleting them as whole trees also removes the
  // NativeMessagingBlocklist subkeys written by the broken-state rows.
  for (const wchar_t* policy : setup::kPolicyVendors) {
    ::RegDeleteTreeW(HKEY_CURRENT_USER, policy);
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, policy);
  }
}

// Returns the key's unnamed default value, read as a string in the given view, or nullopt when the
// key cannot be opened. The tests compare it with manifest paths or check that it is absent.
std::optional<std::wstring> Default(HKEY root, const std::wstring& key, REGSAM view = KEY_WOW64_64KEY) {
  RegKey k(root, key, KEY_READ | view);
  return k.opened() ? k.ReadString(L"") : std::nullopt;
}

// Creates the key when needed and sets its default value. The view defaults to 64-bit, so the
// shadowing tests pass KEY_WOW64_32KEY to reach the other HKLM view.
void SetDefault(HKEY root, const std::wstring& key, const std::wstring& value, REGSAM view = KEY_WOW64_64KEY) {
  RegKey::Create(root, key, KEY_ALL_ACCESS | view).WriteString(L"", value);
}

class SetupTest : public ::testing::Test {
 protected:
  // Registry first, then folders, then programs. Register is expected to point the manifests at
  // the qavchromemsghost.exe that sits beside the qavsetup.exe being run, so both programs go into
  // the same bridge folder.
  void SetUp() override {
    RemoveOurKeys();
    for (auto& f : {bridge, install, log}) ::CreateDirectoryW(f.c_str(), nullptr);
    CopyProgram(L"qavsetup.exe", bridge + L"qavsetup.exe");
    CopyProgram(L"qavchromemsghost.exe", bridge + L"qavchromemsghost.exe");
  }
  // Registry values outlive the process, so they are cleared after each test as well as before it.
  void TearDown() override { RemoveOurKeys(); }

  // Runs the copied qavsetup.exe, with its path quoted because the bridge folder name holds a
  // blank.
  RunResult Setup(const std::wstring& arguments) {
    RunOptions o;
    o.env = {{L"QAV_STANDIN_LOG", log}, {L"QAV_DESKTOP_RECORD", dir / L"desktop.txt"}, {L"LOCALAPPDATA", dir / L"appdata"}};
    return RunProgram(L"\"" + bridge + L"qavsetup.exe\" " + arguments, o);
  }
  // The plain registration used as a precondition, for kId only.
  RunResult Register() { return Setup(L"register --extension-id " + Utf8ToWide(kId)); }
  // The check's lines that begin with the status and hold the text.
  static std::vector<std::string> Lines(const RunResult& r, const std::string& status, const std::string& text = "") {
    std::vector<std::string> out;
    // Only lines ended by '\n' are scanned, so a last line without a newline is never returned. An
    // empty text matches every line with that status.
    for (size_t s = 0, e; (e = r.output.find('\n', s)) != std::string::npos; s = e + 1) {
      std::string line = r.output.substr(s, e - s);
      if (line.starts_with(status) && line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  void InstallStandIns() {
    CopyProgram(L"standin_v3_0.exe", install + L"qav.exe");
    CopyProgram(L"standin_v3_0.exe", install + L"qavqueueaddurl.exe");
    // Kept in the fixture so that the registration lasts until the test ends; the InstallLocation
    // broken-state row replaces it.
    installation = std::make_unique<InstallLocationScope>(install);
  }

  // The root of every folder and file a test makes.
  TempDir dir;
  std::wstring bridge = dir / L"Tarnwick bridge \u00E9\\";  // a blank and a non-ASCII letter in the path
  std::wstring install = dir / L"install\\";
  std::wstring log = dir / L"log\\";
  // Empty until InstallStandIns or a broken-state row sets it.
  std::unique_ptr<InstallLocationScope> installation;
};

TEST_F(SetupTest, RegisterWritesEachManifestFieldAndEachKey) {
  // Registers with both a Chromium extension ID and a Firefox add-on ID, so both manifests and all
  // four keys are written.
  RunResult r = Setup(L"register --extension-id " + Utf8ToWide(kId) + L" --firefox-extension-id other@example.com");
  EXPECT_EQ(r.exitCode, 0u) << r.output;
  const std::wstring host = bridge + L"qavchromemsghost.exe";
  const std::wstring chromium = bridge + L"qavchromemsghost.json", firefox = bridge + L"qavchromemsghost.firefox.json";
  auto bytes = ReadFileBytes(chromium);
  ASSERT_TRUE(bytes.has_value());
  // The manifest must carry no UTF-8 byte-order mark; a broken-state row shows that check fails on
  // one.
  EXPECT_FALSE(bytes->starts_with("\xEF\xBB\xBF"));
  auto m = nlohmann::json::parse(*bytes);
  EXPECT_EQ(m["name"], "qavchromemsghost");
  EXPECT_FALSE(m["description"].get<std::string>().empty());
  // The path is the host's full path in UTF-8, so the non-ASCII letter in the bridge folder name
  // must round-trip.
  EXPECT_EQ(m["path"], WideToUtf8(host));
  EXPECT_EQ(m["type"], "stdio");
  // The bridge's own extension first, then the one given.
  EXPECT_EQ(m["allowed_origins"], nlohmann::json::array({"chrome-extension://" + std::string(setup::kOwnChromiumExtensionId) + "/",
                                                         "chrome-extension://" + kId + "/"}));
  // With value_or("{}"), a missing file parses as an empty object, so the field checks fail
  // without an exception being thrown.
  auto f = nlohmann::json::parse(ReadFileBytes(firefox).value_or("{}"));
  EXPECT_EQ(f["allowed_extensions"], nlohmann::json::array({setup::kOwnFirefoxAddonId, "other@example.com"}));
  // The Firefox manifest names the add-ons it allows under allowed_extensions, not
  // allowed_origins.
  EXPECT_FALSE(f.contains("allowed_origins"));
  // All three Chromium-family keys point at the one Chromium manifest.
  for (const wchar_t* vendor : {setup::kChromeVendor, setup::kChromiumVendor, setup::kEdgeVendor})
    EXPECT_EQ(Default(HKEY_CURRENT_USER, HostKey(vendor)), chromium) << WideToUtf8(vendor);
  EXPECT_EQ(Default(HKEY_CURRENT_USER, HostKey(setup::kMozillaVendor)), firefox);
  EXPECT_NE(r.output.find("Brave, Vivaldi and Opera read the Google Chrome key"), std::string::npos);
  // Register prints each key it wrote as "key -> manifest path".
  EXPECT_NE(r.output.find("HKCU\\Software\\Google\\Chrome\\NativeMessagingHosts\\qavchromemsghost -> " + WideToUtf8(chromium)),
            std::string::npos) << r.output;
}

// With no ID given, each manifest allows only the bridge's own extension or add-on.
TEST_F(SetupTest, RegisterWithNoIdAllowsTheBridgesOwnExtensionInEveryBrowser) {
  RunResult r = Setup(L"register");
  EXPECT_EQ(r.exitCode, 0u) << r.output;
  const std::wstring chromium = bridge + L"qavchromemsghost.json", firefox = bridge + L"qavchromemsghost.firefox.json";
  EXPECT_EQ(nlohmann::json::parse(ReadFileBytes(chromium).value_or("{}"))["allowed_origins"],
            nlohmann::json::array({"chrome-extension://" + std::string(setup::kOwnChromiumExtensionId) + "/"}));
  EXPECT_EQ(nlohmann::json::parse(ReadFileBytes(firefox).value_or("{}"))["allowed_extensions"],
            nlohmann::json::array({setup::kOwnFirefoxAddonId}));
  for (const wchar_t* vendor : {setup::kChromeVendor, setup::kChromiumVendor, setup::kEdgeVendor})
    EXPECT_EQ(Default(HKEY_CURRENT_USER, HostKey(vendor)), chromium) << WideToUtf8(vendor);
  EXPECT_EQ(Default(HKEY_CURRENT_USER, HostKey(setup::kMozillaVendor)), firefox);
  // The check says so for each browser family.
  RunResult c = Setup(L"check");
  // One PASS line for each of the three Chromium-family vendors, since each of them reads the same
  // manifest.
  EXPECT_EQ(Lines(c, "PASS", "allows the Tarnwick bridge extension (" + std::string(setup::kOwnChromiumExtensionId)).size(), 3u)
      << c.output;
  EXPECT_EQ(Lines(c, "PASS", "allows the Tarnwick bridge add-on (" + std::string(setup::kOwnFirefoxAddonId)).size(), 1u)
      << c.output;
  // A manifest written by hand without our extension is named.
  WriteFileBytes(chromium, setup::ChromiumManifest(WideToUtf8(bridge + L"qavchromemsghost.exe"), {kId}));
  c = Setup(L"check");
  EXPECT_EQ(Lines(c, "WARN", "does not allow the Tarnwick bridge extension").size(), 3u) << c.output;
}

TEST_F(SetupTest, BadInputIsRefusedNamingTheValueAndNothingIsWritten) {
  // A text file reached through "..", a program that is not ours, devices.
  ::CreateDirectoryW((dir / L"system").c_str(), nullptr);
  WriteFileBytes(dir / L"system\\notes.txt", "not a program\r\n");
  CopyProgram(L"standin_v3_0.exe", dir / L"system\\other.exe");
  // One row per way to refuse input. The host rows are a text file reached through "..", another
  // program, the device names CON and NUL, and a pipe. The ID rows are too short, upper case, a
  // second ID with letters past p, and a Firefox ID that is not an ID. The rest are a missing host
  // file, a flag with no value, and an unknown flag.
  const std::wstring cases[] = {
      L"register --host \"" + bridge + L"..\\system\\notes.txt\"",
      L"register --host \"" + dir.path() + L"system\\other.exe\"",
      L"register --host CON",
      L"register --host NUL",
      L"register --host \\\\.\\pipe\\qavprobe",
      L"register --extension-id tooshort",
      L"register --extension-id ACCIJPGKGBBNEPOGNIDIKCOKPNKPAPHE",
      L"register --extension-id " + Utf8ToWide(kId) + L" --extension-id qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq",
      L"register --extension-id " + Utf8ToWide(kId) + L" --firefox-extension-id not-an-id",
      L"register --extension-id " + Utf8ToWide(kId) + L" --host \"" + dir.path() + L"missing.exe\"",
      L"register --extension-id",
      L"register --bogus",
  };
  // Each row must be refused with nothing written, neither keys nor a manifest. The manifest is
  // looked for both in the bridge folder and beside the refused host in the system folder.
  for (const std::wstring& args : cases) {
    SCOPED_TRACE(WideToUtf8(args));
    RunResult r = Setup(args);
    // Exit code 2 marks refused input. The failed-run tests below expect 1 instead.
    EXPECT_EQ(r.exitCode, 2u) << r.output;
    EXPECT_NE(r.output.find("Nothing was written"), std::string::npos) << r.output;
    for (const wchar_t* vendor : kVendors) EXPECT_FALSE(Default(HKEY_CURRENT_USER, HostKey(vendor)).has_value());
    EXPECT_FALSE(FileExists(bridge + L"qavchromemsghost.json"));
    EXPECT_TRUE(ListFiles(dir / L"system\\", L"*.json").empty());
  }
  // The refusal quotes the bad value it names.
  EXPECT_NE(Setup(L"register --extension-id qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq").output.find("\"qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq\""),
            std::string::npos);
}

TEST_F(SetupTest, LogTakesOnlyAsciiDigitsAfterLast) {
  // The rows are a superscript two, a sign, an exponent, an Arabic-Indic digit, an empty quoted
  // string, and 9999999, which shows that an all-digit value can also be refused as too large. A
  // plain "3" is accepted.
  for (const wchar_t* bad : {L"\u00B2", L"-1", L"1e3", L"\u0661", L"\"\"", L"9999999"}) {
    RunResult r = Setup(std::wstring(L"log --last ") + bad);
    EXPECT_EQ(r.exitCode, 2u) << WideToUtf8(bad) << r.output;
    EXPECT_NE(r.output.find("--last takes a number"), std::string::npos) << r.output;
  }
  EXPECT_EQ(Setup(L"log --last 3").exitCode, 0u);
}

TEST_F(SetupTest, UnregisterRemovesExactlyWhatRegisterWrote) {
  // A key for another host under Chrome's NativeMessagingHosts. Unregister must leave it alone.
  const std::wstring other = L"Software\\Google\\Chrome\\NativeMessagingHosts\\com.other.host";
  SetDefault(HKEY_CURRENT_USER, other, L"C:\\other\\host.json");
  ASSERT_EQ(Setup(L"register --extension-id " + Utf8ToWide(kId) + L" --firefox-extension-id bridge@tarnwick.com").exitCode, 0u);
  RunResult r = Setup(L"unregister");
  EXPECT_EQ(r.exitCode, 0u) << r.output;
  for (const wchar_t* vendor : kVendors) EXPECT_FALSE(Default(HKEY_CURRENT_USER, HostKey(vendor)).has_value()) << WideToUtf8(vendor);
  EXPECT_FALSE(FileExists(bridge + L"qavchromemsghost.json"));
  EXPECT_FALSE(FileExists(bridge + L"qavchromemsghost.firefox.json"));
  // Unregister removes the manifests but not the host program.
  EXPECT_TRUE(FileExists(bridge + L"qavchromemsghost.exe"));
  EXPECT_EQ(Default(HKEY_CURRENT_USER, other), L"C:\\other\\host.json");  // another host's key survives
  // A second unregister is not an error: it exits 0 and says that there is nothing to remove.
  r = Setup(L"unregister");
  EXPECT_EQ(r.exitCode, 0u);
  EXPECT_NE(r.output.find("nothing to remove"), std::string::npos);
  ::RegDeleteKeyExW(HKEY_CURRENT_USER, other.c_str(), KEY_WOW64_64KEY, 0);
}

TEST_F(SetupTest, UnregisterRemovesAKeyWithItsSubkeys) {
  ASSERT_EQ(Register().exitCode, 0u);
  // Adds a subkey under the Chrome host key, so unregister has to delete a whole tree and not just
  // an empty key.
  RegKey::Create(HKEY_CURRENT_USER, HostKey(setup::kChromeVendor) + L"\\extra", KEY_ALL_ACCESS).WriteString(L"", L"x");
  RunResult r = Setup(L"unregister");
  EXPECT_EQ(r.exitCode, 0u) << r.output;
  EXPECT_FALSE(RegKey(HKEY_CURRENT_USER, HostKey(setup::kChromeVendor), KEY_READ | KEY_WOW64_64KEY).opened()) << r.output;
  EXPECT_FALSE(FileExists(bridge + L"qavchromemsghost.json"));
}

// A registry value's type and raw bytes, so that a restored value can be compared exactly,
// including non-string types.
struct RawValue {
  DWORD type = REG_NONE;
  std::vector<BYTE> bytes;
  // The defaulted == compares both the type and the bytes.
  bool operator==(const RawValue&) const = default;
};
// Returns nullopt when the key is missing. When the key exists but has no default value, it
// returns an empty RawValue (REG_NONE with no bytes); otherwise it returns the value's type and
// data.
std::optional<RawValue> RawDefault(const std::wstring& key) {
  RegKey k(HKEY_CURRENT_USER, key, KEY_READ | KEY_WOW64_64KEY);
  if (!k.opened()) return std::nullopt;
  RawValue v;
  DWORD size = 0;
  // The first query, with a null buffer, only reports the type and the size in bytes.
  if (::RegQueryValueExW(k.get(), nullptr, nullptr, &v.type, nullptr, &size) != ERROR_SUCCESS) return RawValue{};
  v.bytes.resize(size);
  ::RegQueryValueExW(k.get(), nullptr, nullptr, &v.type, v.bytes.data(), &size);
  return v;
}

TEST_F(SetupTest, AFailedRunPutsBackEveryValueExactlyAsItWas) {
  const DWORD number = 0x12345678;
  ::RegSetKeyValueW(HKEY_CURRENT_USER, HostKey(setup::kChromeVendor).c_str(), nullptr, REG_DWORD, &number, sizeof number);
  // The literal's own terminator adds the second null that ends a REG_MULTI_SZ list, so sizeof
  // multi covers both entries and both final nulls.
  const wchar_t multi[] = L"first\0second\0";
  ::RegSetKeyValueW(HKEY_CURRENT_USER, HostKey(setup::kChromiumVendor).c_str(), nullptr, REG_MULTI_SZ, multi, sizeof multi);
  // A snapshot taken before the run. Register would replace these non-string values with manifest
  // paths.
  const auto chromeBefore = RawDefault(HostKey(setup::kChromeVendor));
  const auto chromiumBefore = RawDefault(HostKey(setup::kChromiumVendor));
  ASSERT_TRUE(chromeBefore && chromiumBefore);
  // The Firefox manifest cannot be written: its name is taken by a folder.
  ::CreateDirectoryW((bridge + L"qavchromemsghost.firefox.json").c_str(), nullptr);
  // Writing the Firefox manifest fails because a folder already has its name. The run exits 1,
  // says that it undid its work, and restores each earlier value with its original type and bytes.
  RunResult r = Register();
  EXPECT_EQ(r.exitCode, 1u) << r.output;
  EXPECT_NE(r.output.find("undone"), std::string::npos) << r.output;
  EXPECT_EQ(RawDefault(HostKey(setup::kChromeVendor)), chromeBefore) << "REG_DWORD, its four bytes";
  EXPECT_EQ(RawDefault(HostKey(setup::kChromiumVendor)), chromiumBefore) << "REG_MULTI_SZ, both entries";
  // The Edge key did not exist before the run, so putting it back means leaving no key at all.
  EXPECT_FALSE(RawDefault(HostKey(setup::kEdgeVendor)).has_value());
  EXPECT_FALSE(FileExists(bridge + L"qavchromemsghost.json"));
  EXPECT_TRUE(DirectoryExists(bridge + L"qavchromemsghost.firefox.json"));
}

TEST_F(SetupTest, AManifestThatCannotBeReadIsNeitherReplacedNorDeleted) {
  WriteFileBytes(bridge + L"qavchromemsghost.json", "{\"kept\": true}");
  // Share mode 0 gives this handle exclusive access. While it is open, register cannot read the
  // existing manifest and must fail rather than overwrite or delete it.
  UniqueHandle holder(::CreateFileW((bridge + L"qavchromemsghost.json").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    0, nullptr));  // no sharing: it cannot be read
  ASSERT_TRUE(holder.valid());
  RunResult r = Register();
  EXPECT_EQ(r.exitCode, 1u) << r.output;
  // The handle is released before the file is read back.
  holder.reset();
  EXPECT_EQ(ReadFileBytes(bridge + L"qavchromemsghost.json"), "{\"kept\": true}");
}

TEST_F(SetupTest, AFailedRegistryWriteUndoesWhatTheRunWrote) {
  // A volatile parent takes no lasting subkey: the third key cannot be written.
  HKEY key = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Edge\\NativeMessagingHosts", 0, nullptr,
                              REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // Owns the handle to the volatile parent; RemoveOurKeys deletes the key itself in TearDown.
  UniqueRegKey owner(key);
  // A value that existed before the run, to show that the undo puts back a key's earlier value.
  SetDefault(HKEY_CURRENT_USER, HostKey(setup::kChromiumVendor), L"C:\\before.json");
  RunResult r = Register();
  EXPECT_EQ(r.exitCode, 1u) << r.output;
  EXPECT_NE(r.output.find("undone"), std::string::npos) << r.output;
  // The Chrome key was written earlier in the same run and is removed again. The Chromium key gets
  // its earlier path back.
  EXPECT_FALSE(Default(HKEY_CURRENT_USER, HostKey(setup::kChromeVendor)).has_value());
  EXPECT_EQ(Default(HKEY_CURRENT_USER, HostKey(setup::kChromiumVendor)), L"C:\\before.json");  // put back
  EXPECT_FALSE(FileExists(bridge + L"qavchromemsghost.json"));
}

TEST_F(SetupTest, LookupOrderAndShadowing) {
  ASSERT_EQ(Register().exitCode, 0u);
  // Entries in both HKLM views, so the check has two machine entries to report as hidden.
  SetDefault(HKEY_LOCAL_MACHINE, HostKey(setup::kChromeVendor), L"C:\\machine64.json", KEY_WOW64_64KEY);
  SetDefault(HKEY_LOCAL_MACHINE, HostKey(setup::kChromeVendor), L"C:\\machine32.json", KEY_WOW64_32KEY);
  RunResult r = Setup(L"check");
  const std::string chrome = "HKCU\\Software\\Google\\Chrome\\NativeMessagingHosts\\qavchromemsghost";
  const std::string machine = "HKLM\\Software\\Google\\Chrome\\NativeMessagingHosts\\qavchromemsghost";
  // The user's entry wins and hides both machine entries, the 32-bit one listed first.
  ASSERT_FALSE(Lines(r, "PASS", "Google Chrome").empty()) << r.output;
  // The user's entry is reported under the 32-bit view, because the views are listed 32-bit first.
  EXPECT_NE(Lines(r, "PASS", "Google Chrome")[0].find(chrome + " (32-bit view) wins"), std::string::npos) << r.output;
  EXPECT_TRUE(Lines(r, "PASS", chrome + " (64-bit view)").empty()) << "HKCU\\Software is one key in both views";
  // The hidden machine entries are listed in view order: 32-bit first, then 64-bit.
  auto hidden = Lines(r, "WARN", "Google Chrome (Brave");
  ASSERT_EQ(hidden.size(), 2u) << r.output;
  EXPECT_NE(hidden[0].find(machine + " (32-bit view) -> C:\\machine32.json is hidden"), std::string::npos) << hidden[0];
  EXPECT_NE(hidden[1].find(machine + " (64-bit view) -> C:\\machine64.json is hidden"), std::string::npos) << hidden[1];
  // Without the user's entry, the 32-bit view comes before the 64-bit one.
  ::RegDeleteKeyExW(HKEY_CURRENT_USER, HostKey(setup::kChromeVendor).c_str(), KEY_WOW64_64KEY, 0);
  r = Setup(L"check");
  // With the HKCU key gone, the 32-bit machine entry wins over the 64-bit one.
  EXPECT_NE(Lines(r, "PASS", "Google Chrome").at(0).find(machine + " (32-bit view) wins -> C:\\machine32.json"), std::string::npos)
      << r.output;
}

// Chromium reads, per view, its own key before Chrome's, and the 32-bit view
// before the 64-bit one: a 32-bit Chrome entry wins over a 64-bit Chromium one.
// Where its policy forbids hosts registered for the user, HKCU is not read.
TEST_F(SetupTest, ChromiumReadsEachViewBeforeTheNextAndHkcuOnlyWhereThePolicyAllows) {
  // A 64-bit Chromium entry and a 32-bit Chrome entry. The 32-bit view is read first, so Chrome's
  // entry wins for Chromium.
  SetDefault(HKEY_LOCAL_MACHINE, HostKey(setup::kChromiumVendor), L"C:\\chromium64.json", KEY_WOW64_64KEY);
  SetDefault(HKEY_LOCAL_MACHINE, HostKey(setup::kChromeVendor), L"C:\\chrome32.json", KEY_WOW64_32KEY);
  const std::string chromium = "HKLM\\Software\\Chromium\\NativeMessagingHosts\\qavchromemsghost";
  const std::string chrome = "HKLM\\Software\\Google\\Chrome\\NativeMessagingHosts\\qavchromemsghost";
  RunResult r = Setup(L"check");
  auto won = Lines(r, "PASS", "Chromium: ");
  ASSERT_FALSE(won.empty()) << r.output;
  EXPECT_NE(won[0].find(chrome + " (32-bit view) wins -> C:\\chrome32.json"), std::string::npos) << r.output;
  // The losing Chromium entry is reported as hidden by Chrome's entry.
  EXPECT_FALSE(Lines(r, "WARN", "Chromium: " + chromium + " (64-bit view) -> C:\\chromium64.json is hidden by " + chrome).empty())
      << r.output;

  // Registered for the user too, and per-user hosts off for Chromium.
  ASSERT_EQ(Register().exitCode, 0u);
  DWORD zero = 0;
  // Chromium's machine policy set to 0 as a DWORD turns off hosts registered for the user.
  ASSERT_EQ(::RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"Software\\Policies\\Chromium", L"NativeMessagingUserLevelHosts",
                              REG_DWORD, &zero, sizeof zero),
            ERROR_SUCCESS);
  r = Setup(L"check");
  // The check states the policy once, and then reports the user's own Chromium key only as a WARN.
  EXPECT_EQ(Lines(r, "PASS", "Chromium: HKCU is not read (HKLM\\Software\\Policies\\Chromium\\NativeMessagingUserLevelHosts is 0)").size(),
            1u) << r.output;
  EXPECT_FALSE(Lines(r, "WARN", "Chromium: HKCU\\Software\\Chromium\\NativeMessagingHosts\\qavchromemsghost").empty()) << r.output;
  won = Lines(r, "PASS", "Chromium: HKLM");
  ASSERT_FALSE(won.empty()) << r.output;
  // Chromium's winner is still the 32-bit Chrome machine entry, because the user's registration is
  // skipped.
  EXPECT_NE(won[0].find(chrome + " (32-bit view) wins"), std::string::npos) << "the user's entry is not read: " << r.output;
  // Chrome's policy allows them: there, the user's entry still wins.
  EXPECT_NE(Lines(r, "PASS", "Google Chrome").at(0).find("HKCU\\"), std::string::npos) << r.output;
}

// A named way to break a registered setup, together with the text the resulting FAIL line must
// hold.
struct BrokenState {
  const char* name;
  std::function<void(SetupTest&)> make;
  const char* failNames;  // part of the FAIL line
};

TEST_F(SetupTest, EachBrokenStateFailsNamingWhatIsWrong) {
  const std::wstring manifest = bridge + L"qavchromemsghost.json";
  // Replaces the first match only. The text must occur in the manifest, because
  // std::string::replace throws std::out_of_range when find returns npos.
  auto rewrite = [&](const std::string& from, const std::string& to) {
    std::string s = ReadFileBytes(manifest).value_or("");
    s.replace(s.find(from), from.size(), to);
    WriteFileBytes(manifest, s);
  };
  // Each row pairs the text a FAIL line must hold with the action that breaks the setup. Both
  // policy checks appear twice: as a DWORD and a string value, and as a REG_EXPAND_SZ entry naming
  // the host and a plain "*" entry.
  const std::vector<std::pair<std::string, std::function<void()>>> states = {
      {"is missing", [&] { ::DeleteFileW(manifest.c_str()); }},
      {"byte-order mark", [&] { WriteFileBytes(manifest, "\xEF\xBB\xBF" + ReadFileBytes(manifest).value_or("")); }},
      {"the slash at the end", [&] { rewrite(kId + "/", kId); }},
      {"does not exist", [&] { ::DeleteFileW((bridge + L"qavchromemsghost.exe").c_str()); }},
      {"NativeMessagingUserLevelHosts is 0",
       [&] {
         // Chrome's machine policy set to 0 as a DWORD.
         DWORD zero = 0;
         ::RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"Software\\Policies\\Google\\Chrome", L"NativeMessagingUserLevelHosts",
                           REG_DWORD, &zero, sizeof zero);
       }},
      {"NativeMessagingUserLevelHosts is 0",
       [&] {
         RegKey::Create(HKEY_LOCAL_MACHINE, L"Software\\Policies\\Google\\Chrome", KEY_ALL_ACCESS | KEY_WOW64_64KEY)
             .WriteString(L"NativeMessagingUserLevelHosts", L"0");  // a string, as Chrome also reads it
       }},
      {"NativeMessagingBlocklist blocks",
       [&] {
         // sizeof includes the terminating null, which the registry stores with a string value.
         const wchar_t entry[] = L"qavchromemsghost";
         ::RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Policies\\Google\\Chrome\\NativeMessagingBlocklist", L"1",
                           REG_EXPAND_SZ, entry, sizeof entry);
       }},
      {"NativeMessagingBlocklist blocks",
       [&] { RegKey::Create(HKEY_CURRENT_USER, L"Software\\Policies\\Microsoft\\Edge\\NativeMessagingBlocklist", KEY_ALL_ACCESS).WriteString(L"1", L"*"); }},
      {"(32-bit view) InstallLocation is not a string",
       [&] { installation = std::make_unique<InstallLocationScope>(L"", REG_DWORD); }},
  };
  // Each row starts from a fresh registration. The keys are cleared, the host is copied back
  // because one row deletes it, and register rewrites the manifest, which undoes the BOM and slash
  // rows. The row's action then breaks the setup, and check must exit 1 with a FAIL line naming
  // it.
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
  // The check's output also names these browser logging flags.
  EXPECT_NE(r.output.find("--enable-logging --v=1"), std::string::npos);
  // The same as one JSON document.
  RunResult j = Setup(L"check --json");
  EXPECT_EQ(j.exitCode, 0u);
  // The JSON form is the whole output, parsed as a single document.
  auto doc = nlohmann::json::parse(j.output);
  EXPECT_EQ(doc["failures"], 0);
  // The same checks; the probes are no requests of the user's.
  EXPECT_EQ(doc["checks"].size(), Lines(r, "PASS").size() + Lines(r, "WARN").size());
  // Repeated checks must not add probe traffic to the request log that check and log report.
  for (int i = 0; i < 5; ++i) Setup(L"check");
  EXPECT_TRUE(Lines(Setup(L"check"), "PASS", "request ").empty());
  RunResult l = Setup(L"log");
  EXPECT_NE(l.output.find("no requests logged"), std::string::npos) << l.output;
}

TEST_F(SetupTest, BytesInTheLogThatAreNoUtf8NeverBreakTheCheck) {
  InstallStandIns();
  ASSERT_EQ(Register().exitCode, 0u);
  ForceDirectories(dir / L"appdata\\Tarnwick");
  // The first line ends in a UTF-8 sequence that is cut off; the second holds bytes that can never
  // be UTF-8.
  WriteFileBytes(dir / L"appdata\\Tarnwick\\bridge.log",
                 "2026-12-13T00:00:00.000Z\tqavchromemsghost\t1\tAAAA\trequest\tkind=x url=http://\xC3\xA9\xC3\n"
                 "2026-12-13T00:00:00.000Z\tqavchromemsghost\t1\tAAAA\tend\tlost: \xFF\xFE\n");
  RunResult j = Setup(L"check --json");
  EXPECT_EQ(j.exitCode, 0u) << j.output;
  // Parses without exceptions; output that is not JSON shows up as is_discarded.
  auto doc = nlohmann::json::parse(j.output, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << j.output;
  RunResult t = Setup(L"check");
  EXPECT_TRUE(IsValidUtf8(t.output));
  // Each of the two invalid bytes becomes its own U+FFFD replacement character.
  EXPECT_EQ(Lines(t, "WARN", "lost: \xEF\xBF\xBD\xEF\xBF\xBD").size(), 1u) << t.output;
}

TEST_F(SetupTest, ACheckAlwaysEndsWithItsFindings) {
  // A key naming a pipe whose server never writes, and a manifest far too large.
  const std::wstring pipeName = L"\\\\.\\pipe\\qavprobe";
  // Overlapped mode makes ConnectNamedPipe return at once, so the test can go on to run the check
  // while the pipe waits.
  UniqueHandle pipe(::CreateNamedPipeW(pipeName.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE, 4, 4096,
                                       4096, 0, nullptr));
  ASSERT_TRUE(pipe.valid());
  UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED o{};
  o.hEvent = event.get();
  ::ConnectNamedPipe(pipe.get(), &o);  // accepts a client and never writes to it
  // Chrome's key names the pipe instead of a manifest file; the check must not block reading it.
  SetDefault(HKEY_CURRENT_USER, HostKey(setup::kChromeVendor), pipeName);
  // 3 << 20 gives 3,145,728 bytes of spaces, for the "larger than" finding.
  WriteFileBytes(dir / L"huge.json", std::string(3 << 20, ' '));
  SetDefault(HKEY_CURRENT_USER, HostKey(setup::kMozillaVendor), dir / L"huge.json");
  RunResult r = Setup(L"check");
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 1u) << r.output;
  EXPECT_FALSE(Lines(r, "FAIL", "not a file on disk").empty()) << r.output;
  EXPECT_FALSE(Lines(r, "FAIL", "larger than").empty()) << r.output;
  // Both findings are made within 15 seconds, so the pipe's silence does not stall the check.
  EXPECT_LT(r.elapsed.count(), 15000);
  ::CancelIo(pipe.get());
}

TEST_F(SetupTest, AHostThatFloodsItsOutputIsNamedNotCollected) {
  CopyProgram(L"silenthost.exe", bridge + L"floodhost.exe");
  ASSERT_EQ(Setup(L"register --host \"" + bridge + L"floodhost.exe\"").exitCode, 0u);
  RunResult r = Setup(L"check --json");
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 1u);
  // The finding is reported within 64 KiB of output, however much the host writes.
  EXPECT_LT(r.output.size(), 64u * 1024) << "the finding is a sentence, not the flood";
  auto doc = nlohmann::json::parse(r.output, nullptr, false);
  ASSERT_FALSE(doc.is_discarded());
  bool named = false;
  // Any check whose "what" field says the host wrote too much counts as naming the flood.
  for (const auto& c : doc["checks"]) named |= c["what"].get<std::string>().find("wrote more than") != std::string::npos;
  EXPECT_TRUE(named) << r.output.substr(0, 2000);
}

TEST_F(SetupTest, AHostThatNeverAnswersFailsWithinTheProbesLimit) {
  CopyProgram(L"silenthost.exe", bridge + L"silent.exe");
  // Registers a host that the probe then waits on.
  ASSERT_EQ(Setup(L"register --extension-id " + Utf8ToWide(kId) + L" --host \"" + bridge + L"silent.exe\"").exitCode, 0u);
  RunResult r = Setup(L"check");
  EXPECT_EQ(r.exitCode, 1u);
  auto fails = Lines(r, "FAIL", "live probe");
  ASSERT_EQ(fails.size(), 1u) << r.output;
  EXPECT_NE(fails[0].find("no complete answer within 5 s"), std::string::npos);
  // The 5 s probe limit plus a 4 s margin for starting the process and running the other checks.
  EXPECT_LT(r.elapsed.count(), 5000 + 4000) << "the probe gives up after 5 s";
}

}  // namespace
}  // namespace qav::test
