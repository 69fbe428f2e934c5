#pragma once
// RAII ownership of kernel handles. A handle is valid when it is neither 0
// nor INVALID_HANDLE_VALUE; closing leaves INVALID_HANDLE_VALUE behind.
#include <windows.h>
#include <utility>

namespace qav {

inline bool IsValidHandle(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

// Closes the handle when it is valid and always leaves INVALID_HANDLE_VALUE.
inline void CloseAndInvalidate(HANDLE& h) {
  if (IsValidHandle(h)) ::CloseHandle(h);
  h = INVALID_HANDLE_VALUE;
}

class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h) {}
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  UniqueHandle(UniqueHandle&& o) noexcept : h_(std::exchange(o.h_, INVALID_HANDLE_VALUE)) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o) { reset(); h_ = std::exchange(o.h_, INVALID_HANDLE_VALUE); }
    return *this;
  }
  ~UniqueHandle() { reset(); }
  HANDLE get() const { return h_; }
  bool valid() const { return IsValidHandle(h_); }
  explicit operator bool() const { return valid(); }
  void reset(HANDLE h = INVALID_HANDLE_VALUE) { CloseAndInvalidate(h_); h_ = h; }
  HANDLE release() { return std::exchange(h_, INVALID_HANDLE_VALUE); }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

}  // namespace qav
