/*
 * Failures are thrown as std::runtime_error, and the built programs' folder is the running
 * program's own.
 */
#include "tools/harness/Harness.h"

#include <stdexcept>

#include "platform/Files.h"
#include "platform/Text.h"

namespace qav::test {

void HarnessFailure(const std::string& message) { throw std::runtime_error(message); }

std::wstring BinDir() { return FolderOf(ProgramPath()); }

}  // namespace qav::test
