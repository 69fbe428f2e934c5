#pragma once
// Write queue and packet framing of the pipe unit. Writes are copied into
// TPipeWrite records and queued; the pipe worker takes them out in order and
// writes each as one message of a message-mode pipe. A write of more than
// PacketLimit bytes becomes a multi-packet message: a 16-byte start control
// packet, the data in chunks of at most PacketLimit bytes, an end packet.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/Handle.h"

namespace qav::pipes {

constexpr int32_t PacketLimit = 65534;

// How many packets a message of `count` bytes travels as: one, or a start
// packet, its chunks and an end packet.
constexpr size_t PacketCount(size_t count) {
  constexpr size_t limit = PacketLimit;
  return count <= limit ? 1 : (count + limit - 1) / limit + 2;
}

// Control packet: 16 (LE), "MAGC", code, "MAGC".
constexpr uint32_t kControlSize = 16;
constexpr uint32_t kMagic = 0x4347414D;     // "MAGC"
constexpr uint32_t kStartCode = 0x424D5453;  // "STMB"
constexpr uint32_t kEndCode = 0x424D5445;    // "ETMB"

// Memory charged for a queued node: its record's bytes plus 28, or 12 for a
// node without a record.
constexpr uint32_t kNodeOverhead = 28;
constexpr uint32_t kEmptyNodeSize = 12;

// Whether the packet is a control packet; its code when it is.
bool IsControlPacket(const void* data, size_t size, uint32_t* code = nullptr);

struct TPipeWrite {
  // The bytes; no block when Count is 0. The chunks of a split write point
  // into the block of the write they come from, which they keep alive.
  std::shared_ptr<uint8_t[]> Buffer;
  int32_t Count = 0;
};
using PPipeWrite = std::unique_ptr<TPipeWrite>;

// The count a write of this many bytes has, when one write can carry them.
inline std::optional<int32_t> PipeWriteCount(size_t bytes) {
  if (bytes > static_cast<size_t>(INT32_MAX)) return std::nullopt;
  return static_cast<int32_t>(bytes);
}

PPipeWrite NewPipeWrite(const void* buffer, int32_t count);
// A write that owns the caller's bytes, taken over without a copy; the count
// must fit (PipeWriteCount).
PPipeWrite TakePipeWrite(std::string&& bytes);
PPipeWrite NewPrefixedWrite(const void* prefix, int32_t prefixCount, const void* buffer, int32_t count);
inline void FreePipeWrite(PPipeWrite& write) { write.reset(); }

using qav::CloseAndInvalidate;
using qav::IsValidHandle;

class TWriteQueue {
 public:
  // Raises the system's last-error exception when an event cannot be made.
  TWriteQueue();
  virtual ~TWriteQueue();
  TWriteQueue(const TWriteQueue&) = delete;
  TWriteQueue& operator=(const TWriteQueue&) = delete;

  void Enqueue(PPipeWrite write);  // takes ownership; nullptr changes nothing
  void EnqueueStartPacket();
  void EnqueueEndPacket();
  PPipeWrite Dequeue();            // nullptr when empty
  void DiscardAll();

  HANDLE DataEvent() const { return FDataEv.get(); }    // signalled while nodes are queued
  HANDLE EmptyEvent() const { return FEmptyEv.get(); }  // signalled while none are
  uint32_t DataSize() const { return FDataSize; }       // a snapshot, read without the lock
  bool Empty() const;
  // Packets queued since the queue was made.
  uint64_t EnqueuedCount() const;

  static uint32_t AccountedSize(const TPipeWrite* write) {
    return write ? static_cast<uint32_t>(write->Count) + kNodeOverhead : kEmptyNodeSize;
  }

 private:
  // Each public operation takes the lock once; these run under it.
  void EnqueueLocked(PPipeWrite write);
  void EnqueueChunkedLocked(PPipeWrite write);
  void EnqueueMarkerLocked(uint32_t code);
  void RefreshEventsLocked();
  void SetSignalsLocked(bool hasData);

  mutable std::mutex FMutex;
  UniqueHandle FDataEv;
  UniqueHandle FEmptyEv;
  bool FSignalledData = false;  // which event is set now: they change only when this does
  std::atomic<uint32_t> FDataSize{0};
  std::deque<PPipeWrite> FNodes;  // head at the front
  uint64_t FEnqueued = 0;
};

}  // namespace qav::pipes
