#pragma once
// The per-domain cookie store: one file per registrable domain in
// QAV\cookies under the user's temporary folder, where the desktop programs
// read them.
#include <mutex>
#include <string>

namespace qav {

// How a cookie file's bytes are written. A request read from UTF-8 without a
// mark (as the browser's host writes it) gets its cookies back as those very
// bytes; any other request gets the ANSI code page, where a character the
// code page lacks becomes "?" and never a look-alike such as ";".
enum class CookieFileEncoding { Ansi, Utf8 };

class CookieStore {
 public:
  // Start-up: creates "<temp>QAV\" and "<temp>QAV\cookies" with their
  // missing parents (failures are dropped).
  explicit CookieStore(std::wstring tempFolder);  // ends with a backslash
  CookieStore();                                  // the user's temporary folder
  CookieStore(const CookieStore&) = delete;
  CookieStore& operator=(const CookieStore&) = delete;

  const std::wstring& CookieFolder() const { return cookieFolder_; }

  // The cookie file of the URL's registrable domain, or empty.
  std::wstring CookieFilePath(const std::wstring& url) const;

  // Replaces the domain's file with the normalised list, or deletes it for an
  // empty list. Reports nothing; every failure is dropped. The new content is
  // written under a temporary name and then put in place in one step, so a
  // reader sees the old file or the new one, never a part.
  // Returns how many cookies the file now holds (0 when it was deleted or
  // could not be written).
  size_t StoreCookieList(const std::wstring& url, const std::wstring& cookieList,
                         CookieFileEncoding encoding = CookieFileEncoding::Ansi);

 private:
  std::wstring cookieFolder_;
  std::mutex lock_;  // the store's lock: one writer at a time in this process
  unsigned long tempCounter_ = 0;  // guarded by lock_
};

}  // namespace qav
