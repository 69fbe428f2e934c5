/*
 * Creates or opens a named section backed by the page file, one LONG in size, maps it, and keeps a
 * volatile pointer into the view. The pointer is set last, so Valid() is true only when every step
 * succeeded. Read, Write and CompareExchange use interlocked calls, so processes sharing the name
 * see each change whole. Without a view they do nothing or give 0.
 */
#include "platform/SharedValue.h"

namespace qav {

SharedValue::SharedValue(const std::wstring& name, Access access) {
  ::SetLastError(ERROR_SUCCESS);
  // CreateFileMappingW reports ERROR_ALREADY_EXISTS even when it succeeds. Clearing the last error
  // first is what tells a section made here from one that was opened.
  if (access == Access::OpenExisting)
    section_.reset(::OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, name.c_str()));
  else
    section_.reset(::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(LONG), name.c_str()));
  // Read before any other call can change it.
  const DWORD error = ::GetLastError();
  if (!section_) {
    error_ = error;
    return;
  }
  // An opened section never counts as created, and its value may already be non-zero.
  created_ = access != Access::OpenExisting && error != ERROR_ALREADY_EXISTS;
  if (access == Access::CreateNew && !created_) {
    error_ = ERROR_ALREADY_EXISTS;
    section_.reset();
    return;
  }
  view_.reset(::MapViewOfFile(section_.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(LONG)));
  if (!view_) {
    error_ = ::GetLastError();
    section_.reset();
    return;
  }
  value_ = static_cast<volatile LONG*>(view_.get());
}

SharedValue::SharedValue(SharedValue&& o) noexcept
    : section_(std::move(o.section_)),
      view_(std::move(o.view_)),
      value_(std::exchange(o.value_, nullptr)),
      created_(o.created_),
      error_(o.error_) {}

SharedValue& SharedValue::operator=(SharedValue&& o) noexcept {
  if (this != &o) {
    value_ = std::exchange(o.value_, nullptr);
    view_ = std::move(o.view_);
    section_ = std::move(o.section_);
    created_ = o.created_;
    error_ = o.error_;
  }
  return *this;
}

LONG SharedValue::Read() const { return value_ ? ::InterlockedCompareExchange(value_, 0, 0) : 0; }

void SharedValue::Write(LONG value) {
  if (value_) ::InterlockedExchange(value_, value);
}

LONG SharedValue::CompareExchange(LONG value, LONG expected) {
  return value_ ? ::InterlockedCompareExchange(value_, value, expected) : 0;
}

}  // namespace qav
