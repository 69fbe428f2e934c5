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
std::wstring FullPath(const std::wstring& path);    // GetFullPathNameW: absolute, "." and ".." resolved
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

// A regular file on a disk: not a folder, pipe, console or other device.
// Opening a pipe's name to ask connects to it but never reads or waits.
bool IsDiskFile(const std::wstring& path);
// A disk file's bytes, when it is one and holds at most `limit` bytes;
// `why` says what it is otherwise ("missing", "not a file on disk",
// "larger than N bytes", "unreadable").
std::optional<std::string> ReadDiskFile(const std::wstring& path, size_t limit, std::string* why = nullptr);
// A disk file's size; nothing when it is no disk file.
std::optional<unsigned long long> DiskFileSize(const std::wstring& path);

// Whole file as bytes; nothing when it cannot be opened or read.
std::optional<std::string> ReadFileBytes(const std::wstring& path);
bool WriteFileBytes(const std::wstring& path, const std::string& bytes);
bool AppendToFile(const std::wstring& path, const std::string& bytes);

}  // namespace qav
