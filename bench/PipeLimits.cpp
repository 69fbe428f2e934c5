/*
 * Frames messages into packets and writes them to a named pipe in one of three ways, against a
 * reader thread in this process. RunLimit builds the message and its packets, opens the client
 * end, and times only WritePackets. PacketReader's thread serves one message-mode instance,
 * reading until each client goes and then taking the next. Packets point into the message and into
 * the static start and end packets, so the message must outlive them.
 */
#include "bench/PipeLimits.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace bench {
namespace {

// A message of exactly 65534 bytes still goes as one packet; 16 MiB (16777216 bytes) gives 256
// full chunks, one of 512 bytes, and start and end: 259 packets.
constexpr size_t kChunk = 65534;
constexpr uint32_t kMagic = 0x4347414D, kStart = 0x424D5453, kEnd = 0x424D5445;
constexpr UINT kPacketSent = WM_USER + 103;
// kAllSent is posted after the last packet and ends the owner's message loop in WritePackets.
constexpr UINT kAllSent = WM_USER + 1;

// Each is four 32-bit words, 16 bytes, and the first word holds that size.
const uint32_t kStartPacket[4] = {16, kMagic, kStart, kMagic}, kEndPacket[4] = {16, kMagic, kEnd, kMagic};

// Lives on WritePackets' stack; this is sound because WritePackets waits for the worker thread
// before it returns.
struct Worker {
  HANDLE pipe;
  const std::vector<Packet>* packets;
  HWND owner;
};

// SendMessageW blocks until the owner's thread handles the message, so each packet costs a
// cross-thread round trip before the next is written.
DWORD WINAPI WriteReportEach(void* p) {
  auto* w = static_cast<Worker*>(p);
  for (const Packet& packet : *w->packets) {
    DWORD wrote = 0;
    ::WriteFile(w->pipe, packet.data, packet.size, &wrote, nullptr);
    ::FlushFileBuffers(w->pipe);
    ::SendMessageW(w->owner, kPacketSent, 0, wrote);
  }
  ::PostMessageW(w->owner, kAllSent, 0, 0);
  return 0;
}

LRESULT CALLBACK OwnerProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == kPacketSent) return 0;
  return ::DefWindowProcW(hwnd, msg, wParam, lParam);
}

}  // namespace

HANDLE OpenClient(const std::wstring& name) {
  const std::wstring path = L"\\\\.\\pipe\\" + name;
  ::WaitNamedPipeW(path.c_str(), 3000);
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  // The server's instance is message-type, and this client reads in message mode.
  DWORD mode = PIPE_READMODE_MESSAGE;
  ::SetNamedPipeHandleState(h, &mode, nullptr, nullptr);
  return h;
}

std::vector<Packet> Frame(const std::string& message, size_t count) {
  std::vector<Packet> packets;
  for (size_t m = 0; m < count; ++m) {
    if (message.size() <= kChunk) {
      packets.push_back({message.data(), static_cast<DWORD>(message.size())});
      continue;
    }
    packets.push_back({reinterpret_cast<const char*>(kStartPacket), 16});
    for (size_t at = 0; at < message.size(); at += kChunk)
      packets.push_back({message.data() + at, static_cast<DWORD>(std::min(kChunk, message.size() - at))});
    packets.push_back({reinterpret_cast<const char*>(kEndPacket), 16});
  }
  return packets;
}

void WritePackets(Limit limit, HANDLE pipe, const std::vector<Packet>& packets) {
  if (limit == Limit::WorkerReportsToOwner) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = &OwnerProc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = L"PipeLimitOwner";
    ::RegisterClassW(&wc);
    HWND owner = ::CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance, nullptr);
    Worker worker{pipe, &packets, owner};
    HANDLE thread = ::CreateThread(nullptr, 0, &WriteReportEach, &worker, 0, nullptr);
    // GetMessageW handles the worker's sent messages within itself, so the loop only has to stop
    // at the posted kAllSent.
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0 && msg.message != kAllSent) ::DispatchMessageW(&msg);
    ::WaitForSingleObject(thread, INFINITE);
    ::CloseHandle(thread);
    ::DestroyWindow(owner);
    return;
  }
  for (const Packet& packet : packets) {
    DWORD wrote = 0;
    ::WriteFile(pipe, packet.data, packet.size, &wrote, nullptr);
    if (limit == Limit::WriteAndFlush) ::FlushFileBuffers(pipe);
  }
  ::FlushFileBuffers(pipe);  // the reader has read the last packet
}

// One pipe instance, connected to one client after the other.
DWORD WINAPI PacketReader::Serve(void* p) {
  auto* self = static_cast<PacketReader*>(p);
  std::vector<char> buffer(1 << 20);
  HANDLE pipe = ::CreateNamedPipeW((L"\\\\.\\pipe\\" + self->name_).c_str(), PIPE_ACCESS_DUPLEX,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 1 << 16, 1 << 16, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return 1;
  for (;;) {
    // ERROR_PIPE_CONNECTED means a client connected before ConnectNamedPipe was called. stop_ is
    // checked after connecting because the destructor wakes this call by opening a client.
    const bool connected = ::ConnectNamedPipe(pipe, nullptr) || ::GetLastError() == ERROR_PIPE_CONNECTED;
    if (!connected || self->stop_) return 0;
    for (;;) {
      DWORD got = 0;
      // ERROR_MORE_DATA means a message longer than the 1 MiB buffer has more to read, so reading
      // goes on; any other failure means the client has gone.
      if (!::ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) &&
          ::GetLastError() != ERROR_MORE_DATA)
        break;
    }
    ::DisconnectNamedPipe(pipe);
  }
}

PacketReader::PacketReader(std::wstring name) : name_(std::move(name)) {
  thread_ = ::CreateThread(nullptr, 0, &Serve, this, 0, nullptr);
  ::Sleep(50);  // the instance exists
}

PacketReader::~PacketReader() {
  stop_ = true;
  // The wake-up client unblocks ConnectNamedPipe, so Serve sees stop_ and returns.
  HANDLE wake = ::CreateFileW((L"\\\\.\\pipe\\" + name_).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (wake != INVALID_HANDLE_VALUE) ::CloseHandle(wake);
  ::WaitForSingleObject(thread_, 5000);
  ::CloseHandle(thread_);
}

double RunLimit(Limit limit, const std::wstring& pipeName, size_t size, size_t count) {
  const std::string message(size, 'x');
  const std::vector<Packet> packets = Frame(message, count);
  HANDLE pipe = OpenClient(pipeName);
  LARGE_INTEGER frequency, t0, t1;
  ::QueryPerformanceFrequency(&frequency);
  ::QueryPerformanceCounter(&t0);
  // Only the writes are timed; framing and opening the pipe come before t0.
  WritePackets(limit, pipe, packets);
  ::QueryPerformanceCounter(&t1);
  ::CloseHandle(pipe);
  return static_cast<double>(t1.QuadPart - t0.QuadPart) / static_cast<double>(frequency.QuadPart);
}

}  // namespace bench
