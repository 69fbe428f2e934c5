/*
 * Implements the four qavsetup commands on the registry and the file system. Register checks its
 * arguments and picks HKCU or, when elevated, HKLM. It writes the Chromium and Firefox manifests
 * beside the host and points each vendor key at them, recording every change in an Undo so that a
 * failure rolls the run back. Unregister deletes those keys and the manifests they or the setup
 * folder name. Log and Check both read the two log files through LastRequests. Check walks each
 * browser family's lookup places, the policy keys and the installation, probes one registered host
 * live, and prints its findings as text or JSON.
 */
#include "setup/Setup.h"

#include <windows.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

#include "host/Dispatch.h"
#include "host/Installation.h"
#include "host/RequestRules.h"
#include "platform/AppError.h"
#include "platform/FileVersion.h"
#include "platform/Files.h"
#include "platform/Handle.h"
#include "platform/LogRules.h"
#include "platform/Registry.h"
#include "platform/RequestLog.h"
#include "platform/Text.h"
#include "setup/SetupRules.h"

namespace qav::setup {
namespace {

using Json = nlohmann::ordered_json;

// Both are milliseconds: the probe polls the host's output every 10 ms and gives up after 5 s.
constexpr DWORD kProbeLimitMs = 5000;
constexpr DWORD kProbePollMs = 10;
// The literal holds zero bytes, so the expected reply is built from kReplySize rather than from
// its terminator.
constexpr char kReply[] = "\x0E\x00\x00\x00{\"text\": \"OK\"}";
constexpr size_t kReplySize = 18;

std::string U8(const std::wstring& w) { return WideToUtf8(w); }

// Anything not CurrentUser maps to HKLM, and anything not Bits32 maps to the 64-bit view.
HKEY Root(Hive h) { return h == Hive::CurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE; }
REGSAM ViewFlag(View v) { return v == View::Bits32 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY; }

// A key's default value as stored.
struct DefaultValue {
  // keyExists and present tell apart a missing key, a key without a default value, and a default
  // value of any type.
  bool keyExists = false;
  bool present = false;
  DWORD type = REG_NONE;
  std::wstring text;  // for string types, up to the first zero
};

DefaultValue ReadDefault(HKEY root, const std::wstring& path, REGSAM view) {
  DefaultValue v;
  const RegKey key(root, path, KEY_QUERY_VALUE | view);
  if (!key.opened()) return v;
  v.keyExists = true;
  DWORD size = 0;
  // This first call only asks for the size in bytes; if it fails, present stays false.
  if (::RegQueryValueExW(key.get(), nullptr, nullptr, &v.type, nullptr, &size) != ERROR_SUCCESS) return v;
  v.present = true;
  // One extra wchar_t past the stored bytes stays zero, so c_str() ends the text even when the
  // stored string has no terminator. Example: 10 bytes give 5 + 1 characters.
  std::wstring buffer(size / sizeof(wchar_t) + 1, L'\0');
  ::RegQueryValueExW(key.get(), nullptr, nullptr, &v.type, reinterpret_cast<BYTE*>(buffer.data()), &size);
  // Only string types fill text, so a REG_DWORD default leaves it empty.
  if (v.type == REG_SZ || v.type == REG_EXPAND_SZ) v.text = buffer.c_str();
  return v;
}
DefaultValue ReadDefault(const Location& l) { return ReadDefault(Root(l.hive), l.key, ViewFlag(l.view)); }

// The values of a policy list key ("1" = "...", "2" = "...").
std::vector<std::wstring> ReadPolicyList(HKEY root, const std::wstring& path) {
  std::vector<std::wstring> items;
  // Policy lists are read in the 64-bit view only.
  const RegKey key(root, path, KEY_READ | KEY_WOW64_64KEY);
  if (!key.opened()) return items;
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    DWORD nameSize = 256, type = 0, size = 0;
    // Enumeration runs by index until the call fails. This first call only learns the data size.
    if (::RegEnumValueW(key.get(), i, name, &nameSize, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) break;
    // Values of other types in the list are skipped.
    if (type != REG_SZ) continue;
    std::wstring buffer(size / sizeof(wchar_t) + 1, L'\0');
    // nameSize is both input and output, so it is reset before the second call reads the same
    // index.
    nameSize = 256;
    ::RegEnumValueW(key.get(), i, name, &nameSize, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size);
    items.push_back(buffer.c_str());
  }
  return items;
}

std::optional<DWORD> ReadDword(HKEY root, const std::wstring& path, const wchar_t* name) {
  DWORD value = 0, size = sizeof value, type = 0;
  // RRF_RT_REG_DWORD makes the call fail for a value of another type, so only a real DWORD yields
  // a number.
  if (::RegGetValueW(root, path.c_str(), name, RRF_RT_REG_DWORD | RRF_SUBKEY_WOW6464KEY, &type, &value, &size) !=
      ERROR_SUCCESS)
    return std::nullopt;
  return value;
}

// Returns true only when the token can be read and reports elevation; any failure counts as not
// elevated.
bool IsElevated() {
  UniqueHandle token;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.put())) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  return ::GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size) &&
         elevation.TokenIsElevated;
}

