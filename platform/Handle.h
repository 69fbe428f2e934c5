#pragma once
// Ownership of system resources. One template, UniqueResource, owns a value
// and gives it back to the system when it goes; a close policy says which
// values mean "none" and how to give one back. Every wrapper below is an
// alias of it. ScopeExit runs a function when the scope ends.
#include <windows.h>

#include <utility>

namespace qav {

// A kernel handle is valid when it is neither 0 nor INVALID_HANDLE_VALUE.
inline bool IsValidHandle(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

// Closes the handle when it is valid and always leaves INVALID_HANDLE_VALUE.
inline void CloseAndInvalidate(HANDLE& h) {
  if (IsValidHandle(h)) ::CloseHandle(h);
  h = INVALID_HANDLE_VALUE;
}

template <typename Policy>
class UniqueResource {
 public:
  using value_type = typename Policy::value_type;

  UniqueResource() = default;
  explicit UniqueResource(value_type v) : v_(v) {}
  UniqueResource(const UniqueResource&) = delete;
  UniqueResource& operator=(const UniqueResource&) = delete;
  UniqueResource(UniqueResource&& o) noexcept : v_(o.release()) {}
  UniqueResource& operator=(UniqueResource&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~UniqueResource() { reset(); }

  value_type get() const { return v_; }
  bool valid() const { return Policy::Valid(v_); }
  explicit operator bool() const { return valid(); }
  // Gives the old value back to the system and owns `v` instead. The
  // caller's last error survives the close: a handle that goes between a
  // failed call and its report must not change what the report says.
  void reset(value_type v = Policy::None()) {
    value_type old = std::exchange(v_, v);
    if (Policy::Valid(old)) {
      const DWORD error = ::GetLastError();
      Policy::Close(old);
      ::SetLastError(error);
    }
  }
  value_type release() { return std::exchange(v_, Policy::None()); }
  // For calls that fill in a value: the old one is given back first.
  value_type* put() {
    reset();
    return &v_;
  }

 private:
  value_type v_ = Policy::None();
};

// Close policies. Kernel objects and find handles: both 0 and
// INVALID_HANDLE_VALUE mean none. Everything else: 0 means none. `close`
// gives a valid value back to the system.
template <auto close>
struct HandlePolicy {
  using value_type = HANDLE;
  static HANDLE None() { return INVALID_HANDLE_VALUE; }
  static bool Valid(HANDLE h) { return IsValidHandle(h); }
  static void Close(HANDLE h) { close(h); }
};
template <typename T, auto close>
struct NullablePolicy {
  using value_type = T;
  static T None() { return nullptr; }
  static bool Valid(T v) { return v != nullptr; }
  static void Close(T v) { close(v); }
};

inline void CloseKernelHandle(HANDLE h) { ::CloseHandle(h); }
inline void CloseFindHandle(HANDLE h) { ::FindClose(h); }
inline void CloseRegKey(HKEY k) { ::RegCloseKey(k); }
inline void FreeLocalMemory(HLOCAL m) { ::LocalFree(m); }
inline void DestroyOwnedWindow(HWND w) { ::DestroyWindow(w); }
inline void UnmapView(void* view) { ::UnmapViewOfFile(view); }

using UniqueHandle = UniqueResource<HandlePolicy<CloseKernelHandle>>;
using UniqueFindHandle = UniqueResource<HandlePolicy<CloseFindHandle>>;
using UniqueRegKey = UniqueResource<NullablePolicy<HKEY, CloseRegKey>>;
using UniqueLocalMemory = UniqueResource<NullablePolicy<HLOCAL, FreeLocalMemory>>;
using UniqueWindow = UniqueResource<NullablePolicy<HWND, DestroyOwnedWindow>>;
using UniqueMappedView = UniqueResource<NullablePolicy<void*, UnmapView>>;

// What CreateProcessW returns: the process and its first thread, both owned.
struct ProcessInformation {
  UniqueHandle process;
  UniqueHandle thread;
  DWORD processId = 0;
  DWORD threadId = 0;
  // Takes over the handles that CreateProcessW filled in.
  void Own(const PROCESS_INFORMATION& pi) {
    process.reset(pi.hProcess);
    thread.reset(pi.hThread);
    processId = pi.dwProcessId;
    threadId = pi.dwThreadId;
  }
};

// Runs the function when the scope ends, on every path (exceptions included).
template <typename F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() { f_(); }

 private:
  F f_;
};

}  // namespace qav
