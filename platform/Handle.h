#pragma once
// Ownership of system resources. One template, UniqueResource, owns a value
// and gives it back to the system when it goes; a close policy says which
// values mean "none" and how to give one back. Every wrapper below is an
// alias of it. ScopeExit runs a function when the scope ends.
#include <windows.h>
#include <bcrypt.h>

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
  // Gives the old value back to the system and owns `v` instead.
  void reset(value_type v = Policy::None()) {
    value_type old = std::exchange(v_, v);
    if (Policy::Valid(old)) Policy::Close(old);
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

// Close policies.
struct KernelHandlePolicy {
  using value_type = HANDLE;
  static HANDLE None() { return INVALID_HANDLE_VALUE; }
  static bool Valid(HANDLE h) { return IsValidHandle(h); }
  static void Close(HANDLE h) { ::CloseHandle(h); }
};
struct FindHandlePolicy {
  using value_type = HANDLE;
  static HANDLE None() { return INVALID_HANDLE_VALUE; }
  static bool Valid(HANDLE h) { return h != INVALID_HANDLE_VALUE && h != nullptr; }
  static void Close(HANDLE h) { ::FindClose(h); }
};
struct RegKeyPolicy {
  using value_type = HKEY;
  static HKEY None() { return nullptr; }
  static bool Valid(HKEY k) { return k != nullptr; }
  static void Close(HKEY k) { ::RegCloseKey(k); }
};
struct LocalMemoryPolicy {
  using value_type = HLOCAL;
  static HLOCAL None() { return nullptr; }
  static bool Valid(HLOCAL m) { return m != nullptr; }
  static void Close(HLOCAL m) { ::LocalFree(m); }
};
struct WindowPolicy {
  using value_type = HWND;
  static HWND None() { return nullptr; }
  static bool Valid(HWND w) { return w != nullptr; }
  static void Close(HWND w) { ::DestroyWindow(w); }
};
struct BCryptAlgorithmPolicy {
  using value_type = BCRYPT_ALG_HANDLE;
  static BCRYPT_ALG_HANDLE None() { return nullptr; }
  static bool Valid(BCRYPT_ALG_HANDLE a) { return a != nullptr; }
  static void Close(BCRYPT_ALG_HANDLE a) { ::BCryptCloseAlgorithmProvider(a, 0); }
};
struct BCryptHashPolicy {
  using value_type = BCRYPT_HASH_HANDLE;
  static BCRYPT_HASH_HANDLE None() { return nullptr; }
  static bool Valid(BCRYPT_HASH_HANDLE h) { return h != nullptr; }
  static void Close(BCRYPT_HASH_HANDLE h) { ::BCryptDestroyHash(h); }
};

using UniqueHandle = UniqueResource<KernelHandlePolicy>;
using UniqueFindHandle = UniqueResource<FindHandlePolicy>;
using UniqueRegKey = UniqueResource<RegKeyPolicy>;
using UniqueLocalMemory = UniqueResource<LocalMemoryPolicy>;
using UniqueWindow = UniqueResource<WindowPolicy>;
using UniqueBCryptAlgorithm = UniqueResource<BCryptAlgorithmPolicy>;
using UniqueBCryptHash = UniqueResource<BCryptHashPolicy>;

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