std::wstring FullPath(const std::wstring& path) {
  // The first call returns the size including the terminator, the second the length without it, so
  // resize drops the trailing zero. Example: a 20-character path gives 21, then 20.
  DWORD n = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  std::wstring out(n, L'\0');
  n = ::GetFullPathNameW(path.c_str(), n, out.data(), nullptr);
  out.resize(n);
  return out;
}

bool IsAbsolutePath(const std::wstring& p) {
  return (p.size() >= 3 && p[1] == L':' && (p[2] == L'\\' || p[2] == L'/')) || p.starts_with(L"\\\\");
}

// The host program is expected in the same folder as the running qavsetup.
std::wstring HostBesideSetup() { return FolderOf(ProgramPath()) + kHostProgram; }

// ---- register / unregister ------------------------------------------------

// What this run wrote, so that a later failure can undo it.
class Undo {
 public:
  void KeyWritten(HKEY root, const std::wstring& path, REGSAM view, DefaultValue before) {
    keys_.push_back({root, path, view, std::move(before)});
  }
  void FileReplaced(std::wstring path, std::optional<std::string> before) { files_.push_back({std::move(path), std::move(before)}); }
  void Run() {
    // Keys are restored newest first, so a key written twice in one run ends at the state recorded
    // before its first write.
    for (auto it = keys_.rbegin(); it != keys_.rend(); ++it) {
      // A key this run created is deleted again; one that existed gets its old default value back,
      // or loses the value if it had none.
      if (!it->before.keyExists) {
        ::RegDeleteKeyExW(it->root, it->path.c_str(), it->view, 0);
        continue;
      }
      const RegKey key(it->root, it->path, KEY_SET_VALUE | it->view);
      // A key that can no longer be opened is skipped, and the rest are still restored.
      if (!key.opened()) continue;
      if (!it->before.present) ::RegDeleteValueW(key.get(), nullptr);
      else
        ::RegSetValueExW(key.get(), nullptr, 0, it->before.type, reinterpret_cast<const BYTE*>(it->before.text.c_str()),
                         static_cast<DWORD>((it->before.text.size() + 1) * sizeof(wchar_t)));
    }
    // Files are restored after keys, again newest first: a replaced file gets its old bytes, and a
    // new one is deleted.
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
  // Entries are appended in the order the changes were made; Run walks them backwards.
  std::vector<Key> keys_;
  std::vector<File> files_;
};

// Writes the file beside its final name and renames it into place.
bool PutFileInPlace(const std::wstring& path, const std::string& bytes, Undo& undo) {
  // The new content goes to path.new first, so the manifest is replaced by one rename rather than
  // rewritten in place.
  const std::wstring temp = path + L".new";
  // The old bytes are read before anything changes; they are what the undo writes back.
  std::optional<std::string> before = FileExists(path) ? ReadFileBytes(path) : std::nullopt;
  if (!WriteFileBytes(temp, bytes)) return false;
  // If the rename fails, the temporary file is removed and nothing is recorded, because the target
  // was not touched.
  if (!::MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    ::DeleteFileW(temp.c_str());
    return false;
  }
  undo.FileReplaced(path, std::move(before));
  return true;
}

LONG SetDefault(HKEY root, const std::wstring& path, REGSAM view, const std::wstring& value, Undo& undo) {
  // The old state is read before the key is created, so the undo can tell a key this call created
  // from one that already existed.
  DefaultValue before = ReadDefault(root, path, view);
  UniqueRegKey key;
  LONG r = ::RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE | KEY_QUERY_VALUE | view, nullptr,
                             key.put(), nullptr);
  if (r != ERROR_SUCCESS) {
    key.release();
    return r;
  }
  // The undo is recorded as soon as the key exists, even if the value write below fails.
  undo.KeyWritten(root, path, view, std::move(before));
  // The size is in bytes and counts the terminating zero: a 30-character path is written as 62
  // bytes.
  return ::RegSetValueExW(key.get(), nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

// Holds the hive a run writes, its view flag and the short hive name used in messages.
struct Scope {
  HKEY root;
  REGSAM view;
  const char* name;
};
// The registry a run writes: the user's, or with --machine the machine's,
// which needs elevation. Without it, nothing: `out` says why.
std::optional<Scope> WritableScope(bool machine, std::string& out) {
  // Both scopes write the 64-bit view.
  if (!machine) return Scope{HKEY_CURRENT_USER, KEY_WOW64_64KEY, "HKCU"};
  if (IsElevated()) return Scope{HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, "HKLM"};
  out = "qavsetup: --machine writes HKEY_LOCAL_MACHINE, which needs an elevated prompt: run it again from a command "
        "prompt started with \"Run as administrator\". Nothing was written.\n";
  return std::nullopt;
}

}  // namespace

int Register(const std::vector<std::wstring>& args, std::string& out) {
  std::vector<std::string> ids, addonIds;
  std::wstring host = HostBesideSetup();
  bool machine = false;
  // Arguments are read in order. Each value flag consumes the next argument; --host may repeat,
  // with the last one winning, while each ID flag adds to its list.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::wstring& a = args[i];
    const bool hasValue = i + 1 < args.size();
    // A value flag given as the last argument is refused here, so args[++i] below stays in range.
    if ((a == L"--extension-id" || a == L"--firefox-extension-id" || a == L"--host") && !hasValue) {
      out = "qavsetup: " + U8(a) + " needs a value. Nothing was written.\n";
      return 2;
    }
    if (a == L"--extension-id") ids.push_back(U8(args[++i]));
    else if (a == L"--firefox-extension-id") addonIds.push_back(U8(args[++i]));
    else if (a == L"--host") host = args[++i];
    else if (a == L"--machine") machine = true;
    else {
      out = "qavsetup: unknown argument \"" + U8(a) + "\". Nothing was written.\n";
      return 2;
    }
  }
  // Only the IDs given are validated, before the bridge's own are added.
  for (const std::string& id : ids)
    if (!IsChromiumExtensionId(id)) {
      out = "qavsetup: \"" + id + "\" is no extension ID: an ID is exactly 32 letters a to p (see chrome://extensions "
            "with developer mode on). Nothing was written.\n";
      return 2;
    }
  for (const std::string& id : addonIds)
    if (!IsFirefoxAddonId(id)) {
      out = "qavsetup: \"" + id + "\" is no Firefox add-on ID: it is name@domain or a {GUID} (see about:debugging). "
            "Nothing was written.\n";
      return 2;
    }
  // The bridge's own extension and add-on always; the IDs given besides.
  ids = WithOwnId(kOwnChromiumExtensionId, ids);
  addonIds = WithOwnId(kOwnFirefoxAddonId, addonIds);
  // A relative --host is resolved against the current folder, and the manifests get the full path.
  host = FullPath(host);
  if (!FileExists(host)) {
    out = "qavsetup: the host " + U8(host) + " does not exist. Nothing was written.\n";
    return 2;
  }
  // The scope is chosen only after every argument has passed, so an argument error exits with 2
  // and a missing elevation with 1.
  const std::optional<Scope> writable = WritableScope(machine, out);
  if (!writable) return 1;
  const Scope scope = *writable;
  const std::wstring folder = FolderOf(host);
  Undo undo;
  std::vector<std::pair<std::wstring, std::wstring>> written;  // key, manifest
  // A manifest in place, then every key that points at it; on a failure,
  // what this run wrote is undone.
  auto put = [&](const wchar_t* name, const std::string& bytes, std::initializer_list<const wchar_t*> vendors) {
    const std::wstring manifest = folder + name;
    // The failure text ends without a newline; the caller appends the undo note to the same line.
    if (!PutFileInPlace(manifest, bytes, undo)) {
      out += "qavsetup: cannot write " + U8(manifest) + " (error " + std::to_string(::GetLastError()) + ")";
      return false;
    }
    for (const wchar_t* vendor : vendors) {
      // Each vendor key's default value becomes the manifest path, and the first key that fails
      // stops the lambda.
      if (LONG r = SetDefault(scope.root, HostKey(vendor), scope.view, manifest, undo); r != ERROR_SUCCESS) {
        out += "qavsetup: cannot write " + std::string(scope.name) + "\\" + U8(HostKey(vendor)) + " (error " +
               std::to_string(r) + ")";
        return false;
      }
      written.emplace_back(HostKey(vendor), manifest);
    }
    return true;
  };
  // || short-circuits: when the Chromium manifest or one of its three keys fails, the Firefox
  // manifest is never written, and only what was done so far is undone.
  if (!put(kChromiumManifest, ChromiumManifest(U8(host), ids), {kChromeVendor, kChromiumVendor, kEdgeVendor}) ||
      !put(kFirefoxManifest, FirefoxManifest(U8(host), addonIds), {kMozillaVendor})) {
    undo.Run();
    out += "; what this run wrote has been undone.\n";
    return 1;
  }
  // A successful run prints four lines here, one per vendor key, each as hive\key -> manifest.
  for (const auto& [key, manifest] : written) out += std::string(scope.name) + "\\" + U8(key) + " -> " + U8(manifest) + "\n";
  out += "Brave, Vivaldi and Opera read the Google Chrome key; Thunderbird, LibreWolf and Waterfox read the Mozilla key.\n";
  out += "Host: " + U8(host) + "\nRun \"qavsetup check\" to see that every browser finds it.\n";
  return 0;
}

