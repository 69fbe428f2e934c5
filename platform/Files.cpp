/*
 * Wraps Win32 file, folder and environment calls in helpers that return strings, optionals or
 * booleans. ReadAll and WriteAll move the bytes, and ReadFileBytes, WriteFileBytes and
 * AppendToFile open a handle and pass it to them. OpenDiskFile classifies a path before anything
 * is read, and IsDiskFile, DiskFileSize and ReadDiskFile build on its answer so that pipes,
 * devices and folders are refused unread. AppendToFile retries on sharing violations because
 * several processes may append to one file.
 */
#include "platform/Files.h"

#include <windows.h>

#include <vector>

#include "platform/Handle.h"

namespace qav {
namespace {

constexpr size_t kReadChunk = 65536;
constexpr size_t kLargestWrite = size_t{1} << 20;  // bytes given to one WriteFile
constexpr size_t kLargestRead = size_t{1} << 30;   // bytes asked of one ReadFile
constexpr int kAppendAttempts = 200;
constexpr DWORD kAppendRetryMs = 5;

}  // namespace

// The first call returns the size including the null and the second the length without it, so
// resize drops the null; an unset variable and an empty one both give empty.
std::wstring GetEnvironment(const wchar_t* name) {
  DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  n = ::GetEnvironmentVariableW(name, value.data(), n);
  value.resize(n);
  return value;
}

std::wstring TempFolder() {
  wchar_t buffer[MAX_PATH + 1] = {};
  DWORD n = ::GetTempPathW(MAX_PATH + 1, buffer);
  // A failure (0) or a path longer than the buffer gives empty.
  return std::wstring(buffer, n <= MAX_PATH ? n : 0);
}

std::wstring ProgramPath() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    // GetModuleFileNameW returns the full buffer size when it truncates, so a shorter result is
    // complete; otherwise the buffer doubles: 260, 520, 1040 and so on.
    if (n < buffer.size()) return std::wstring(buffer.data(), n);
    buffer.resize(buffer.size() * 2);
  }
}

std::wstring FolderOf(const std::wstring& path) {
  size_t p = path.find_last_of(L"\\/");
  // The trailing separator is kept, so C:\a\b.exe gives C:\a\, and a bare name gives empty.
  return p == std::wstring::npos ? std::wstring() : path.substr(0, p + 1);
}

std::wstring FullPath(const std::wstring& path) {
  DWORD n = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  std::wstring out(n, L'\0');
  n = ::GetFullPathNameW(path.c_str(), n, out.data(), nullptr);
  out.resize(n);
  return out;
}

bool FileExists(const std::wstring& path) {
  DWORD a = ::GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool DirectoryExists(const std::wstring& path) {
  DWORD a = ::GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool ForceDirectories(std::wstring path) {
  while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
  if (path.empty()) return false;
  if (DirectoryExists(path)) return true;
  size_t p = path.find_last_of(L"\\/");
  // Parents are created first by recursion; p > 0 stops it at a leading separator.
  if (p != std::wstring::npos && p > 0 && !ForceDirectories(path.substr(0, p))) return false;
  // A failed CreateDirectoryW still succeeds when the folder exists by now, for example because
  // another process made it in between.
  return ::CreateDirectoryW(path.c_str(), nullptr) || DirectoryExists(path);
}

std::optional<std::string> ReadFileBytes(const std::wstring& path) {
  UniqueHandle f(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f) return std::nullopt;
  return ReadAll(f.get());
}

std::optional<std::string> ReadAll(void* file) {
  // What is left of the file is read straight into a string of its size; a
  // file that has grown meanwhile, or whose size is unknown, goes on in chunks.
  std::string out;
  LARGE_INTEGER size{}, position{}, zero{};
  // Presizing uses the bytes from the current position to the end; when either is unknown, out
  // stays empty and only the chunked loop runs.
  if (::GetFileSizeEx(file, &size) && ::SetFilePointerEx(file, zero, &position, FILE_CURRENT) && size.QuadPart > position.QuadPart)
    out.resize(static_cast<size_t>(size.QuadPart - position.QuadPart));
  for (size_t filled = 0; filled < out.size();) {
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(out.size() - filled, kLargestRead));
    if (!::ReadFile(file, out.data() + filled, want, &got, nullptr)) return std::nullopt;
    if (got == 0) {
      out.resize(filled);  // it has shrunk
      return out;
    }
    filled += got;
  }
  // Anything past the expected size, or the whole file when the size was unknown, is read in
  // kReadChunk pieces until a zero-byte read.
  std::string buffer(kReadChunk, '\0');
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file, buffer.data(), kReadChunk, &got, nullptr)) return std::nullopt;
    if (got == 0) return out;
    out.append(buffer.data(), got);
  }
}

