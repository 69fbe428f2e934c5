#pragma once
// What qavsetup's commands share of the system: text for their output, the
// registry locations of the lookup table as keys, the host beside the tool.
#include <windows.h>

#include <optional>
#include <string>

#include "platform/Registry.h"
#include "rules/setup/SetupRules.h"

namespace qav::setup {

// The arguments in UTF-8, as the set-up tool's rules read them.
std::vector<std::string> Utf8Args(const std::vector<std::wstring>& args);

HKEY Root(Hive h);
REGSAM ViewFlag(View v);

// A command's options, or nothing when they are not understood: `out` then
// says why, followed by `ending` (". Nothing was written." for instance).
std::optional<Options> ReadOptions(const std::vector<std::wstring>& args, std::initializer_list<KnownOption> known,
                                   const char* ending, std::string& out);

// The host program in the folder of this qavsetup.
std::wstring HostBesideSetup();

// A key's default value exactly as stored, and whether the key exists.
struct DefaultValue {
  bool keyExists = false;
  RegistryValue value;
};
DefaultValue ReadDefault(HKEY root, const std::wstring& path, REGSAM view);
DefaultValue ReadDefault(const Location& l);

}  // namespace qav::setup
