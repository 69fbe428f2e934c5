#pragma once
// Files, folders and the process environment.
#include <optional>
#include <string>
#include <string_view>

namespace qav {

std::wstring GetEnvironment(const wchar_t* name);  // empty when unset
std::wstring TempFolder();                          // GetTempPathW, ends with a backslash
std::wstring ProgramPath();                         // this program's own file
std::wstring FolderOf(const std::wstring& path);    // up to and including the last backslash
bool FileExists(const std::wstring& path);          // an existing file, not a folder
bool DirectoryExists(const std::wstring& path);
// Creates the folder with its missing parents, from the root down; true when
// the folder exists at the end.
bool ForceDirectories(std::wstring path);
// Everything left to read from an open file; nothing when a read fails.
std::optional<std::string> ReadAll(void* file);
// Writes all the bytes, continuing after partial writes; false when a write
// fails (GetLastError says why).
bool WriteAll(void* file, std::string_view bytes);

// Whole file as bytes; nothing when it cannot be opened or read.
std::optional<std::string> ReadFileBytes(const std::wstring& path);
bool WriteFileBytes(const std::wstring& path, const std::string& bytes);
bool AppendToFile(const std::wstring& path, const std::string& bytes);

}  // namespace qav