int Unregister(const std::vector<std::wstring>& args, std::string& out) {
  bool machine = false;
  // Only --machine is accepted; anything else stops the command before the registry is touched.
  for (const std::wstring& a : args) {
    if (a == L"--machine") machine = true;
    else {
      out = "qavsetup: unknown argument \"" + U8(a) + "\". Nothing was removed.\n";
      return 2;
    }
  }
  const std::optional<Scope> writable = WritableScope(machine, out);
  if (!writable) return 1;
  const Scope scope = *writable;
  // The manifests beside this qavsetup's host are always candidates for deletion, even when no key
  // names them.
  const std::wstring folder = FolderOf(HostBesideSetup());
  std::vector<std::wstring> manifests = {folder + kChromiumManifest, folder + kFirefoxManifest};
  int removed = 0;
  for (const wchar_t* vendor : {kChromeVendor, kChromiumVendor, kEdgeVendor, kMozillaVendor}) {
    const std::wstring key = HostKey(vendor);
    const DefaultValue v = ReadDefault(scope.root, key, scope.view);
    if (!v.keyExists) continue;
    // The manifests this tool writes, wherever the key says they are.
    const std::wstring manifest = v.text.substr(FolderOf(v.text).size());
    if (manifest == kChromiumManifest || manifest == kFirefoxManifest) manifests.push_back(v.text);
    // Only keys actually deleted are reported and counted.
    if (::RegDeleteKeyExW(scope.root, key.c_str(), scope.view, 0) == ERROR_SUCCESS) {
      out += "removed " + std::string(scope.name) + "\\" + U8(key) + "\n";
      ++removed;
    }
  }
  // A path listed twice, once from the folder and once from a key, is deleted once: the second
  // pass finds it gone.
  for (const std::wstring& m : manifests)
    if (FileExists(m) && ::DeleteFileW(m.c_str())) {
      out += "removed " + U8(m) + "\n";
      ++removed;
    }
  // removed counts keys and files together, so this line appears only when neither was removed.
  if (removed == 0) out += "nothing to remove: the host was not registered here\n";
  return 0;
}

