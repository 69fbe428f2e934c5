/*
 * Checks the IDs and names a native-messaging registration uses, parses qavsetup command lines,
 * writes the Chromium and Firefox host manifests and checks manifest bytes read back from disk,
 * turning each problem into a Finding. It also lists the registry locations each browser family
 * reads, in lookup order, and decides whether policy lists block the host. The code makes no
 * system calls: callers read files and the registry and pass the text in. CheckManifest's
 * extensionIds feed OwnExtensionFinding, and BrowserFamilies' lookup lists feed LocationsRead and
 * LocationName.
 */
#include "rules/setup/SetupRules.h"

#include "rules/text/Characters.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace qav::setup {
namespace {

using Json = nlohmann::ordered_json;

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }


}  // namespace

bool IsChromiumExtensionId(std::string_view id) {
  // The size test comes first, so an empty or long view fails before any character is looked at;
  // upper-case letters and q to z fail too.
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) { return c >= 'a' && c <= 'p'; });
}

bool IsFirefoxAddonId(std::string_view id) {
  // The braced form is 38 units: two braces, 32 hex digits and four dashes, as in {8-4-4-4-12}.
  if (id.size() == 38 && id.front() == '{' && id.back() == '}') {
    for (size_t i = 1; i < 37; ++i) {
      // Counting the opening brace as 0, the dashes sit at 9, 14, 19 and 24 and every other inner
      // unit must be a hex digit of either case.
      const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
      if (dash ? id[i] != '-' : !IsHex(id[i])) return false;
    }
    return true;
  }
  const size_t at = id.find('@');
  // Exactly one '@', neither first nor last: "a@b" passes, while "@b", "a@" and "a@b@c" fail.
  if (at == std::string_view::npos || at == 0 || at + 1 >= id.size() || id.find('@', at + 1) != std::string_view::npos)
    return false;
  auto allowed = [](std::string_view part, std::string_view extra) {
    return std::all_of(part.begin(), part.end(), [&](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             extra.find(c) != std::string_view::npos;
    });
  };
  const std::string_view name = id.substr(0, at), domain = id.substr(at + 1);
  // The name part may also hold '.', '_', '+' and '-', the domain only '.' and '-'. Only the
  // domain's ends are checked for dots.
  return allowed(name, "._+-") && allowed(domain, ".-") && domain.front() != '.' && domain.back() != '.';
}

bool IsValidHostName(std::string_view name) {
  // Upper-case letters fail the character test below, so "Host.Name" is rejected even though its
  // dots are placed correctly.
  if (name.empty() || name.front() == '.' || name.back() == '.' || name.find("..") != std::string_view::npos) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_'; });
}

bool Options::Has(std::string_view flag) const { return std::find(flags.begin(), flags.end(), flag) != flags.end(); }

const std::vector<std::string>& Options::All(std::string_view option) const {
  // A function-local static lets a missing option return a reference that stays valid after the
  // call.
  static const std::vector<std::string> kNone;
  const auto it = values.find(option);
  return it == values.end() ? kNone : it->second;
}

// Arguments must match a known name exactly, so "--host=x" is unknown. An option that takes a
// value consumes the next argument even if it looks like a flag.
// {"--json","--host","a","--host","b"} gives flags {"--json"} and values["--host"] = {"a","b"}. On
// the first error, parsing stops and what was read so far stays in the result.
Options ParseOptions(const std::vector<std::string>& args, std::initializer_list<KnownOption> known) {
  Options out;
  for (size_t i = 0; i < args.size(); ++i) {
    const auto option = std::find_if(known.begin(), known.end(), [&](const KnownOption& o) { return o.name == args[i]; });
    if (option == known.end()) {
      out.error = "unknown argument \"" + args[i] + "\"";
      return out;
    }
    if (!option->takesValue) {
      out.flags.push_back(args[i]);
    } else if (i + 1 < args.size()) {
      out.values[args[i]].push_back(args[i + 1]);
      ++i;
    } else {
      out.error = args[i] + " needs a value";
      return out;
    }
  }
  return out;
}

