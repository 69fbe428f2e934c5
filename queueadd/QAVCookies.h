#pragma once
// The per-domain cookie store: one file per registrable domain in
// QAV\cookies under the user's temporary folder, where the desktop programs
// read them.
#include <mutex>
#include <string>

namespace qav {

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
  void StoreCookieList(const std::wstring& url, const std::wstring& cookieList);

 private:
  std::wstring cookieFolder_;
  std::mutex lock_;  // the store's lock: one writer at a time in this process
  unsigned long tempCounter_ = 0;  // guarded by lock_
};

}  // namespace qav
