#include "pipes/WriteQueue.h"

#include <cstring>

#include "platform/AppError.h"

namespace qav::pipes {

// Holds the queue's mutex; the OS mutex lets the holder take it again.
class TWriteQueue::Lock {
 public:
  explicit Lock(HANDLE m) : m_(m) { ::WaitForSingleObject(m_, INFINITE); }
  ~Lock() { ::ReleaseMutex(m_); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  HANDLE m_;
};

bool IsControlPacket(const void* data, size_t size, uint32_t* code) {
  if (size != kControlSize) return false;
  uint32_t f[4];
  std::memcpy(f, data, sizeof f);
  if (f[0] != kControlSize || f[1] != kMagic || f[3] != kMagic) return false;
  if (code) *code = f[2];
  return true;
}

PPipeWrite NewPipeWrite(const void* buffer, int32_t count) {
  auto w = std::make_unique<TPipeWrite>();
  w->Count = count;
  if (count > 0) {
    w->Buffer = std::make_unique<uint8_t[]>(static_cast<size_t>(count));
    std::memcpy(w->Buffer.get(), buffer, static_cast<size_t>(count));
  }
  return w;
}

PPipeWrite NewPrefixedWrite(const void* prefix, int32_t prefixCount, const void* buffer, int32_t count) {
  auto w = std::make_unique<TPipeWrite>();
  w->Count = prefixCount + count;
  if (w->Count > 0) {
    w->Buffer = std::make_unique<uint8_t[]>(static_cast<size_t>(w->Count));
    if (prefixCount > 0) std::memcpy(w->Buffer.get(), prefix, static_cast<size_t>(prefixCount));
    if (count > 0) std::memcpy(w->Buffer.get() + prefixCount, buffer, static_cast<size_t>(count));
  }
  return w;
}

TWriteQueue::TWriteQueue() {
  FMutex = ::CreateMutexW(nullptr, FALSE, nullptr);
  if (FMutex) FDataEv = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (FDataEv) FEmptyEv = ::CreateEventW(nullptr, TRUE, TRUE, nullptr);
  if (!FMutex || !FDataEv || !FEmptyEv) {
    DWORD code = ::GetLastError();
    CloseAndInvalidate(FEmptyEv);
    CloseAndInvalidate(FDataEv);
    CloseAndInvalidate(FMutex);
    ::SetLastError(code);
    RaiseLastOSError();
  }
}

TWriteQueue::~TWriteQueue() {
  DiscardAll();
  CloseAndInvalidate(FDataEv);
  CloseAndInvalidate(FEmptyEv);
  CloseAndInvalidate(FMutex);
}

void TWriteQueue::Append(PPipeWrite write) {
  uint32_t size = AccountedSize(write.get());
  FNodes.push_back(std::move(write));
  FDataSize = FDataSize + size;
}

void TWriteQueue::Enqueue(PPipeWrite write) {
  Lock lock(FMutex);
  if (!write) return;
  struct Refresh {
    TWriteQueue* q;
    ~Refresh() { q->RefreshEvents(); }
  } refresh{this};
  if (write->Count <= PacketLimit) Append(std::move(write));
  else EnqueueChunked(std::move(write));
}

void TWriteQueue::EnqueueChunked(PPipeWrite write) {
  Lock lock(FMutex);
  EnqueueStartPacket();
  // The end packet follows the chunks even when a chunk could not be made,
  // so a reader sees a shortened but closed message.
  struct End {
    TWriteQueue* q;
    ~End() { q->EnqueueEndPacket(); }
  } end{this};
  const uint8_t* read = write->Buffer.get();
  while (write->Count > 0) {
    int32_t n = std::min(write->Count, PacketLimit);
    Enqueue(NewPipeWrite(read, n));
    write->Count -= n;
    read += n;
  }
}

void TWriteQueue::EnqueueMarker(uint32_t code) {
  Lock lock(FMutex);
  const uint32_t packet[4] = {kControlSize, kMagic, code, kMagic};
  Enqueue(NewPipeWrite(packet, sizeof packet));
}

void TWriteQueue::EnqueueStartPacket() { EnqueueMarker(kStartCode); }
void TWriteQueue::EnqueueEndPacket() { EnqueueMarker(kEndCode); }

PPipeWrite TWriteQueue::Dequeue() {
  Lock lock(FMutex);
  PPipeWrite result;
  if (!FNodes.empty()) {
    FDataSize = FDataSize - AccountedSize(FNodes.front().get());
    result = std::move(FNodes.front());
    FNodes.pop_front();
    ++FDequeued;
  }
  RefreshEvents();
  return result;
}

void TWriteQueue::DiscardAll() {
  Lock lock(FMutex);
  ::ResetEvent(FDataEv);
  FNodes.clear();
  FDataSize = 0;
  ::SetEvent(FEmptyEv);
}

void TWriteQueue::RefreshEvents() {
  if (!FNodes.empty()) {
    ::SetEvent(FDataEv);
    ::ResetEvent(FEmptyEv);
  } else {
    ::ResetEvent(FDataEv);
    ::SetEvent(FEmptyEv);
  }
}

}  // namespace qav::pipes
