/*
 * Reports whether the current process token is elevated by querying TokenElevation; failing to
 * open or query the token counts as not elevated.
 */
#include "platform/Elevation.h"

#include <windows.h>

#include "platform/Handle.h"

namespace qav {

bool IsElevated() {
  UniqueHandle token;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.put())) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  return ::GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size) &&
         elevation.TokenIsElevated;
}

}  // namespace qav
