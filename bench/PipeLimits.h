#pragma once
// The limits the pipe client is measured against: the same messages, framed
// the same way, written to the same kind of pipe and read by the same
// reader, by code that does only that (nothing of the project is used).
#include <windows.h>

#include <cstddef>
#include <string>
#include <vector>

namespace bench {

// A message-mode pipe server in this process that reads every packet until
// each client goes, one client after the other.
class PacketReader {
 public:
  explicit PacketReader(std::wstring name);
  ~PacketReader();
  PacketReader(const PacketReader&) = delete;
  PacketReader& operator=(const PacketReader&) = delete;
  const std::wstring& Name() const { return name_; }

 private:
  static DWORD WINAPI Serve(void* self);
  std::wstring name_;
  HANDLE thread_ = nullptr;
  volatile bool stop_ = false;
};

enum class Limit {
  PlainWrite,           // (a) blocking WriteFile of each packet
  WriteAndFlush,        // (b) the same, FlushFileBuffers after each packet
  WorkerReportsToOwner  // (c) a worker thread writes and flushes each packet and reports it
                        //     with one SendMessageW to a window of the owner's thread,
                        //     which dispatches messages meanwhile
};

// The client end of the named pipe, in message-read mode (waits up to 3 s
// for an instance).
HANDLE OpenClient(const std::wstring& name);

// One packet as the wire carries it.
struct Packet {
  const char* data;
  DWORD size;
};

// The packets of `count` messages like `message`, framed as the client frames
// them (16-byte start and end packets around chunks of 65534 bytes for a
// message longer than that). They point into the message.
std::vector<Packet> Frame(const std::string& message, size_t count);

// Writes the packets to the pipe in order, each by itself (blocking
// WriteFile), after each as the limit says: (a) nothing more, (b) a flush,
// (c) a flush from a worker thread that then reports the packet to a window
// of this thread, which dispatches messages until the last. Returns once the
// reader has read the last.
void WritePackets(Limit limit, HANDLE pipe, const std::vector<Packet>& packets);

// Seconds to send `count` messages of `size` bytes, framed as the client
// frames them (16-byte start and end packets around chunks of 65534 bytes for
// a message longer than that).
double RunLimit(Limit limit, const std::wstring& pipeName, size_t size, size_t count);

}  // namespace bench
