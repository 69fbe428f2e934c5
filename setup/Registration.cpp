// qavsetup register and unregister: the host's manifests beside it and the
// browsers' keys that point at them; undone whole when a step fails.
#include <windows.h>

#include <optional>

#include "platform/FileVersion.h"
#include "platform/Files.h"
#include "platform/Elevation.h"
#include "bridge/Tarnwick.h"
#include "platform/Text.h"
#include "setup/Setup.h"
#include "setup/SetupSystem.h"

namespace qav::setup {
namespace {

// What this run wrote, so that a later failure can undo it: each key's
// default value goes back exactly as it was (type and bytes), each file too.
class Undo {
 public:
  void KeyWritten(HKEY root, const std::wstring& path, REGSAM view, DefaultValue before) {
    keys_.push_back({root, path, view, std::move(before)});
  }
  void FileReplaced(std::wstring path, std::optional<std::string> before) { files_.push_back({std::move(path), std::move(before)}); }
  void Run() {
    for (auto it = keys_.rbegin(); it != keys_.rend(); ++it) {
      if (!it->before.keyExists) {
        ::RegDeleteKeyExW(it->root, it->path.c_str(), it->view, 0);
        continue;
      }
      const RegKey key(it->root, it->path, KEY_SET_VALUE | it->view);
      if (!it->before.value.present) key.DeleteValue(L"");
      else key.WriteValue(L"", it->before.value.type, it->before.value.bytes);
    }
    for (auto it = files_.rbegin(); it != files_.rend(); ++it) {
      if (it->before) WriteFileBytes(it->path, *it->before);
      else ::DeleteFileW(it->path.c_str());
    }
  }