// ---- log ----------------------------------------------------------------------

namespace {

constexpr size_t kDefaultLastRequests = 10;
// Check looks at only the last five requests.
constexpr size_t kCheckedRequests = 5;

// The requests of both log files, the older file first.
std::vector<RequestTrace> LoggedRequests() {
  const std::wstring folder = LogFolder();
  if (folder.empty()) return {};
  // The older file's bytes come first, so the traces run oldest first; a missing file counts as
  // empty.
  return ReadTraces(ReadFileBytes(folder + kOldLogFileName).value_or("") + ReadFileBytes(folder + kLogFileName).value_or(""));
}

std::vector<RequestTrace> LastRequests(size_t n) {
  std::vector<RequestTrace> all = LoggedRequests();
  // Keeps only the newest n. Example: 25 traces and n = 10 erase the first 15; n = 0 leaves none.
  if (all.size() > n) all.erase(all.begin(), all.end() - static_cast<std::ptrdiff_t>(n));
  return all;
}

}  // namespace

int Log(const std::vector<std::wstring>& args, std::string& out) {
  size_t last = kDefaultLastRequests;
  for (size_t i = 0; i < args.size(); ++i) {
    // --last is accepted only with a following value; any other argument, and --last given as the
    // last argument, is reported as unknown.
    if (args[i] == L"--last" && i + 1 < args.size()) {
      const std::wstring& n = args[++i];
      // At most six digits keeps the number at or below 999999. --last 0 is allowed and lists
      // nothing.
      if (n.empty() || n.size() > 6 || !std::all_of(n.begin(), n.end(), iswdigit)) {
        out = "qavsetup: --last takes a number, not \"" + U8(n) + "\"\n";
        return 2;
      }
      last = std::stoul(n);
    } else {
      out = "qavsetup: unknown argument \"" + U8(args[i]) + "\"\n";
      return 2;
    }
  }
  out = "log: " + U8(LogFolder() + kLogFileName) + "\n";
  const std::vector<RequestTrace> requests = LastRequests(last);
  if (requests.empty()) out += "no requests logged\n";
  for (const RequestTrace& t : requests) out += SummaryLine(t) + "\n";
  return 0;
}

