#pragma once
#include <optional>
#include <string>

namespace qav {
// The major number of a program file's fixed file version (high word of
// dwFileVersionMS); nothing when the file has no readable version resource.
std::optional<unsigned> FileMajorVersion(const std::wstring& path);
// The "ProductName" of a program file's version resource (US English,
// Unicode); nothing when there is none.
std::optional<std::wstring> FileProductName(const std::wstring& path);
}  // namespace qav
