#pragma once
// Byte streams of the pipe unit: a memory stream whose capacity grows by a
// rule of its own (TFastMemStream), and a stream over an open file handle.
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "platform/Handle.h"

namespace qav::pipes {

class TStream {
 public:
  virtual ~TStream() = default;
  virtual int64_t Size() const = 0;
  virtual int64_t Position() const = 0;
  virtual void SetPosition(int64_t position) = 0;
  virtual size_t Read(void* buffer, size_t count) = 0;
  virtual size_t Write(const void* buffer, size_t count) = 0;
};

class TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;
  ~TMemoryStream() override = default;
  int64_t Size() const override { return static_cast<int64_t>(FSize); }
  int64_t Position() const override { return static_cast<int64_t>(FPosition); }
  void SetPosition(int64_t position) override { FPosition = position < 0 ? 0 : static_cast<size_t>(position); }
  size_t Read(void* buffer, size_t count) override;
  size_t Write(const void* buffer, size_t count) override;
  void Clear();  // size and position 0, memory given back
  size_t Capacity() const { return FCapacity; }
  const uint8_t* Memory() const { return FMemory.get(); }

 protected:
  // The capacity to take for a need of `needed` bytes (0: release).
  virtual size_t AdjustCapacity(size_t needed) { return needed; }

 private:
  struct FreeDeleter { void operator()(uint8_t* p) const { std::free(p); } };
  void SetCapacity(size_t needed);
  std::unique_ptr<uint8_t, FreeDeleter> FMemory;
  size_t FSize = 0, FPosition = 0, FCapacity = 0;
};

// Grows by 65535 bytes up to a need of 65535, beyond that by a quarter.
class TFastMemStream final : public TMemoryStream {
 public:
  static constexpr size_t kSmallStep = 0xFFFF;

 protected:
  size_t AdjustCapacity(size_t needed) override;
};

// Reads and writes an open file at its position; never closes it.
class THandleStream final : public TStream {
 public:
  explicit THandleStream(HANDLE h) : FHandle(h) {}
  int64_t Size() const override;
  int64_t Position() const override;
  void SetPosition(int64_t position) override;
  size_t Read(void* buffer, size_t count) override;
  size_t Write(const void* buffer, size_t count) override;

 private:
  HANDLE FHandle;
};

// The store of a multi-packet message being received: a temporary file
// ("PMM" prefix) deleted when closed, or memory when no file can be made.
class TPipeMultiMsg {
 public:
  TPipeMultiMsg();
  virtual ~TPipeMultiMsg();
  TPipeMultiMsg(const TPipeMultiMsg&) = delete;
  TPipeMultiMsg& operator=(const TPipeMultiMsg&) = delete;
  TStream& Stream() { return *FStream; }
  bool InFile() const { return FHandle.valid(); }

 private:
  void OpenBacking();
  UniqueHandle FHandle;  // the system deletes the file when it is closed
  std::unique_ptr<TStream> FStream;
};

}  // namespace qav::pipes
