#include "pipes/WriteQueue.h"

#include <algorithm>
#include <cstring>

#include "platform/SystemError.h"

namespace qav::pipes {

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
    w->Buffer = std::make_shared_for_overwrite<uint8_t[]>(static_cast<size_t>(count));
    std::memcpy(w->Buffer.get(), buffer, static_cast<size_t>(count));
  }
  return w;
}

PPipeWrite TakePipeWrite(std::string&& bytes) {
  auto w = std::make_unique<TPipeWrite>();
  w->Count = static_cast<int32_t>(bytes.size());
  if (w->Count > 0) {
    // The block is the string itself; the buffer points into it and keeps it.
    auto owner = std::make_shared<std::string>(std::move(bytes));
    w->Buffer = std::shared_ptr<uint8_t[]>(owner, reinterpret_cast<uint8_t*>(owner->data()));
  }
  return w;
}

PPipeWrite NewPrefixedWrite(const void* prefix, int32_t prefixCount, const void* buffer, int32_t count) {
  auto w = std::make_unique<TPipeWrite>();
  w->Count = prefixCount + count;
  if (w->Count > 0) {
    w->Buffer = std::make_shared_for_overwrite<uint8_t[]>(static_cast<size_t>(w->Count));
    if (prefixCount > 0) std::memcpy(w->Buffer.get(), prefix, static_cast<size_t>(prefixCount));
    if (count > 0) std::memcpy(w->Buffer.get() + prefixCount, buffer, static_cast<size_t>(count));
  }
  return w;
}

TWriteQueue::TWriteQueue()
    : FDataEv(::CreateEventW(nullptr, TRUE, FALSE, nullptr)), FEmptyEv(::CreateEventW(nullptr, TRUE, TRUE, nullptr)) {
  if (!FDataEv || !FEmptyEv) RaiseLastOSError();
}

TWriteQueue::~TWriteQueue() { DiscardAll(); }

bool TWriteQueue::Empty() const {
  std::lock_guard<std::mutex> lock(FMutex);
  return FNodes.empty();
}

uint64_t TWriteQueue::EnqueuedCount() const {
  std::lock_guard<std::mutex> lock(FMutex);
  return FEnqueued;
}

void TWriteQueue::Enqueue(PPipeWrite write) {
  if (!write) return;
  std::lock_guard<std::mutex> lock(FMutex);
  ScopeExit refresh([this] { RefreshEventsLocked(); });  // also when a copy could not be made
  EnqueueLocked(std::move(write));
}

void TWriteQueue::EnqueueStartPacket() {
  std::lock_guard<std::mutex> lock(FMutex);
  ScopeExit refresh([this] { RefreshEventsLocked(); });
  EnqueueMarkerLocked(kStartCode);
}

void TWriteQueue::EnqueueEndPacket() {
  std::lock_guard<std::mutex> lock(FMutex);
  ScopeExit refresh([this] { RefreshEventsLocked(); });
  EnqueueMarkerLocked(kEndCode);
}

void TWriteQueue::EnqueueLocked(PPipeWrite write) {
  if (write->Count > PacketLimit) {
    EnqueueChunkedLocked(std::move(write));
    return;
  }
  const uint32_t size = AccountedSize(write.get());
  FNodes.push_back(std::move(write));
  FDataSize += size;
  ++FEnqueued;
}

// The whole message goes in under one hold of the lock, so no other packet
// falls between its start and end packets. The chunks are not copied again:
// each points into the write's block.
void TWriteQueue::EnqueueChunkedLocked(PPipeWrite write) {
  EnqueueMarkerLocked(kStartCode);
  // The end packet follows the chunks even when a chunk could not be made,
  // so a reader sees a shortened but closed message.
  ScopeExit end([this] { EnqueueMarkerLocked(kEndCode); });
  uint8_t* read = write->Buffer.get();
  while (write->Count > 0) {
    const int32_t n = std::min(write->Count, PacketLimit);
    auto chunk = std::make_unique<TPipeWrite>();
    chunk->Buffer = std::shared_ptr<uint8_t[]>(write->Buffer, read);
    chunk->Count = n;
    EnqueueLocked(std::move(chunk));
    write->Count -= n;
    read += n;
  }
}

void TWriteQueue::EnqueueMarkerLocked(uint32_t code) {
  const uint32_t packet[4] = {kControlSize, kMagic, code, kMagic};
  EnqueueLocked(NewPipeWrite(packet, sizeof packet));
}

PPipeWrite TWriteQueue::Dequeue() {
  std::lock_guard<std::mutex> lock(FMutex);
  PPipeWrite result;
  if (!FNodes.empty()) {
    FDataSize -= AccountedSize(FNodes.front().get());
    result = std::move(FNodes.front());
    FNodes.pop_front();
  }
  RefreshEventsLocked();
  return result;
}

void TWriteQueue::DiscardAll() {
  std::lock_guard<std::mutex> lock(FMutex);
  FNodes.clear();
  FDataSize = 0;
  SetSignalsLocked(false);
}

void TWriteQueue::RefreshEventsLocked() {
  if (FNodes.empty() == !FSignalledData) return;  // the events already say so
  SetSignalsLocked(!FNodes.empty());
}

void TWriteQueue::SetSignalsLocked(bool hasData) {
  if (hasData) {
    ::SetEvent(FDataEv.get());
    ::ResetEvent(FEmptyEv.get());
  } else {
    ::ResetEvent(FDataEv.get());
    ::SetEvent(FEmptyEv.get());
  }
  FSignalledData = hasData;
}

}  // namespace qav::pipes