// ---- check ------------------------------------------------------------------

namespace {

// Starts the host as a Chromium browser does and sends it one frame. The
// duplicate guard of the probe's own request is held here, so the host
// answers at once and starts nothing.
Finding Probe(const std::wstring& host, const std::string& extensionId) {
  const std::string what = "live probe of " + U8(host);
  // The process ID and tick count tie the text, and so its digest, to this process and moment.
  const std::string text = "qavsetup probe " + std::to_string(::GetCurrentProcessId()) + " " + std::to_string(::GetTickCount64());
  // Created already owned (TRUE) and named from kMutexPrefix plus the digest of the same text sent
  // below; guard holds it until Probe returns.
  UniqueHandle guard(::CreateMutexW(nullptr, TRUE, (std::wstring(kMutexPrefix) + RequestDigest(text)).c_str()));
  // Both pipes are created inheritable, then the parent's own ends are made non-inheritable. This
  // way the child holds neither the write end of its input nor the read end of its output.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  UniqueHandle inRead, inWrite, outRead, outWrite;
  if (!::CreatePipe(inRead.put(), inWrite.put(), &inherit, 0) || !::CreatePipe(outRead.put(), outWrite.put(), &inherit, 0))
    return {Status::Fail, what + ": cannot make its pipes", "try again"};
  ::SetHandleInformation(inWrite.get(), HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(outRead.get(), HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = inRead.get();
  si.hStdOutput = outWrite.get();
  // The host's error output goes to qavsetup's own, so only its stdout is judged.
  si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  // This is the command line a Chromium browser uses: the caller's origin and a parent window of
  // 0.
  std::wstring commandLine = L"\"" + host + L"\" chrome-extension://" + Utf8ToWide(extensionId) + L"/ --parent-window=0";
  const std::wstring folder = FolderOf(host);
  PROCESS_INFORMATION pi{};
  // Handles are inherited (TRUE), and the host runs without a console window in its own folder.
  if (!::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                        folder.empty() ? nullptr : folder.c_str(), &si, &pi))
    return {Status::Fail, what + ": it cannot be started (error " + std::to_string(::GetLastError()) + ")",
            "reinstall the bridge, or register the host that is there with qavsetup register --host"};
  ProcessInformation child;
  child.Own(pi);
  // The parent closes the child's ends, so once the host closes its stdout no writer is left.
  // PeekNamedPipe then fails, which the loop takes as the end.
  inRead.reset();
  outWrite.reset();
  const std::string message = "{\"text\":\"" + text + "\"}";
  const uint32_t n = static_cast<uint32_t>(message.size());
  // Four length bytes, least significant first, precede the message. Example: a 45-byte message is
  // preceded by 2D 00 00 00.
  const std::string frame = std::string{char(n & 0xFF), char(n >> 8 & 0xFF), char(n >> 16 & 0xFF), char(n >> 24)} + message;
  DWORD wrote = 0;
  ::WriteFile(inWrite.get(), frame.data(), static_cast<DWORD>(frame.size()), &wrote, nullptr);
  inWrite.reset();  // the browser keeps it open; the host reads only one frame
  std::string reply;
  bool ended = false;
  const ULONGLONG start = ::GetTickCount64();
  // The loop polls instead of blocking in ReadFile, so the 5-second limit holds even while the
  // host writes nothing; only bytes already available are read.
  while (::GetTickCount64() - start < kProbeLimitMs) {
    DWORD available = 0;
    if (!::PeekNamedPipe(outRead.get(), nullptr, 0, nullptr, &available, nullptr)) {
      ended = true;  // the host closed its output
      break;
    }
    if (available == 0) {
      ::Sleep(kProbePollMs);
      continue;
    }
    std::string chunk(available, '\0');
    DWORD got = 0;
    if (!::ReadFile(outRead.get(), chunk.data(), available, &got, nullptr)) {
      ended = true;
      break;
    }
    reply.append(chunk.data(), got);
  }
  // A host still running at the limit is ended with exit code 1, and its partial output is still
  // shown.
  if (!ended) ::TerminateProcess(child.process.get(), 1);
  auto shown = [&] {
    std::string s;
    // Non-printable bytes appear as upper-case \xHH, so a length prefix shows up as escapes.
    for (unsigned char c : reply) s += c >= 32 && c < 127 ? std::string(1, static_cast<char>(c)) : "\\x" + std::string{"0123456789ABCDEF"[c >> 4], "0123456789ABCDEF"[c & 15]};
    return s.empty() ? std::string("nothing") : "\"" + s + "\"";
  };
  const std::string expected(kReply, kReplySize);
  // Pass needs both the exact 18 bytes and the host's end; extra bytes or a host still running
  // fail.
  if (reply == expected && ended) return {Status::Pass, what + ": replied {\"text\": \"OK\"} and ended", ""};
  if (!ended)
    return {Status::Fail, what + ": no complete answer within 5 s; it sent " + shown(),
            "the browser would report \"Native host has exited\" or wait: reinstall the bridge"};
  return {Status::Fail, what + ": answered " + shown() + " instead of the 18-byte reply",
          "the program registered is not a working message host: reinstall the bridge"};
}

// Findings are kept in the order added, which is the order printed.
struct Report {
  std::vector<Finding> findings;
  void Add(Status s, std::string what, std::string todo = {}) { findings.push_back({s, std::move(what), std::move(todo)}); }
  void Add(Finding f) { findings.push_back(std::move(f)); }
};

// The program a manifest names is there and is the host that came with qavsetup.
void CheckHostProgram(const std::string& manifestPath, const std::wstring& manifestFile, Report& r, std::wstring& host) {
  std::wstring path = Utf8ToWide(manifestPath);
  // A relative path in the manifest counts from the manifest's own folder.
  if (!IsAbsolutePath(path)) path = FolderOf(manifestFile) + path;  // relative to the manifest's folder
  host = path;
  if (!FileExists(path)) {
    r.Add(Status::Fail, "the host program " + U8(path) + " named by " + U8(manifestFile) + " does not exist",
          "run qavsetup register (it names the host beside qavsetup)");
    // An empty host tells Check not to probe this family.
    host.clear();
    return;
  }
  const std::wstring ours = HostBesideSetup();
  // Sizes come from reading whole files; an unreadable file counts as size 0.
  auto size = [](const std::wstring& p) { return ReadFileBytes(p).value_or("").size(); };
  // Warns only when the paths differ and the size or major version differs as well. The same
  // program at another path passes, and so does any host when none sits beside qavsetup.
  if (FileExists(ours) && FullPath(ours) != FullPath(path) &&
      (size(ours) != size(path) || FileMajorVersion(ours) != FileMajorVersion(path)))
    r.Add(Status::Warn, "the host program " + U8(path) + " is not the same program as " + U8(ours),
          "run qavsetup register to use the host that came with this qavsetup");
  else
    r.Add(Status::Pass, "the host program " + U8(path) + " exists");
}

}  // namespace

int Check(const std::vector<std::wstring>& args, std::string& out) {
  bool json = false;
  // --json is the only option.
  for (const std::wstring& a : args) {
    if (a == L"--json") json = true;
    else {
      out = "qavsetup: unknown argument \"" + U8(a) + "\"\n";
      return 2;
    }
  }
  Report r;
  // onlyUserLevel stays true unless some Chromium family's winning entry is in HKLM; it decides
  // whether the user-level policy below matters.
  bool registeredAnywhere = false, onlyUserLevel = true;
  std::wstring probeHost;
  std::string probeId;
  for (const BrowserFamily& family : BrowserFamilies()) {
    std::vector<std::pair<const Location*, DefaultValue>> entries;
    // Places are read in family.lookup order, so the first one found wins and the later ones are
    // reported as hidden.
    for (const Location& l : family.lookup) {
      // HKCU\Software is one key in both views: an entry there is met once.
      const bool seen = l.hive == Hive::CurrentUser &&
                        std::any_of(entries.begin(), entries.end(), [&](const auto& e) {
                          return e.first->hive == Hive::CurrentUser && e.first->key == l.key;
                        });
      if (seen) continue;
      DefaultValue v = ReadDefault(l);
      // A key without a default value does not count as a registration.
      if (v.keyExists && v.present) entries.emplace_back(&l, std::move(v));
    }
    if (entries.empty()) {
      // Example: a lookup of six places names the first one and adds "5 more places".
      r.Add(Status::Warn, family.name + ": no registration found (looked in " + LocationName(family.lookup.front()) + " and " +
                              std::to_string(family.lookup.size() - 1) + " more places)",
            "qavsetup register");
      continue;
    }
    registeredAnywhere = true;
    const auto& [winner, value] = entries.front();
    if (winner->hive == Hive::LocalMachine && !family.firefox) onlyUserLevel = false;
    r.Add(Status::Pass, family.name + ": " + LocationName(*winner) + " wins -> " + U8(value.text));
    for (size_t i = 1; i < entries.size(); ++i) {
      const std::string hidden = family.name + ": " + LocationName(*entries[i].first) + " -> " +
                                 U8(entries[i].second.text) + " is hidden by " + LocationName(*winner);
      // A hidden entry naming the same manifest passes; one naming another manifest is a warning.
      if (entries[i].second.text == value.text) r.Add(Status::Pass, hidden + " (the same manifest)");
      else r.Add(Status::Warn, hidden, "remove the entry you do not want");
    }
    // Type, absolute path and a readable manifest are checked in turn, and the first failure ends
    // this family's checks.
    if (value.type != REG_SZ) {
      r.Add(Status::Fail, LocationName(*winner) + ": the default value is not REG_SZ", "run qavsetup register");
      continue;
    }
    if (!IsAbsolutePath(value.text)) {
      r.Add(Status::Fail, LocationName(*winner) + ": \"" + U8(value.text) + "\" is not an absolute path", "run qavsetup register");
      continue;
    }
    const std::optional<std::string> bytes = ReadFileBytes(value.text);
    if (!bytes) {
      r.Add(Status::Fail, "manifest " + U8(value.text) + " named by " + LocationName(*winner) + " is missing",
            "run qavsetup register to write it anew");
      continue;
    }
    ManifestContents m = CheckManifest(*bytes, family.firefox, U8(value.text));
    // A Fail among the manifest's findings, or a manifest without a path, stops the family before
    // the host program and probe checks.
    const bool manifestOk = std::none_of(m.findings.begin(), m.findings.end(), [](const Finding& f) { return f.status == Status::Fail; });
    for (Finding& f : m.findings) r.Add(std::move(f));
    if (!manifestOk || m.path.empty()) continue;
    r.Add(OwnExtensionFinding(m, family.firefox, U8(value.text)));
    std::wstring host;
    CheckHostProgram(m.path, value.text, r, host);
    // The probe uses the first Chromium family that has an existing host and at least one allowed
    // extension, with that manifest's first ID.
    if (!host.empty() && probeHost.empty() && !family.firefox && !m.extensionIds.empty()) {
      probeHost = host;
      probeId = m.extensionIds.front();
    }
  }
  if (!registeredAnywhere)
    r.Add(Status::Fail, "the host is registered with no browser", "qavsetup register");

  // Policies that hide or block the host.
  for (const wchar_t* policy : kPolicyVendors) {
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
      const std::string where = std::string(root == HKEY_LOCAL_MACHINE ? "HKLM\\" : "HKCU\\") + U8(policy);
      // The optional equals 0 only when the DWORD exists and is 0, so a missing value raises
      // nothing. The finding also needs a registration that is all per-user.
      if (ReadDword(root, policy, L"NativeMessagingUserLevelHosts") == 0u && registeredAnywhere && onlyUserLevel)
        r.Add(Status::Fail, where + "\\NativeMessagingUserLevelHosts is 0: the browser ignores hosts registered for the user only",
              "ask your administrator, or run qavsetup register --machine from an elevated prompt");
      // For each root, the blocklist and allowlist are judged together by BlockedByPolicy.
      if (BlockedByPolicy(ReadPolicyList(root, std::wstring(policy) + L"\\NativeMessagingBlocklist"),
                          ReadPolicyList(root, std::wstring(policy) + L"\\NativeMessagingAllowlist")))
        r.Add(Status::Fail, where + "\\NativeMessagingBlocklist blocks qavchromemsghost and NativeMessagingAllowlist does not allow it",
              "ask your administrator to add qavchromemsghost to NativeMessagingAllowlist");
    }
  }

