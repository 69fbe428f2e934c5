#pragma once
// A registry key opened for the lifetime of the object.
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/Handle.h"

namespace qav {

// A value as stored: its type and its bytes exactly (so that it can be put
// back as it was), and for the string types its text up to the first zero.
struct RegistryValue {
  bool present = false;
  DWORD type = REG_NONE;
  std::vector<BYTE> bytes;
  std::wstring text;
};

class RegKey {
 public:
  // Opens an existing key; never creates one. Check opened().
  RegKey(HKEY root, const std::wstring& path, REGSAM access);
  // Opens the key, creating it and its missing parents first. Check opened();
  // `error`, when given, receives the system's answer.
  static RegKey Create(HKEY root, const std::wstring& path, REGSAM access, LONG* error = nullptr);
  bool opened() const { return key_.valid(); }
  HKEY get() const { return key_.get(); }

  // A REG_SZ or REG_EXPAND_SZ value as stored (no expansion), up to its first
  // zero character; nothing when the value is missing; AppError
  // ("Invalid data type for '<name>'") for a value of any other type.
  std::optional<std::wstring> ReadString(const std::wstring& name) const;
  bool WriteString(const std::wstring& name, const std::wstring& value) const;  // REG_SZ
  bool DeleteValue(const std::wstring& name) const;
  // Any value exactly as stored ("" names the key's default value).
  RegistryValue ReadValue(const std::wstring& name) const;
  LONG WriteValue(const std::wstring& name, DWORD type, const std::vector<BYTE>& bytes) const;
  LONG WriteStringValue(const std::wstring& name, const std::wstring& value) const;  // REG_SZ, its error
  // The texts of the key's string values (REG_SZ and REG_EXPAND_SZ), in order.
  std::vector<std::wstring> StringValues() const;
  // Removes every subkey and value below the key.
  LONG DeleteContents() const;

 private:
  RegKey() = default;
  UniqueRegKey key_;
};

}  // namespace qav
