/*
 * Reads and writes a growable memory block and an open file handle behind the TStream interface,
 * and picks the store of a multi-packet message. TMemoryStream keeps size, position and capacity
 * apart and asks AdjustCapacity how much to allocate, which TFastMemStream overrides to grow in
 * steps. TPipeMultiMsg tries a delete-on-close temporary file first and falls back to a
 * TFastMemStream when none can be made.
 */
#include "pipes/Streams.h"

#include <cstring>
#include <new>

#include "pipes/WriteQueue.h"

namespace qav::pipes {

size_t TMemoryStream::Read(void* buffer, size_t count) {
  // A position at or past the end reads nothing, so SetPosition may move beyond the data.
  if (FPosition >= FSize) return 0;
  size_t n = std::min(count, FSize - FPosition);
  std::memcpy(buffer, FMemory.get() + FPosition, n);
  FPosition += n;
  return n;
}

size_t TMemoryStream::Write(const void* buffer, size_t count) {
  if (count == 0) return 0;
  size_t end = FPosition + count;
  // Growth goes through AdjustCapacity; for TFastMemStream a need of 100 bytes takes 65635, and a
  // need of 100000 takes 125000.
  if (end > FCapacity) SetCapacity(end);
  std::memcpy(FMemory.get() + FPosition, buffer, count);
  FPosition = end;
  if (end > FSize) FSize = end;
  return count;
}

void TMemoryStream::Clear() {
  FSize = FPosition = 0;
  SetCapacity(0);
}

void TMemoryStream::SetCapacity(size_t needed) {
  size_t capacity = AdjustCapacity(needed);
  if (capacity == FCapacity) return;
  if (capacity == 0) {
    FMemory.reset();
  } else if (FCapacity == 0) {
    // The first block is zero-filled; later blocks move with realloc.
    FMemory.reset(static_cast<uint8_t*>(std::calloc(capacity, 1)));
    if (!FMemory) throw std::bad_alloc();
  } else {
    void* grown = std::realloc(FMemory.get(), capacity);
    if (!grown) throw std::bad_alloc();
    (void)FMemory.release();
    FMemory.reset(static_cast<uint8_t*>(grown));
  }
  FCapacity = capacity;
}

size_t TFastMemStream::AdjustCapacity(size_t needed) {
  if (needed == 0) return 0;
  return needed <= kSmallStep ? needed + kSmallStep : needed + needed / 4;
}

int64_t THandleStream::Size() const {
  LARGE_INTEGER size{};
  return ::GetFileSizeEx(FHandle, &size) ? size.QuadPart : 0;
}

int64_t THandleStream::Position() const {
  LARGE_INTEGER zero{}, pos{};
  return ::SetFilePointerEx(FHandle, zero, &pos, FILE_CURRENT) ? pos.QuadPart : 0;
}

void THandleStream::SetPosition(int64_t position) {
  LARGE_INTEGER to{};
  to.QuadPart = position;
  ::SetFilePointerEx(FHandle, to, nullptr, FILE_BEGIN);
}

namespace {
constexpr size_t kLargestFileTransfer = size_t{1} << 30;  // ReadFile and WriteFile take a 32-bit count
}

size_t THandleStream::Read(void* buffer, size_t count) {
  DWORD got = 0;
  // Larger counts are capped, so the DWORD cast cannot wrap and the caller gets a short read
  // instead.
  if (!::ReadFile(FHandle, buffer, static_cast<DWORD>(std::min(count, kLargestFileTransfer)), &got, nullptr)) return 0;
  return got;
}

size_t THandleStream::Write(const void* buffer, size_t count) {
  DWORD wrote = 0;
  if (!::WriteFile(FHandle, buffer, static_cast<DWORD>(std::min(count, kLargestFileTransfer)), &wrote, nullptr))
    return 0;
  return wrote;
}

TPipeMultiMsg::TPipeMultiMsg() { OpenBacking(); }

void TPipeMultiMsg::OpenBacking() {
  wchar_t folder[MAX_PATH] = {};
  wchar_t name[MAX_PATH] = {};
  DWORD n = ::GetTempPathW(MAX_PATH, folder);
  if (n > 0 && n < MAX_PATH && ::GetTempFileNameW(folder, L"PMM", 0, name)) {
    FHandle.reset(::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    // GetTempFileNameW with a unique value of 0 has already made the file, so it is deleted when
    // it cannot be opened.
    if (!FHandle) ::DeleteFileW(name);
  }
  if (FHandle) FStream = std::make_unique<THandleStream>(FHandle.get());
  else FStream = std::make_unique<TFastMemStream>();
}

TPipeMultiMsg::~TPipeMultiMsg() {
  FStream.reset();  // before the file it reads goes
}

}  // namespace qav::pipes