std::optional<unsigned long> AsciiNumber(std::string_view text, size_t mostDigits) {
  // The digit test and the length cap reach stoul only for inputs it can read; with mostDigits 9
  // the largest value is 999,999,999.
  if (text.empty() || text.size() > mostDigits ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stoul(std::string(text));
}

bool IsAbsolutePath(std::wstring_view p) {
  // "C:\x", "C:/x" and "\\server\x" count. "C:x", "\x" and "x" do not. The first unit is not
  // checked to be a letter.
  return (p.size() >= 3 && p[1] == L':' && (p[2] == L'\\' || p[2] == L'/')) || p.starts_with(L"\\\\");
}

std::vector<std::string> WithOwnId(const std::string& own, const std::vector<std::string>& others) {
  // The own ID stays first even if it also appears in others. Later duplicates are dropped in
  // order: own "A", others {"B","A","B"} gives {"A","B"}.
  std::vector<std::string> ids{own};
  for (const std::string& id : others)
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  return ids;
}

std::string ChromiumManifest(const std::string& hostPath, const std::vector<std::string>& extensionIds) {
  Json origins = Json::array();
  // Each origin ends in a slash, the form CheckManifest demands on reading back.
  for (const std::string& id : extensionIds) origins.push_back("chrome-extension://" + id + "/");
  // ordered_json keeps the keys in the order written here. dump(2) indents by two spaces, and a
  // newline ends the file.
  Json m = {{"name", kHostName}, {"description", kDescription}, {"path", hostPath}, {"type", "stdio"},
            {"allowed_origins", origins}};
  return m.dump(2) + "\n";
}

std::string FirefoxManifest(const std::string& hostPath, const std::vector<std::string>& addonIds) {
  // The add-on IDs are written as given; IsFirefoxAddonId is not applied here.
  Json m = {{"name", kHostName}, {"description", kDescription}, {"path", hostPath}, {"type", "stdio"},
            {"allowed_extensions", addonIds}};
  return m.dump(2) + "\n";
}

const char* StatusName(Status s) {
  switch (s) {
    case Status::Pass: return "PASS";
    case Status::Warn: return "WARN";
    // Any status other than Pass and Warn prints as FAIL.
    default: return "FAIL";
  }
}

ManifestContents CheckManifest(std::string_view bytes, bool firefox, const std::string& where) {
  ManifestContents out;
  auto fail = [&](const std::string& what, const std::string& todo) { out.findings.push_back({Status::Fail, what, todo}); };
  const std::string rewrite = "run qavsetup register to write it anew";
  // Each early return leaves one Fail finding, an empty path and no IDs.
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    fail("manifest " + where + " begins with a byte-order mark, which the browser refuses", rewrite);
    return out;
  }
  // A zero in either of the first two bytes catches UTF-16 text without a byte-order mark that
  // begins with an ASCII character.
  if (bytes.size() >= 2 && (bytes[0] == '\0' || bytes[1] == '\0' || bytes.starts_with("\xFF\xFE") ||
                            bytes.starts_with("\xFE\xFF"))) {
    fail("manifest " + where + " is UTF-16; the browser reads UTF-8 only", rewrite);
    return out;
  }
  // With exceptions off, bad JSON yields a discarded value instead of throwing.
  Json m = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (m.is_discarded() || !m.is_object()) {
    fail("manifest " + where + " is not a JSON object", rewrite);
    return out;
  }
  // A missing or non-string key reads as "", so the checks below report it rather than throw.
  auto text = [&](const char* key) { return m.contains(key) && m[key].is_string() ? m[key].get<std::string>() : ""; };
  const std::string name = text("name");
  // The naming rule is applied only when the name equals kHostName, so it tests the constant
  // itself.
  if (name != kHostName) fail("manifest " + where + ": \"name\" is \"" + name + "\", not \"" + kHostName + "\"", rewrite);
  else if (!IsValidHostName(name)) fail("manifest " + where + ": \"name\" breaks the browser's naming rule", rewrite);
  if (text("description").empty()) fail("manifest " + where + ": \"description\" is missing or empty", rewrite);
  if (text("type") != "stdio") fail("manifest " + where + ": \"type\" is not \"stdio\"", rewrite);
  out.path = text("path");
  if (out.path.empty()) fail("manifest " + where + ": \"path\" is missing", rewrite);
  if (firefox) {
    // Entries that are not strings are skipped without a finding, and the IDs are not validated.
    if (!m.contains("allowed_extensions") || !m["allowed_extensions"].is_array() || m["allowed_extensions"].empty())
      fail("manifest " + where + ": \"allowed_extensions\" is missing or empty", rewrite);
    else
      for (const Json& id : m["allowed_extensions"])
        if (id.is_string()) out.extensionIds.push_back(id.get<std::string>());
  } else if (!m.contains("allowed_origins") || !m["allowed_origins"].is_array() || m["allowed_origins"].empty()) {
    fail("manifest " + where + ": \"allowed_origins\" is missing or empty",
         "run qavsetup register");
  } else {
    for (const Json& origin : m["allowed_origins"]) {
      const std::string o = origin.is_string() ? origin.get<std::string>() : "";
      const std::string prefix = "chrome-extension://";
      // A good origin is 19 prefix characters, 32 ID letters and the final slash: 52 in all. Each
      // bad origin adds its own Fail.
      const bool good = o.starts_with(prefix) && o.size() == prefix.size() + 33 && o.back() == '/' &&
                        IsChromiumExtensionId(std::string_view(o).substr(prefix.size(), 32));
      if (!good)
        fail("manifest " + where + ": origin \"" + o + "\" is not chrome-extension://<32 letters a-p>/ (the slash at the end counts)",
             rewrite);
      else
        out.extensionIds.push_back(o.substr(prefix.size(), 32));
    }
  }
  // A Pass is added only when no check above added anything.
  if (out.findings.empty()) out.findings.push_back({Status::Pass, "manifest " + where + " is well formed", ""});
  return out;
}