bool WriteAll(void* file, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // Each write is at most kLargestWrite bytes, and a partial write advances done so the rest is
    // sent next.
    DWORD chunk = static_cast<DWORD>(std::min(bytes.size() - done, kLargestWrite)), wrote = 0;
    if (!::WriteFile(file, bytes.data() + done, chunk, &wrote, nullptr)) return false;
    // A zero-byte write would loop forever, so it is reported as ERROR_WRITE_FAULT.
    if (wrote == 0) {
      ::SetLastError(ERROR_WRITE_FAULT);
      return false;
    }
    done += wrote;
  }
  return true;
}

bool WriteFileBytes(const std::wstring& path, const std::string& bytes) {
  // CREATE_ALWAYS truncates an existing file, and share mode 0 keeps others out while writing.
  UniqueHandle f(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  return f && WriteAll(f.get(), bytes);
}

bool AppendToFile(const std::wstring& path, const std::string& bytes) {
  // Several processes may append to one record file: retry while another holds it.
  for (int attempt = 0; attempt < kAppendAttempts; ++attempt) {
    // FILE_APPEND_DATA puts every write at the current end; sharing only read access makes a
    // concurrent appender fail with a sharing violation, which is retried up to 200 times, 5 ms
    // apart.
    UniqueHandle f(::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    if (f) return WriteAll(f.get(), bytes);
    // Any other error fails at once.
    if (::GetLastError() != ERROR_SHARING_VIOLATION) return false;
    ::Sleep(kAppendRetryMs);
  }
  return false;
}

namespace {

// Missing means the path does not exist; NotOnDisk means a folder, device or other non-disk
// object; Unreadable means it exists but could not be opened.
enum class DiskFileState { Open, Missing, NotOnDisk, Unreadable };

// The file opened for reading, when it is a regular disk file; `state`
// says what it is otherwise.
UniqueHandle OpenDiskFile(const std::wstring& path, DiskFileState& state) {
  // The device namespace holds pipes, consoles and drives, never a file.
  if (path.starts_with(L"\\\\.\\") || path.starts_with(L"//./")) {
    state = DiskFileState::NotOnDisk;
    return UniqueHandle();
  }
  UniqueHandle h(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) {
    const DWORD e = ::GetLastError();
    // A failed open is classified: not-found errors give Missing, an existing folder gives
    // NotOnDisk and anything else gives Unreadable.
    state = e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? DiskFileState::Missing
            : DirectoryExists(path)                                 ? DiskFileState::NotOnDisk
                                                                    : DiskFileState::Unreadable;
    return h;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  // An opened handle may still be a pipe, a console or a folder; it is closed and reported as
  // NotOnDisk.
  if (::GetFileType(h.get()) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h.get(), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    state = DiskFileState::NotOnDisk;
    h.reset();
    return h;
  }
  state = DiskFileState::Open;
  return h;
}

}  // namespace

bool IsDiskFile(const std::wstring& path) {
  DiskFileState state;
  return OpenDiskFile(path, state).valid();
}

std::optional<unsigned long long> DiskFileSize(const std::wstring& path) {
  DiskFileState state;
  UniqueHandle h = OpenDiskFile(path, state);
  LARGE_INTEGER size{};
  if (!h || !::GetFileSizeEx(h.get(), &size)) return std::nullopt;
  return static_cast<unsigned long long>(size.QuadPart);
}

std::optional<std::string> ReadDiskFile(const std::wstring& path, size_t limit, std::string* why) {
  auto say = [&](std::string text) {
    if (why) *why = std::move(text);
    return std::nullopt;
  };
  DiskFileState state;
  UniqueHandle h = OpenDiskFile(path, state);
  if (state == DiskFileState::Missing) return say("missing");
  if (state == DiskFileState::NotOnDisk) return say("not a file on disk");
  if (!h) return say("unreadable");
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(h.get(), &size)) return say("unreadable");
  // The size is checked before allocating, so an oversized file is refused without being read.
  if (static_cast<unsigned long long>(size.QuadPart) > limit) return say("larger than " + std::to_string(limit) + " bytes");
  std::string bytes(static_cast<size_t>(size.QuadPart), '\0');
  DWORD got = 0;
  // One read must return the whole size, so a file that shrank in between counts as unreadable; an
  // empty file skips the read.
  if (!bytes.empty() && (!::ReadFile(h.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr) ||
                         got != bytes.size()))
    return say("unreadable");
  return bytes;
}

}  // namespace qav
