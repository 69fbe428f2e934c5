// Throughput and latency of TPipeClient beside a raw overlapped WriteFile
// loop on the same kind of pipe, in the same run. The server is a thread of
// this process that reads every packet (and answers "ECHO:" messages), so
// both paths pay the same reader. Prints a table; asserts nothing.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "pipes/Pipes.h"
#include "tools/harness/Harness.h"

using namespace qav::pipes;
using Clock = std::chrono::steady_clock;

namespace {

// Reads packets until the client goes; answers a packet beginning "ECHO:".
void ServeOnce(HANDLE pipe) {
  std::vector<char> buffer(1 << 20);
  for (;;) {
    DWORD got = 0;
    BOOL ok = ::ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr);
    if (!ok && ::GetLastError() == ERROR_MORE_DATA) continue;
    if (!ok) break;
    if (got >= 5 && std::memcmp(buffer.data(), "ECHO:", 5) == 0) {
      DWORD wrote = 0;
      ::WriteFile(pipe, buffer.data() + 5, got - 5, &wrote, nullptr);
    }
  }
}

class BenchServer {
 public:
  explicit BenchServer(std::wstring name) : name_(std::move(name)) {
    thread_ = std::thread([this] {
      for (;;) {
        HANDLE pipe = ::CreateNamedPipeW((L"\\\\.\\pipe\\" + name_).c_str(), PIPE_ACCESS_DUPLEX,
                                         PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES,
                                         1 << 20, 1 << 20, 0, nullptr);
        ready_ = true;
        if (!::ConnectNamedPipe(pipe, nullptr) && ::GetLastError() != ERROR_PIPE_CONNECTED) {
          ::CloseHandle(pipe);
          break;
        }
        if (stop_) {
          ::CloseHandle(pipe);
          break;
        }
        ServeOnce(pipe);
        ::DisconnectNamedPipe(pipe);
        ::CloseHandle(pipe);
      }
    });
    while (!ready_) ::Sleep(1);
  }
  ~BenchServer() {
    stop_ = true;
    HANDLE h = ::CreateFileW((L"\\\\.\\pipe\\" + name_).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    thread_.join();
  }

 private:
  std::wstring name_;
  std::thread thread_;
  std::atomic<bool> ready_{false}, stop_{false};
};

struct Figure {
  double seconds;
  size_t messages;
  size_t bytes;
};

Figure ClientRun(const std::wstring& pipe, size_t size, size_t count) {
  TPipeClient c;
  c.SetPipeName(pipe);
  c.Connect(3000, true);
  std::string data(size, 'x');
  auto t0 = Clock::now();
  for (size_t i = 0; i < count; ++i) c.Write(data.data(), static_cast<int32_t>(size));
  c.FlushPipeBuffers();
  // FlushPipeBuffers returns when the worker has taken the last write; the
  // worker's own flush then waits for the reader: end with a round trip.
  c.Write("ECHO:", 5);
  c.WaitForReply(60000);
  return {std::chrono::duration<double>(Clock::now() - t0).count(), count, size * count};
}

// The same bytes with the same framing, written straight from this thread:
// overlapped WriteFile, wait, next. With flushAfterEach it also waits for the
// reader after every packet, as the worker does.
Figure RawRun(const std::wstring& pipe, size_t size, size_t count, bool flushAfterEach) {
  ::WaitNamedPipeW((L"\\\\.\\pipe\\" + pipe).c_str(), 3000);
  HANDLE h = ::CreateFileW((L"\\\\.\\pipe\\" + pipe).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
  DWORD mode = PIPE_READMODE_MESSAGE;
  ::SetNamedPipeHandleState(h, &mode, nullptr, nullptr);
  OVERLAPPED o{};
  o.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  TWriteQueue framing;
  std::string data(size, 'x');
  auto t0 = Clock::now();
  for (size_t i = 0; i < count; ++i) {
    framing.Enqueue(NewPipeWrite(data.data(), static_cast<int32_t>(size)));
    while (auto packet = framing.Dequeue()) {
      DWORD n = 0;
      ::ResetEvent(o.hEvent);
      if (!::WriteFile(h, packet->Buffer.get(), static_cast<DWORD>(packet->Count), &n, &o) &&
          ::GetLastError() == ERROR_IO_PENDING)
        ::GetOverlappedResult(h, &o, &n, TRUE);
      if (flushAfterEach) ::FlushFileBuffers(h);
    }
  }
  ::FlushFileBuffers(h);
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  ::CloseHandle(o.hEvent);
  ::CloseHandle(h);
  return {seconds, count, size * count};
}

double RoundTripMicros(const std::wstring& pipe, int rounds) {
  TPipeClient c;
  c.SetPipeName(pipe);
  c.Connect(3000, true);
  c.Write("ECHO:warm", 9);
  c.WaitForReply(10000);
  auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    c.Write("ECHO:ping", 9);
    c.WaitForReply(10000);
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / rounds;
}

void Row(const char* label, const Figure& f, const Figure* base) {
  double mbps = f.bytes / f.seconds / (1 << 20), mps = f.messages / f.seconds;
  std::printf("| %-38s | %10.1f | %12.0f |", label, mbps, mps);
  if (base) std::printf(" %8.2f |\n", (f.bytes / f.seconds) / (base->bytes / base->seconds));
  else std::printf("    1.00 |\n");
}

}  // namespace

int main() {
  const std::wstring pipe = L"qavbench-" + std::to_wstring(::GetCurrentProcessId());
  BenchServer server(pipe);
  struct Case { const char* name; size_t size, count; };
  const Case cases[] = {{"64 B", 64, 5000}, {"64 KiB", 64 << 10, 800}, {"16 MiB", 16 << 20, 8}};
  std::printf("| %-38s | %10s | %12s | %8s |\n", "pipe unit (same pipe, same run)", "MB/s", "messages/s", "ratio");
  std::printf("|%s|%s|%s|%s|\n", std::string(40, '-').c_str(), std::string(12, '-').c_str(),
              std::string(14, '-').c_str(), std::string(10, '-').c_str());
  for (const Case& c : cases) {
    Figure raw = RawRun(pipe, c.size, c.count, false);
    Figure rawFlush = RawRun(pipe, c.size, c.count, true);
    Figure client = ClientRun(pipe, c.size, c.count);
    std::string l1 = std::string(c.name) + ": raw overlapped WriteFile";
    std::string l2 = std::string(c.name) + ": raw, flush after each packet";
    std::string l3 = std::string(c.name) + ": TPipeClient";
    Row(l1.c_str(), raw, nullptr);
    Row(l2.c_str(), rawFlush, &raw);
    Row(l3.c_str(), client, &raw);
  }
  std::printf("\nround trip of a 9-byte message through TPipeClient and back: %.0f us\n", RoundTripMicros(pipe, 300));
  return 0;
}