  // The installation the host will use.
  // Read as the host reads it.
  const std::string installKey = "HKLM\\" + U8(kUninstallKey) + " (32-bit view) InstallLocation";
  std::wstring folder;
  bool readable = true;
  // A value that is not a string throws AppError; an empty result is reported as a missing value.
  try {
    folder = ReadInstallFolder();
  } catch (const AppError&) {
    readable = false;
  }
  if (!readable) {
    r.Add(Status::Fail, installKey + " is not a string: the host would end with its \"Application Error\" box",
          "reinstall Tarnwick");
  } else if (folder.empty()) {
    r.Add(Status::Warn, installKey + " is missing: the host would show its \"not installed\" prompt", "install Tarnwick");
  } else {
    // An unreadable version counts as 0 and so gets the upgrade warning.
    const auto version = FileMajorVersion(folder + kMainProgram);
    if (!FileExists(folder + kMainProgram))
      r.Add(Status::Warn, U8(folder + kMainProgram) + " is missing: the host would show its \"not installed\" prompt",
            "install Tarnwick (InstallLocation must end with a backslash)");
    else if (version.value_or(0) < kLowestMainVersion)
      r.Add(Status::Warn, U8(folder + kMainProgram) + " is older than version 3: the host would ask for an upgrade", "upgrade Tarnwick");
    else
      r.Add(Status::Pass, U8(folder + kMainProgram) + " is version " + std::to_string(*version));
    // The queue program is checked on its own, whatever the result for the main program.
    if (!FileExists(folder + kQueueAddProgram))
      r.Add(Status::Warn, U8(folder + kQueueAddProgram) + " is missing: links for the queue would not arrive", "reinstall Tarnwick");
    else
      r.Add(Status::Pass, U8(folder + kQueueAddProgram) + " is there");
  }

