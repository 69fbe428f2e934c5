#pragma once
// The Tarnwick installation as the host finds it: its folder, read from the
// registry.
#include <string>

#include "rules/bridge/ProgramNames.h"

namespace qav {

// The installation folder: InstallLocation in the 32-bit view, taken
// literally; empty when missing. A value of another type raises AppError.
std::wstring ReadInstallFolder();

}  // namespace qav
