#pragma once
// A registry key opened for the lifetime of the object.
#include <windows.h>

#include <optional>
#include <string>

#include "platform/Handle.h"

namespace qav {

class RegKey {
 public:
  // Opens an existing key; never creates one. Check opened().
  RegKey(HKEY root, const std::wstring& path, REGSAM access);
  // Opens the key, creating it and its missing parents first. Check opened().
  static RegKey Create(HKEY root, const std::wstring& path, REGSAM access);
  bool opened() const { return key_.valid(); }
  HKEY get() const { return key_.get(); }

  // A REG_SZ or REG_EXPAND_SZ value as stored (no expansion), up to its first
  // zero character; nothing when the value is missing; AppError
  // ("Invalid data type for '<name>'") for a value of any other type.
  std::optional<std::wstring> ReadString(const std::wstring& name) const;
  bool WriteString(const std::wstring& name, const std::wstring& value) const;  // REG_SZ
  bool DeleteValue(const std::wstring& name) const;

 private:
  RegKey() = default;
  UniqueRegKey key_;
};

}  // namespace qav
