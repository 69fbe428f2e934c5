/*
 * Reads InstallLocation under the uninstall key in the 32-bit registry view, giving an empty
 * string when it is missing.
 */
#include "bridge/Installation.h"

#include <windows.h>

#include "platform/Registry.h"

namespace qav {

std::wstring ReadInstallFolder() {
  RegKey key(HKEY_LOCAL_MACHINE, kUninstallKey, KEY_READ | KEY_WOW64_32KEY);
  return key.ReadString(kInstallLocationValue).value_or(std::wstring());
}

}  // namespace qav
