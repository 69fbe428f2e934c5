#pragma once
// The set-up tool's rules, free of system calls: extension IDs, the host
// manifests, where each browser looks for the host, and what a policy blocks.
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/Contract.h"

namespace qav::setup {

inline constexpr const auto& kOwnChromiumExtensionId = contract::kChromiumExtensionId;
inline constexpr const auto& kOwnFirefoxAddonId = contract::kFirefoxAddonId;
inline constexpr const auto& kHostName = contract::kHostName;
using contract::kChromiumManifest;
using contract::kFirefoxManifest;
using contract::kHostProgram;
inline constexpr const auto& kDescription = contract::kDescription;

// A Chromium extension ID: exactly 32 letters a to p.
bool IsChromiumExtensionId(std::string_view id);
// A Firefox add-on ID: name@domain, or a GUID in braces.
bool IsFirefoxAddonId(std::string_view id);
// Chromium's rule for host names: lower-case letters, digits, "." and "_";
// no dot at either end, no two dots in a row.
bool IsValidHostName(std::string_view name);

// The command line of a qavsetup command: flags and options with a value
// (an option given again adds a value). `error` says what was not
// understood ("--host needs a value", "unknown argument \"x\"") and is
// empty otherwise.
struct KnownOption {
  std::string_view name;
  bool takesValue;
};
struct Options {
  std::map<std::string, std::vector<std::string>, std::less<>> values;  // every value of each option, in order
  std::vector<std::string> flags;
  std::string error;
  bool Has(std::string_view flag) const;
  const std::vector<std::string>& All(std::string_view option) const;
};
Options ParseOptions(const std::vector<std::string>& args, std::initializer_list<KnownOption> known);

// A number written in ASCII digits only (no sign, no other script's digits),
// of at most `mostDigits` digits; nothing otherwise.
std::optional<unsigned long> AsciiNumber(std::string_view text, size_t mostDigits);

// A path that names its drive or server: "C:\..." (or "C:/..."), or "\\...".
bool IsAbsolutePath(std::wstring_view path);

// The IDs a registration allows: the bridge's own extension first, then
// each other one given, every ID once.
std::vector<std::string> WithOwnId(const std::string& own, const std::vector<std::string>& others);

// The manifests, as UTF-8 JSON without a byte-order mark. `hostPath` is UTF-8.
std::string ChromiumManifest(const std::string& hostPath, const std::vector<std::string>& extensionIds);
std::string FirefoxManifest(const std::string& hostPath, const std::vector<std::string>& addonIds);

enum class Status { Pass, Warn, Fail };
const char* StatusName(Status s);

struct Finding {
  Status status;
  std::string what;  // what was checked, with the exact key or path
  std::string todo;  // what to do, for WARN and FAIL
};

// What a manifest file says, and whether it is right for its kind.
struct ManifestContents {
  std::vector<Finding> findings;
  std::string path;                          // "path": the host, as written
  std::vector<std::string> extensionIds;     // from allowed_origins (Chromium) or allowed_extensions (Firefox)
};
ManifestContents CheckManifest(std::string_view bytes, bool firefox, const std::string& where);

// Whether a well-formed manifest lets the bridge's own extension start the host.
Finding OwnExtensionFinding(const ManifestContents& m, bool firefox, const std::string& where);

// Where the browsers look. A registry location: hive, view and key.
enum class Hive { CurrentUser, LocalMachine };
enum class View { Bits32, Bits64 };
struct Location {
  Hive hive;
  View view;
  std::wstring key;  // below the hive, e.g. Software\Google\Chrome\NativeMessagingHosts\qavchromemsghost
};
std::wstring HostKey(const wchar_t* vendorPath);  // vendorPath e.g. L"Software\\Google\\Chrome"

inline constexpr wchar_t kChromeVendor[] = L"Software\\Google\\Chrome";
inline constexpr wchar_t kChromiumVendor[] = L"Software\\Chromium";
inline constexpr wchar_t kEdgeVendor[] = L"Software\\Microsoft\\Edge";
inline constexpr wchar_t kMozillaVendor[] = L"Software\\Mozilla";

struct BrowserFamily {
  std::string name;       // "Google Chrome (also Brave, Vivaldi, Opera)"
  bool firefox;
  std::vector<Location> lookup;  // in the order the browser reads them; the first found wins
  std::wstring policyKey;        // where its policies are (below either hive); empty for Firefox
};
// Chromium's launcher reads, for each hive (HKCU, then HKLM), the 32-bit view
// and then the 64-bit one, and in each view the browser's own key before
// the keys of the browsers it derives from (Edge: Edge, Chromium, Chrome;
// Chromium: Chromium, Chrome; a Chrome-branded browser only Chrome's).
// HKCU\Software is one key in both views: its rows are listed once.
std::vector<BrowserFamily> BrowserFamilies();
// Where the browser reads when its policy allows hosts registered for the
// user (NativeMessagingUserLevelHosts), or forbids them: then HKCU is not read.
std::vector<Location> LocationsRead(const BrowserFamily& family, bool userLevelHosts);

std::string LocationName(const Location& l);  // e.g. HKCU\Software\...\qavchromemsghost (32-bit view)

// Policies: a browser's policy keys, and whether a block list blocks the host
// that the allow list does not let through.
inline constexpr wchar_t kPolicyVendors[][40] = {L"Software\\Policies\\Google\\Chrome",
                                                 L"Software\\Policies\\Chromium",
                                                 L"Software\\Policies\\Microsoft\\Edge",
                                                 L"Software\\Policies\\BraveSoftware\\Brave"};
bool BlockedByPolicy(const std::vector<std::wstring>& blocklist, const std::vector<std::wstring>& allowlist);

}  // namespace qav::setup
