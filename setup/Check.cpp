// qavsetup check: gathers what a browser needs to start the host, as
// findings, and renders them as text or as one JSON document.
#include <windows.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <cstring>
#include <optional>

#include "bridge/Installation.h"
#include "platform/SystemError.h"
#include "platform/FileVersion.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "setup/LogView.h"
#include "setup/Probe.h"
#include "setup/Setup.h"
#include "setup/SetupSystem.h"

namespace qav::setup {
namespace {

using Json = nlohmann::ordered_json;

// A manifest is a few hundred bytes; the check reads none past this.
constexpr size_t kLargestManifest = 1 << 20;
// The requests whose ends the check looks at.
constexpr size_t kCheckedRequests = 5;

struct Report {
  std::vector<Finding> findings;
  bool registeredAnywhere = false;
  bool onlyUserLevel = true;  // every Chromium registration found lies in HKCU
  bool userLevelIgnored = false;  // a registration in HKCU that a policy keeps from being read
  std::wstring probeHost;     // the first registered host, for the live probe
  std::string probeId;
  void Add(Status s, std::string what, std::string todo = {}) { findings.push_back({s, std::move(what), std::move(todo)}); }
  void Add(Finding f) { findings.push_back(std::move(f)); }
};

// The program a manifest names is there and is the host that came with qavsetup.
std::wstring CheckHostProgram(const std::string& manifestPath, const std::wstring& manifestFile, Report& r) {
  std::wstring path = Utf8ToWide(manifestPath);
  if (!IsAbsolutePath(path)) path = FolderOf(manifestFile) + path;  // relative to the manifest's folder
  if (!IsDiskFile(path)) {
    r.Add(Status::Fail, "the host program " + WideToUtf8(path) + " named by " + WideToUtf8(manifestFile) + " does not exist",
          "run qavsetup register (it names the host beside qavsetup)");
    return {};
  }
  const std::wstring ours = HostBesideSetup();
  auto size = [](const std::wstring& p) { return DiskFileSize(p).value_or(0); };
  if (IsDiskFile(ours) && FullPath(ours) != FullPath(path) &&
      (size(ours) != size(path) || FileMajorVersion(ours) != FileMajorVersion(path)))
    r.Add(Status::Warn, "the host program " + WideToUtf8(path) + " is not the same program as " + WideToUtf8(ours),
          "run qavsetup register to use the host that came with this qavsetup");
  else
    r.Add(Status::Pass, "the host program " + WideToUtf8(path) + " exists");
  return path;
}

// The manifest a winning key names, and the host it names.
void CheckManifestFile(const BrowserFamily& family, const Location& winner, const std::wstring& manifest, Report& r) {
  std::string why;
  const std::optional<std::string> bytes = ReadDiskFile(manifest, kLargestManifest, &why);
  if (!bytes) {
    r.Add(Status::Fail, "manifest " + WideToUtf8(manifest) + " named by " + LocationName(winner) + " is " + why,
          "run qavsetup register to write it anew");
    return;
  }
  ManifestContents m = CheckManifest(*bytes, family.firefox, WideToUtf8(manifest));
  const bool manifestOk =
      std::none_of(m.findings.begin(), m.findings.end(), [](const Finding& f) { return f.status == Status::Fail; });
  for (Finding& f : m.findings) r.Add(std::move(f));
  if (!manifestOk || m.path.empty()) return;
  r.Add(OwnExtensionFinding(m, family.firefox, WideToUtf8(manifest)));
  const std::wstring host = CheckHostProgram(m.path, manifest, r);
  if (!host.empty() && r.probeHost.empty() && !family.firefox && !m.extensionIds.empty()) {
    r.probeHost = host;
    r.probeId = m.extensionIds.front();
  }
}

// A policy's number: a DWORD, or a string of decimal digits, as Chrome's
// policy loader reads it.
std::optional<DWORD> ReadPolicyNumber(HKEY root, const std::wstring& path, const wchar_t* name) {
  const RegistryValue v = RegKey(root, path, KEY_READ | KEY_WOW64_64KEY).ReadValue(name);
  if (!v.present) return std::nullopt;
  if (v.type == REG_DWORD && v.bytes.size() == sizeof(DWORD)) {
    DWORD value = 0;
    std::memcpy(&value, v.bytes.data(), sizeof value);
    return value;
  }
  if (v.type != REG_SZ && v.type != REG_EXPAND_SZ) return std::nullopt;
  // At most nine digits: every such number fits a DWORD.
  const std::optional<unsigned long> number = AsciiNumber(WideToUtf8(v.text), 9);
  if (!number) return std::nullopt;
  return static_cast<DWORD>(*number);
}

// Where a policy forbids hosts registered for the user (the machine's value
// before the user's, as the browser reads them): the policy key, else empty.
std::string UserLevelHostsForbiddenBy(const BrowserFamily& family) {
  if (family.policyKey.empty()) return {};
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER})
    if (const auto value = ReadPolicyNumber(root, family.policyKey, L"NativeMessagingUserLevelHosts"))
      return *value == 0 ? std::string(root == HKEY_LOCAL_MACHINE ? "HKLM\\" : "HKCU\\") + WideToUtf8(family.policyKey) : std::string();
  return {};
}

