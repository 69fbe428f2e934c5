#include "queueadd/QAVCookies.h"

#include "platform/Files.h"
#include "platform/Handle.h"
#include "platform/Text.h"
#include "rules/queueadd/CookieRules.h"

namespace qav {
namespace {

constexpr int kReplaceAttempts = 50;
constexpr DWORD kReplaceRetryMs = 2;

bool WriteWholeFile(const std::wstring& path, const std::string& bytes) {
  // Others may read the file while it is being written, but not write it.
  UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  return file && WriteAll(file.get(), bytes);
}

// Puts the new file in place; a reader that holds the old one open without
// sharing deletion can make the replace fail for a moment.
bool ReplaceFile(const std::wstring& from, const std::wstring& to) {
  for (int attempt = 0; attempt < kReplaceAttempts; ++attempt) {
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
    DWORD e = ::GetLastError();
    if (e != ERROR_ACCESS_DENIED && e != ERROR_SHARING_VIOLATION) return false;
    ::Sleep(kReplaceRetryMs);
  }
  return false;
}

}  // namespace

CookieStore::CookieStore() : CookieStore(TempFolder()) {}

CookieStore::CookieStore(std::wstring tempFolder) {
  const std::wstring storeFolder = tempFolder + L"QAV\\";
  ForceDirectories(storeFolder);
  cookieFolder_ = storeFolder + L"cookies";
  ForceDirectories(cookieFolder_);
}

std::wstring CookieStore::CookieFilePath(const std::wstring& url) const {
  std::wstring name = MakeFileSafe(RegistrableDomain(url));
  if (name.empty()) return {};
  return cookieFolder_ + L"\\" + name + L".dat";
}

size_t CookieStore::StoreCookieList(const std::wstring& url, const std::wstring& cookieList,
                                    CookieFileEncoding encoding) {
  std::lock_guard<std::mutex> locked(lock_);
  const std::wstring path = CookieFilePath(url);
  if (path.empty()) return 0;
  if (cookieList.empty()) {
    ::DeleteFileW(path.c_str());
    return 0;
  }
  try {
    ForceDirectories(FolderOf(path));
    if (!IsWritableCookiePath(path)) return 0;
    const std::wstring normalised = NormaliseCookieList(cookieList, SameTextLocale);
    std::string bytes;
    bytes.reserve(normalised.size() + 2);  // all of it in a single-byte code page
    if (encoding == CookieFileEncoding::Utf8) AppendUtf8(bytes, normalised);
    else AppendAnsiExact(bytes, normalised);
    bytes += "\r\n";
    // The temporary name lies in the same folder, so the replace is a rename.
    std::wstring temp = cookieFolder_ + L"\\~" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                        std::to_wstring(++tempCounter_) + L".tmp";
    if (!WriteWholeFile(temp, bytes) || !ReplaceFile(temp, path)) {
      ::DeleteFileW(temp.c_str());
      return 0;
    }
    // Entries are joined by "; ", and no entry holds a ";".
    size_t count = normalised.empty() ? 0 : 1;
    for (size_t at = 0; (at = normalised.find(L"; ", at)) != std::wstring::npos; at += 2) ++count;
    return count;
  } catch (...) {
    // Nothing is reported to the caller.
  }
  return 0;
}

}  // namespace qav
