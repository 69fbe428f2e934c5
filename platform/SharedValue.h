#pragma once
// One 32-bit value in a named section of shared memory: every process that
// opens the name sees the same value. It is 0 where the section is made.
#include <windows.h>

#include <string>
#include <utility>

#include "platform/Handle.h"

namespace qav {

class SharedValue {
 public:
  enum class Access {
    CreateOrOpen,  // makes the section, or opens the one of that name
    CreateNew,     // makes it; none where the name is taken already
    OpenExisting,  // opens it; none where there is no section of that name
  };
  SharedValue() = default;  // none
  SharedValue(const std::wstring& name, Access access);
  SharedValue(SharedValue&& o) noexcept;
  SharedValue& operator=(SharedValue&& o) noexcept;

  // The section is there (made or opened); Error() says why not.
  bool Valid() const { return value_ != nullptr; }
  DWORD Error() const { return error_; }
  // This call made the section (its value was 0).
  bool Created() const { return created_; }

  LONG Read() const;  // 0 without a section
  void Write(LONG value);
  // Writes `value` only where the value is still `expected`; gives what it was.
  LONG CompareExchange(LONG value, LONG expected);

 private:
  UniqueHandle section_;
  UniqueMappedView view_;
  volatile LONG* value_ = nullptr;  // in view_
  bool created_ = false;
  DWORD error_ = 0;
};

}  // namespace qav