Finding OwnExtensionFinding(const ManifestContents& m, bool firefox, const std::string& where) {
  const std::string own = firefox ? kOwnFirefoxAddonId : kOwnChromiumExtensionId;
  const std::string kind = firefox ? "add-on" : "extension";
  // A missing own ID is a Warn, not a Fail; the IDs of other extensions in the manifest are left
  // as they are.
  if (std::find(m.extensionIds.begin(), m.extensionIds.end(), own) != m.extensionIds.end())
    return {Status::Pass, "manifest " + where + " allows the Tarnwick bridge " + kind + " (" + own + ")", ""};
  return {Status::Warn, "manifest " + where + " does not allow the Tarnwick bridge " + kind + " (" + own + ")",
          "run qavsetup register to allow it beside the others"};
}

std::wstring HostKey(const wchar_t* vendorPath) {
  // sizeof minus one drops the terminating NUL, and each char widens to one wchar_t.
  return std::wstring(vendorPath) + L"\\NativeMessagingHosts\\" + std::wstring(kHostName, kHostName + sizeof kHostName - 1);
}

std::vector<BrowserFamily> BrowserFamilies() {
  // Per hive, per view, each vendor's key in the browser's order. HKCU\Software
  // is one key in both views: the user's rows are listed once, under the
  // view that is read first.
  auto chromiumOrder = [](std::initializer_list<const wchar_t*> vendors) {
    std::vector<Location> all;
    for (Hive hive : {Hive::CurrentUser, Hive::LocalMachine})
      for (View view : {View::Bits32, View::Bits64}) {
        // HKCU is read only in the 32-bit view. For Edge this gives 9 rows: HKCU 32-bit, HKLM
        // 32-bit and HKLM 64-bit, each with the Edge, Chromium and Chrome keys in that order.
        if (hive == Hive::CurrentUser && view == View::Bits64) continue;
        for (const wchar_t* vendor : vendors) all.push_back({hive, view, HostKey(vendor)});
      }
    return all;
  };
  const Hive cu = Hive::CurrentUser, lm = Hive::LocalMachine;
  return {
      {"Google Chrome (Brave, Vivaldi and Opera read the same key)", false, chromiumOrder({kChromeVendor}),
       L"Software\\Policies\\Google\\Chrome"},
      {"Chromium", false, chromiumOrder({kChromiumVendor, kChromeVendor}), L"Software\\Policies\\Chromium"},
      {"Microsoft Edge", false, chromiumOrder({kEdgeVendor, kChromiumVendor, kChromeVendor}),
       L"Software\\Policies\\Microsoft\\Edge"},
      {"Firefox (Thunderbird, LibreWolf and Waterfox read the same key)", true,
       {{cu, View::Bits64, HostKey(kMozillaVendor)}, {lm, View::Bits32, HostKey(kMozillaVendor)},
        {lm, View::Bits64, HostKey(kMozillaVendor)}},
       L""},
  };
}

std::vector<Location> LocationsRead(const BrowserFamily& family, bool userLevelHosts) {
  std::vector<Location> read;
  // The filter keeps lookup order; with userLevelHosts false, only the HKLM rows remain.
  for (const Location& l : family.lookup)
    if (userLevelHosts || l.hive != Hive::CurrentUser) read.push_back(l);
  return read;
}

std::string LocationName(const Location& l) {
  return std::string(l.hive == Hive::CurrentUser ? "HKCU\\" : "HKLM\\") + AsciiNarrow(l.key) +
         (l.view == View::Bits32 ? " (32-bit view)" : " (64-bit view)");
}

bool BlockedByPolicy(const std::vector<std::wstring>& blocklist, const std::vector<std::wstring>& allowlist) {
  const std::wstring name(kHostName, kHostName + sizeof kHostName - 1);
  // Both "*" and the exact, case-sensitive host name block. Only the exact name in the allow list
  // unblocks, so "*" there does not. A block list of {"*"} with an empty allow list gives true.
  const bool blocked = std::any_of(blocklist.begin(), blocklist.end(), [&](const std::wstring& e) { return e == L"*" || e == name; });
  const bool allowed = std::find(allowlist.begin(), allowlist.end(), name) != allowlist.end();
  return blocked && !allowed;
}

}  // namespace qav::setup
