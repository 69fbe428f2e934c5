/*
 * Helpers that qavsetup's commands share: turning wide arguments into UTF-8 options with a
 * prefixed error message, mapping hives and views to registry flags, finding the host beside the
 * tool, and reading a key's default value.
 */
#include "setup/SetupSystem.h"

#include "platform/Files.h"
#include "platform/Text.h"

namespace qav::setup {


std::vector<std::string> Utf8Args(const std::vector<std::wstring>& args) {
  std::vector<std::string> out;
  for (const std::wstring& a : args) out.push_back(WideToUtf8(a));
  return out;
}

std::optional<Options> ReadOptions(const std::vector<std::wstring>& args, std::initializer_list<KnownOption> known,
                                   const char* ending, std::string& out) {
  Options o = ParseOptions(Utf8Args(args), known);
  // An empty error means every argument was understood, so the options go back unchanged.
  if (o.error.empty()) return o;
  out = "qavsetup: " + o.error + ending + "\n";
  return std::nullopt;
}

HKEY Root(Hive h) { return h == Hive::CurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE; }
// Any view but Bits32 reads the 64-bit view.
REGSAM ViewFlag(View v) { return v == View::Bits32 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY; }

std::wstring HostBesideSetup() { return FolderOf(ProgramPath()) + kHostProgram; }

DefaultValue ReadDefault(HKEY root, const std::wstring& path, REGSAM view) {
  const RegKey key(root, path, KEY_QUERY_VALUE | view);
  // A key that does not open, for whatever reason, counts as absent with a default-constructed
  // value.
  if (!key.opened()) return {};
  return {true, key.ReadValue(L"")};
}

DefaultValue ReadDefault(const Location& l) { return ReadDefault(Root(l.hive), l.key, ViewFlag(l.view)); }

}  // namespace qav::setup
