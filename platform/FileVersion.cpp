/*
 * Loads a program file's version resource into a buffer and queries it with VerQueryValueW,
 * reading the product name from its string table and the major version from its fixed-info block.
 * Both readers return nothing when the resource is absent or a query fails.
 */
#include "platform/FileVersion.h"

#include <windows.h>

#include <vector>

namespace qav {

namespace {

// The size is asked for first to size the buffer; 0 means there is no version resource or the file
// could not be read.
std::optional<std::vector<BYTE>> VersionInfo(const std::wstring& path) {
  DWORD ignored = 0;
  DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
  if (size == 0) return std::nullopt;
  std::vector<BYTE> data(size);
  if (!::GetFileVersionInfoW(path.c_str(), 0, size, data.data())) return std::nullopt;
  return data;
}

}  // namespace

std::optional<std::wstring> FileProductName(const std::wstring& path) {
  auto data = VersionInfo(path);
  if (!data) return std::nullopt;
  wchar_t* name = nullptr;
  UINT len = 0;
  if (!::VerQueryValueW(data->data(), L"\\StringFileInfo\\040904b0\\ProductName", reinterpret_cast<void**>(&name), &len) ||
      !name || len == 0)
    return std::nullopt;
  // len may include a terminating null, so wcsnlen trims at the first null within len.
  return std::wstring(name, wcsnlen(name, len));
}

std::optional<unsigned> FileMajorVersion(const std::wstring& path) {
  std::optional<std::vector<BYTE>> data = VersionInfo(path);
  if (!data) return std::nullopt;
  VS_FIXEDFILEINFO* info = nullptr;
  UINT len = 0;
  if (!::VerQueryValueW(data->data(), L"\\", reinterpret_cast<void**>(&info), &len) || !info ||
      len < sizeof(VS_FIXEDFILEINFO) || info->dwSignature != 0xFEEF04BD)
    return std::nullopt;
  // The major number is the high word of dwFileVersionMS; for example, 0x000A0003 gives 10.
  return HIWORD(info->dwFileVersionMS);
}

}  // namespace qav
