/*
 * Wraps one registry key handle, opened by the constructor or by Create. Every read, write and
 * delete first checks that the key opened, and otherwise answers ERROR_INVALID_HANDLE, false or an
 * empty result. ReadValue is the one reader: ReadString and StringValues build on it and keep only
 * the string types.
 */
#include "platform/Registry.h"

#include <cstring>
#include <vector>

#include "platform/SystemError.h"
#include "platform/Text.h"

namespace qav {

RegKey::RegKey(HKEY root, const std::wstring& path, REGSAM access) {
  // A failed open throws nothing; the caller learns of it through opened().
  if (::RegOpenKeyExW(root, path.c_str(), 0, access, key_.put()) != ERROR_SUCCESS) key_.release();
}

RegKey RegKey::Create(HKEY root, const std::wstring& path, REGSAM access, LONG* error) {
  RegKey key;
  const LONG r = ::RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, access, nullptr, key.key_.put(), nullptr);
  if (r != ERROR_SUCCESS) key.key_.release();
  if (error) *error = r;
  return key;
}

std::optional<std::wstring> RegKey::ReadString(const std::wstring& name) const {
  const RegistryValue v = ReadValue(name);
  if (!v.present) return std::nullopt;
  if (v.type != REG_SZ && v.type != REG_EXPAND_SZ)
    throw AppError("ERegistryException", "Invalid data type for '" + WideToUtf8(name) + "'");
  return v.text;
}

bool RegKey::WriteString(const std::wstring& name, const std::wstring& value) const {
  return WriteStringValue(name, value) == ERROR_SUCCESS;
}

bool RegKey::DeleteValue(const std::wstring& name) const {
  return key_ && ::RegDeleteValueW(key_.get(), name.c_str()) == ERROR_SUCCESS;
}

RegistryValue RegKey::ReadValue(const std::wstring& name) const {
  RegistryValue v;
  if (!key_) return v;
  for (;;) {
    // Two queries: the first gives the byte size and the second reads that many bytes. A missing
    // value or any other failure returns v with present still false.
    DWORD size = 0;
    if (::RegQueryValueExW(key_.get(), name.c_str(), nullptr, &v.type, nullptr, &size) != ERROR_SUCCESS) return v;
    v.bytes.assign(size, 0);
    const LONG r = ::RegQueryValueExW(key_.get(), name.c_str(), nullptr, &v.type, v.bytes.data(), &size);
    if (r == ERROR_MORE_DATA) continue;  // it grew in between
    if (r != ERROR_SUCCESS) return v;
    // The second query may report fewer bytes than the first, so the buffer is cut to what was
    // written.
    v.bytes.resize(size);
    break;
  }
  v.present = true;
  if (v.type == REG_SZ || v.type == REG_EXPAND_SZ) {
    // Only whole UTF-16 units are copied, so an odd trailing byte is dropped. Assigning through
    // c_str() stops the text at the first zero: 10 bytes holding "abc\0\0" give "abc".
    std::wstring text(v.bytes.size() / sizeof(wchar_t), L'\0');
    if (!text.empty()) std::memcpy(text.data(), v.bytes.data(), text.size() * sizeof(wchar_t));
    v.text = text.c_str();
  }
  return v;
}

LONG RegKey::WriteValue(const std::wstring& name, DWORD type, const std::vector<BYTE>& bytes) const {
  if (!key_) return ERROR_INVALID_HANDLE;
  return ::RegSetValueExW(key_.get(), name.c_str(), 0, type, bytes.data(), static_cast<DWORD>(bytes.size()));
}

LONG RegKey::WriteStringValue(const std::wstring& name, const std::wstring& value) const {
  if (!key_) return ERROR_INVALID_HANDLE;
  // The size counts the terminating zero, so "ab" is written as 6 bytes.
  return ::RegSetValueExW(key_.get(), name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

std::vector<std::wstring> RegKey::StringValues() const {
  std::vector<std::wstring> items;
  if (!key_) return items;
  DWORD count = 0, longestName = 0;
  if (::RegQueryInfoKeyW(key_.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, &longestName, nullptr,
                         nullptr, nullptr) != ERROR_SUCCESS)
    return items;
  // One buffer, sized for the longest name plus its zero, serves every round. nameSize is reset
  // each round because RegEnumValueW overwrites it with the name's length.
  std::wstring name(longestName + 1, L'\0');
  for (DWORD i = 0; i < count; ++i) {
    DWORD nameSize = static_cast<DWORD>(name.size());
    // An enumeration error ends the list early with what has been gathered so far.
    if (::RegEnumValueW(key_.get(), i, name.data(), &nameSize, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    const RegistryValue v = ReadValue(std::wstring(name.data(), nameSize));
    if (v.present && (v.type == REG_SZ || v.type == REG_EXPAND_SZ)) items.push_back(v.text);
  }
  return items;
}

LONG RegKey::DeleteContents() const {
  if (!key_) return ERROR_INVALID_HANDLE;
  // A null subkey name removes what lies below the key but leaves the key itself.
  return ::RegDeleteTreeW(key_.get(), nullptr);
}

}  // namespace qav