// Where a browser family finds the host, in its own order: the first entry
// wins, the others are hidden. Where its policy forbids hosts registered for
// the user, HKCU is not read, and the check says so.
void CheckFamily(const BrowserFamily& family, Report& r) {
  const std::string forbiddenBy = UserLevelHostsForbiddenBy(family);
  if (!forbiddenBy.empty()) {
    r.Add(Status::Pass, family.name + ": HKCU is not read (" + forbiddenBy + "\\NativeMessagingUserLevelHosts is 0)");
    for (const Location& l : family.lookup)
      if (l.hive == Hive::CurrentUser)
        if (DefaultValue v = ReadDefault(l); v.keyExists && v.value.present) {
          r.userLevelIgnored = true;
          r.Add(Status::Warn, family.name + ": " + LocationName(l) + " -> " + WideToUtf8(v.value.text) + " is not read: hosts registered for the user are off by policy",
                "ask your administrator, or run qavsetup register --machine from an elevated prompt");
        }
  }
  const std::vector<Location> lookup = LocationsRead(family, forbiddenBy.empty());
  std::vector<std::pair<const Location*, RegistryValue>> entries;
  for (const Location& l : lookup)
    if (DefaultValue v = ReadDefault(l); v.keyExists && v.value.present) entries.emplace_back(&l, std::move(v.value));
  if (entries.empty()) {
    r.Add(Status::Warn,
          family.name + ": no registration found (looked in " + LocationName(lookup.front()) + " and " +
              std::to_string(lookup.size() - 1) + " more places)",
          "qavsetup register");
    return;
  }
  r.registeredAnywhere = true;
  const auto& [winner, value] = entries.front();
  if (winner->hive == Hive::LocalMachine && !family.firefox) r.onlyUserLevel = false;
  r.Add(Status::Pass, family.name + ": " + LocationName(*winner) + " wins -> " + WideToUtf8(value.text));
  for (size_t i = 1; i < entries.size(); ++i) {
    const std::string hidden = family.name + ": " + LocationName(*entries[i].first) + " -> " + WideToUtf8(entries[i].second.text) +
                               " is hidden by " + LocationName(*winner);
    if (entries[i].second.text == value.text) r.Add(Status::Pass, hidden + " (the same manifest)");
    else r.Add(Status::Warn, hidden, "remove the entry you do not want");
  }
  if (value.type != REG_SZ)
    r.Add(Status::Fail, LocationName(*winner) + ": the default value is not REG_SZ", "run qavsetup register");
  else if (!IsAbsolutePath(value.text))
    r.Add(Status::Fail, LocationName(*winner) + ": \"" + WideToUtf8(value.text) + "\" is not an absolute path", "run qavsetup register");
  else
    CheckManifestFile(family, *winner, value.text, r);
}


// Policies that hide or block the host. List entries count as strings or
// expandable strings, as Chrome reads them.
void CheckPolicies(Report& r) {
  for (const wchar_t* policy : kPolicyVendors) {
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
      const std::string where = std::string(root == HKEY_LOCAL_MACHINE ? "HKLM\\" : "HKCU\\") + WideToUtf8(policy);
      auto list = [&](const wchar_t* name) {
        return RegKey(root, std::wstring(policy) + name, KEY_READ | KEY_WOW64_64KEY).StringValues();
      };
      if (ReadPolicyNumber(root, policy, L"NativeMessagingUserLevelHosts") == 0u &&
          (r.userLevelIgnored || r.registeredAnywhere) && r.onlyUserLevel)
        r.Add(Status::Fail, where + "\\NativeMessagingUserLevelHosts is 0: the browser ignores hosts registered for the user only",
              "ask your administrator, or run qavsetup register --machine from an elevated prompt");
      if (BlockedByPolicy(list(L"\\NativeMessagingBlocklist"), list(L"\\NativeMessagingAllowlist")))
        r.Add(Status::Fail, where + "\\NativeMessagingBlocklist blocks qavchromemsghost and NativeMessagingAllowlist does not allow it",
              "ask your administrator to add qavchromemsghost to NativeMessagingAllowlist");
    }
  }
}

