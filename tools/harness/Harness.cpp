#include "tools/harness/Harness.h"

#include <stdexcept>

#include "platform/Files.h"
#include "platform/Text.h"

namespace qav::test {

void HarnessFailure(const std::string& message) { throw std::runtime_error(message); }

std::wstring BinDir() { return FolderOf(ProgramPath()); }
std::string Narrow(const std::wstring& w) { return WideToUtf8(w); }

}  // namespace qav::test
