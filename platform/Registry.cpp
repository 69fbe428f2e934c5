#include "platform/Registry.h"

#include <vector>

#include "platform/AppError.h"
#include "platform/Text.h"

namespace qav {

RegKey::RegKey(HKEY root, const std::wstring& path, REGSAM access) {
  if (::RegOpenKeyExW(root, path.c_str(), 0, access, key_.put()) != ERROR_SUCCESS) key_.release();
}

RegKey RegKey::Create(HKEY root, const std::wstring& path, REGSAM access) {
  RegKey key;
  if (::RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, access, nullptr, key.key_.put(), nullptr) != ERROR_SUCCESS)
    key.key_.release();
  return key;
}

std::optional<std::wstring> RegKey::ReadString(const std::wstring& name) const {
  if (!key_) return std::nullopt;
  DWORD type = 0, size = 0;
  LONG r = ::RegQueryValueExW(key_.get(), name.c_str(), nullptr, &type, nullptr, &size);
  if (r == ERROR_FILE_NOT_FOUND) return std::nullopt;
  if (r != ERROR_SUCCESS && r != ERROR_MORE_DATA) return std::nullopt;
  if (type != REG_SZ && type != REG_EXPAND_SZ)
    throw AppError("ERegistryException", "Invalid data type for '" + WideToUtf8(name) + "'");
  for (;;) {
    std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1, L'\0');
    DWORD bytes = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    r = ::RegQueryValueExW(key_.get(), name.c_str(), nullptr, &type,
                           reinterpret_cast<BYTE*>(buffer.data()), &bytes);
    if (r == ERROR_MORE_DATA) { size = bytes; continue; }  // grew in between
    if (r != ERROR_SUCCESS) return std::nullopt;
    size_t n = bytes / sizeof(wchar_t);
    std::wstring value(buffer.data(), n);
    size_t zero = value.find(L'\0');
    if (zero != std::wstring::npos) value.resize(zero);
    return value;
  }
}

bool RegKey::WriteString(const std::wstring& name, const std::wstring& value) const {
  if (!key_) return false;
  return ::RegSetValueExW(key_.get(), name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

bool RegKey::DeleteValue(const std::wstring& name) const {
  return key_ && ::RegDeleteValueW(key_.get(), name.c_str()) == ERROR_SUCCESS;
}

}  // namespace qav