// The installation the host will use, read as the host reads it. Only disk
// files are opened: a folder value naming a pipe or a device must not hold
// the check up.
void CheckInstallation(Report& r) {
  const std::string installKey = "HKLM\\" + WideToUtf8(kUninstallKey) + " (32-bit view) InstallLocation";
  std::optional<std::wstring> folder;
  try {
    folder = ReadInstallFolder();
  } catch (const AppError&) {
    r.Add(Status::Fail, installKey + " is not a string: the host would end with its \"Application Error\" box",
          "reinstall Tarnwick");
    return;
  }
  if (folder->empty()) {
    r.Add(Status::Warn, installKey + " is missing: the host would show its \"not installed\" prompt", "install Tarnwick");
    return;
  }
  const std::wstring main = *folder + kMainProgram, queueAdd = *folder + kQueueAddProgram;
  const bool mainThere = IsDiskFile(main);
  const auto version = mainThere ? FileMajorVersion(main) : std::nullopt;
  if (!mainThere)
    r.Add(Status::Warn, WideToUtf8(main) + " is missing: the host would show its \"not installed\" prompt",
          "install Tarnwick (InstallLocation must end with a backslash)");
  else if (version.value_or(0) < kLowestMainVersion)
    r.Add(Status::Warn, WideToUtf8(main) + " is older than version " + std::to_string(kLowestMainVersion) + ": the host would ask for an upgrade",
          "upgrade Tarnwick");
  else
    r.Add(Status::Pass, WideToUtf8(main) + " is version " + std::to_string(*version));
  if (!IsDiskFile(queueAdd))
    r.Add(Status::Warn, WideToUtf8(queueAdd) + " is missing: links for the queue would not arrive", "reinstall Tarnwick");
  else
    r.Add(Status::Pass, WideToUtf8(queueAdd) + " is there");
}

// What became of the last requests; a lost link is worth a look.
void CheckLoggedRequests(Report& r) {
  for (const RequestTrace& t : LastRequests(kCheckedRequests)) {
    if (t.ending.starts_with("lost"))
      r.Add(Status::Warn, "request " + SummaryLine(t), "qavsetup log shows the requests; the log has each one's steps");
    else
      r.Add(Status::Pass, "request " + SummaryLine(t));
  }
}

Report GatherFindings() {
  Report r;
  for (const BrowserFamily& family : BrowserFamilies()) CheckFamily(family, r);
  if (!r.registeredAnywhere) r.Add(Status::Fail, "the host is registered with no browser", "qavsetup register");
  CheckPolicies(r);
  CheckInstallation(r);
  if (!r.probeHost.empty()) r.Add(Probe(r.probeHost, r.probeId));
  else r.Add(Status::Warn, "live probe skipped: no registered host to start", "qavsetup register");
  CheckLoggedRequests(r);
  return r;
}

constexpr char kBrowserLog[] =
    "To see what the browser itself says, start it with --enable-logging --v=1 and read chrome_debug.log in its "
    "user data folder.";

int Failures(const std::vector<Finding>& findings) {
  return static_cast<int>(
      std::count_if(findings.begin(), findings.end(), [](const Finding& f) { return f.status == Status::Fail; }));
}

// Text the log gave us may hold anything: the document never fails on it.
std::string RenderJson(const std::vector<Finding>& findings) {
  Json doc = {{"checks", Json::array()}, {"failures", Failures(findings)}, {"browser_log", kBrowserLog}};
  for (const Finding& f : findings) doc["checks"].push_back({{"status", StatusName(f.status)}, {"what", f.what}, {"todo", f.todo}});
  return doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string RenderText(const std::vector<Finding>& findings) {
  std::string out;
  for (const Finding& f : findings)
    out += std::string(StatusName(f.status)) + "  " + f.what + (f.todo.empty() ? "" : " -- " + f.todo) + "\n";
  return out + kBrowserLog + "\n";
}

}  // namespace

int Check(const std::vector<std::wstring>& args, std::string& out) {
  const std::optional<Options> o = ReadOptions(args, {{"--json", false}}, "", out);
  if (!o) return 2;
  const Report r = GatherFindings();
  out = o->Has("--json") ? RenderJson(r.findings) : RenderText(r.findings);
  return Failures(r.findings) == 0 ? 0 : 1;
}

}  // namespace qav::setup