 private:
  struct Key {
    HKEY root;
    std::wstring path;
    REGSAM view;
    DefaultValue before;
  };
  struct File {
    std::wstring path;
    std::optional<std::string> before;
  };
  std::vector<Key> keys_;
  std::vector<File> files_;
};

// Writes the file beside its final name and renames it into place. A file
// already there that cannot be read is left alone (an undo could not put it
// back): the run fails instead.
bool PutFileInPlace(const std::wstring& path, const std::string& bytes, Undo& undo) {
  const std::wstring temp = path + L".new";
  std::optional<std::string> before;
  if (FileExists(path)) {
    before = ReadFileBytes(path);
    if (!before) return false;
  }
  if (!WriteFileBytes(temp, bytes)) return false;
  if (!::MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    ::DeleteFileW(temp.c_str());
    return false;
  }
  undo.FileReplaced(path, std::move(before));
  return true;
}

LONG SetDefault(HKEY root, const std::wstring& path, REGSAM view, const std::wstring& value, Undo& undo) {
  DefaultValue before = ReadDefault(root, path, view);
  LONG r = ERROR_SUCCESS;
  const RegKey key = RegKey::Create(root, path, KEY_SET_VALUE | KEY_QUERY_VALUE | view, &r);
  if (!key.opened()) return r;
  undo.KeyWritten(root, path, view, std::move(before));
  return key.WriteStringValue(L"", value);
}

struct Scope {
  HKEY root;
  REGSAM view;
  const char* name;
};
// The registry a run writes: the user's, or with --machine the machine's,
// which needs elevation. Without it, nothing: `out` says why.
std::optional<Scope> WritableScope(bool machine, std::string& out) {
  if (!machine) return Scope{HKEY_CURRENT_USER, KEY_WOW64_64KEY, "HKCU"};
  if (IsElevated()) return Scope{HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, "HKLM"};
  out = "qavsetup: --machine writes HKEY_LOCAL_MACHINE, which needs an elevated prompt: run it again from a command "
        "prompt started with \"Run as administrator\". Nothing was written.\n";
  return std::nullopt;
}

struct Registration {
  std::vector<std::string> ids, addonIds;  // the bridge's own first
  std::wstring host;
  bool machine = false;
};

// The command line read and checked; nothing when it is refused (`out`
// says why, and nothing is written).
std::optional<Registration> ReadRegistration(const std::vector<std::wstring>& args, std::string& out) {
  const std::optional<Options> options = ReadOptions(
      args, {{"--extension-id", true}, {"--firefox-extension-id", true}, {"--host", true}, {"--machine", false}},
      ". Nothing was written.", out);
  if (!options) return std::nullopt;
  const Options& o = *options;
  for (const std::string& id : o.All("--extension-id"))
    if (!IsChromiumExtensionId(id)) {
      out = "qavsetup: \"" + id + "\" is no extension ID: an ID is exactly 32 letters a to p (see chrome://extensions "
            "with developer mode on). Nothing was written.\n";
      return std::nullopt;
    }
  for (const std::string& id : o.All("--firefox-extension-id"))
    if (!IsFirefoxAddonId(id)) {
      out = "qavsetup: \"" + id + "\" is no Firefox add-on ID: it is name@domain or a {GUID} (see about:debugging). "
            "Nothing was written.\n";
      return std::nullopt;
    }
  Registration r;
  // The bridge's own extension and add-on always; the IDs given besides.
  r.ids = WithOwnId(kOwnChromiumExtensionId, o.All("--extension-id"));
  r.addonIds = WithOwnId(kOwnFirefoxAddonId, o.All("--firefox-extension-id"));
  r.machine = o.Has("--machine");
  const std::vector<std::string>& hosts = o.All("--host");
  r.host = FullPath(hosts.empty() ? HostBesideSetup() : Utf8ToWide(hosts.back()));
  if (!FileExists(r.host)) {
    out = "qavsetup: the host " + WideToUtf8(r.host) + " does not exist. Nothing was written.\n";
    return std::nullopt;
  }
  // Only a program of the bridge: a manifest beside a system file or a
  // device would be written wherever --host pointed.
  if (!IsDiskFile(r.host) || FileProductName(r.host) != std::wstring(kBridgeProductName)) {
    out = "qavsetup: " + WideToUtf8(r.host) + " is not the bridge's host program (its version resource does not name \"" +
          WideToUtf8(kBridgeProductName) + "\"). Nothing was written.\n";
    return std::nullopt;
  }
  return r;
}

}  // namespace

int Register(const std::vector<std::wstring>& args, std::string& out) {
  const std::optional<Registration> reg = ReadRegistration(args, out);
  if (!reg) return 2;
  const std::optional<Scope> writable = WritableScope(reg->machine, out);
  if (!writable) return 1;
  const Scope scope = *writable;
  const std::wstring folder = FolderOf(reg->host);
  Undo undo;
  std::vector<std::pair<std::wstring, std::wstring>> written;  // key, manifest
  // A manifest in place, then every key that points at it; on a failure,
  // what this run wrote is undone.
  auto put = [&](const wchar_t* name, const std::string& bytes, std::initializer_list<const wchar_t*> vendors) {
    const std::wstring manifest = folder + name;
    if (!PutFileInPlace(manifest, bytes, undo)) {
      out += "qavsetup: cannot write " + WideToUtf8(manifest) + " (error " + std::to_string(::GetLastError()) + ")";
      return false;
    }
    for (const wchar_t* vendor : vendors) {
      if (LONG r = SetDefault(scope.root, HostKey(vendor), scope.view, manifest, undo); r != ERROR_SUCCESS) {
        out += "qavsetup: cannot write " + std::string(scope.name) + "\\" + WideToUtf8(HostKey(vendor)) + " (error " +
               std::to_string(r) + ")";
        return false;
      }
      written.emplace_back(HostKey(vendor), manifest);
    }
    return true;
  };
  const std::string hostPath = WideToUtf8(reg->host);
  if (!put(kChromiumManifest, ChromiumManifest(hostPath, reg->ids), {kChromeVendor, kChromiumVendor, kEdgeVendor}) ||
      !put(kFirefoxManifest, FirefoxManifest(hostPath, reg->addonIds), {kMozillaVendor})) {
    undo.Run();
    out += "; what this run wrote has been undone.\n";
    return 1;
  }
  for (const auto& [key, manifest] : written) out += std::string(scope.name) + "\\" + WideToUtf8(key) + " -> " + WideToUtf8(manifest) + "\n";
  out += "Brave, Vivaldi and Opera read the Google Chrome key; Thunderbird, LibreWolf and Waterfox read the Mozilla key.\n";
  out += "Host: " + hostPath + "\nRun \"qavsetup check\" to see that every browser finds it.\n";
  return 0;
}

namespace {

// The key goes whole, subkeys included; the system's answer otherwise.
LONG RemoveKey(const Scope& scope, const std::wstring& key) {
  LONG r = RegKey(scope.root, key, KEY_ALL_ACCESS | scope.view).DeleteContents();
  if (r == ERROR_SUCCESS) r = ::RegDeleteKeyExW(scope.root, key.c_str(), scope.view, 0);
  return r;
}

}  // namespace

int Unregister(const std::vector<std::wstring>& args, std::string& out) {
  const std::optional<Options> o = ReadOptions(args, {{"--machine", false}}, ". Nothing was removed.", out);
  if (!o) return 2;
  const std::optional<Scope> writable = WritableScope(o->Has("--machine"), out);
  if (!writable) return 1;
  const Scope scope = *writable;
  const std::wstring folder = FolderOf(HostBesideSetup());
  std::vector<std::wstring> manifests = {folder + kChromiumManifest, folder + kFirefoxManifest};
  int removed = 0, failed = 0;
  auto report = [&](bool done, const std::string& what, DWORD error) {
    if (done) {
      out += "removed " + what + "\n";
      ++removed;
    } else {
      out += "qavsetup: cannot remove " + what + " (error " + std::to_string(error) + ")\n";
      ++failed;
    }
  };
  for (const wchar_t* vendor : {kChromeVendor, kChromiumVendor, kEdgeVendor, kMozillaVendor}) {
    const std::wstring key = HostKey(vendor);
    const DefaultValue v = ReadDefault(scope.root, key, scope.view);
    if (!v.keyExists) continue;
    // The manifests this tool writes, wherever the key says they are.
    const std::wstring& path = v.value.text;
    const std::wstring manifest = path.substr(FolderOf(path).size());
    if (manifest == kChromiumManifest || manifest == kFirefoxManifest) manifests.push_back(path);
    const LONG r = RemoveKey(scope, key);
    report(r == ERROR_SUCCESS, std::string(scope.name) + "\\" + WideToUtf8(key), static_cast<DWORD>(r));
  }
  for (const std::wstring& m : manifests) {
    if (!FileExists(m)) continue;
    const bool deleted = ::DeleteFileW(m.c_str());
    report(deleted, WideToUtf8(m), ::GetLastError());
  }
  if (removed == 0 && failed == 0) out += "nothing to remove: the host was not registered here\n";
  return failed == 0 ? 0 : 1;
}

}  // namespace qav::setup