  // The probe runs at most once, for the host chosen above.
  if (!probeHost.empty()) r.Add(Probe(probeHost, probeId));
  else r.Add(Status::Warn, "live probe skipped: no registered host to start", "qavsetup register");

  // What became of the last requests; a lost link is worth a look.
  for (const RequestTrace& t : LastRequests(kCheckedRequests)) {
    // Only endings starting with "lost" warn; every other ending passes.
    if (t.ending.starts_with("lost"))
      r.Add(Status::Warn, "request " + SummaryLine(t), "qavsetup log shows the requests; the log has each one's steps");
    else
      r.Add(Status::Pass, "request " + SummaryLine(t));
  }

  // Only Fail findings count, so warnings alone leave the exit code at 0.
  const int failures = static_cast<int>(std::count_if(r.findings.begin(), r.findings.end(), [](const Finding& f) { return f.status == Status::Fail; }));
  const std::string browserLog =
      "To see what the browser itself says, start it with --enable-logging --v=1 and read chrome_debug.log in its "
      "user data folder.";
  if (json) {
    // ordered_json keeps the keys in the order written: checks, failures, browser_log.
    Json doc = {{"checks", Json::array()}, {"failures", failures}, {"browser_log", browserLog}};
    for (const Finding& f : r.findings)
      doc["checks"].push_back({{"status", StatusName(f.status)}, {"what", f.what}, {"todo", f.todo}});
    // dump(2) indents by two spaces.
    out = doc.dump(2) + "\n";
  } else {
    for (const Finding& f : r.findings)
      out += std::string(StatusName(f.status)) + "  " + f.what + (f.todo.empty() ? "" : " -- " + f.todo) + "\n";
    out += browserLog + "\n";
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace qav::setup
