#pragma once
// Files, folders and the process environment.
#include <optional>
#include <string>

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
// Whole file as bytes; nothing when it cannot be opened or read.
std::optional<std::string> ReadFileBytes(const std::wstring& path);
bool WriteFileBytes(const std::wstring& path, const std::string& bytes);
bool AppendToFile(const std::wstring& path, const std::string& bytes);

}  // namespace qav
