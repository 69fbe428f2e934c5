// A pipe worker stopped with a read or a write outstanding, many times over,
// under Wine. This program replaces the global allocator: every block has a
// guard pattern after it, and while the worker stops, blocks given back are
// filled with a freed-memory pattern and held rather than reused. Whatever the
// system wrote into a buffer or an OVERLAPPED after its owner freed it shows
// as a held block whose pattern is broken, and whatever it took from freed
// memory shows as the pattern in what the peer received.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "pipes/Pipes.h"

namespace {

constexpr unsigned char kFreed = 0xDD;
constexpr unsigned char kGuard = 0xAB;
constexpr size_t kGuardSize = 32;
constexpr size_t kMaxHeld = 1 << 16;

struct alignas(16) BlockHeader {
  size_t size;
};

struct Held {
  unsigned char* data;
  size_t size;
};

std::atomic<bool> gHolding{false};
std::atomic<int> gGuardsBroken{0};
SRWLOCK gHeldLock = SRWLOCK_INIT;
Held gHeld[kMaxHeld];
size_t gHeldCount = 0;

BlockHeader* HeaderOf(void* p) { return static_cast<BlockHeader*>(p) - 1; }

void* Allocate(size_t size) {
  auto* header = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size + kGuardSize));
  if (!header) throw std::bad_alloc();
  header->size = size;
  unsigned char* data = reinterpret_cast<unsigned char*>(header + 1);
  std::memset(data + size, kGuard, kGuardSize);
  return data;
}

void Release(void* p) noexcept {
  if (!p) return;
  BlockHeader* header = HeaderOf(p);
  unsigned char* data = static_cast<unsigned char*>(p);
  for (size_t i = 0; i < kGuardSize; ++i)
    if (data[header->size + i] != kGuard) {
      ++gGuardsBroken;
      break;
    }
  if (gHolding) {
    ::AcquireSRWLockExclusive(&gHeldLock);
    if (gHeldCount < kMaxHeld) {
      std::memset(data, kFreed, header->size);
      gHeld[gHeldCount++] = {data, header->size};
      ::ReleaseSRWLockExclusive(&gHeldLock);
      return;
    }
    ::ReleaseSRWLockExclusive(&gHeldLock);
  }
  std::free(header);
}

// Held blocks whose freed pattern was written over since they were given back;
// then gives them all back for real.
int DamagedHeldBlocks() {
  gHolding = false;
  ::AcquireSRWLockExclusive(&gHeldLock);
  int damaged = 0;
  for (size_t i = 0; i < gHeldCount; ++i) {
    for (size_t j = 0; j < gHeld[i].size; ++j)
      if (gHeld[i].data[j] != kFreed) {
        ++damaged;
        break;
      }
    std::free(HeaderOf(gHeld[i].data));
  }
  gHeldCount = 0;
  ::ReleaseSRWLockExclusive(&gHeldLock);
  return damaged;
}

}  // namespace

void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }

namespace qav::pipes {
namespace {

// A connected message-mode pair: the worker's end (overlapped, as the client
// opens it) and a plain blocking server end the test reads and writes.
struct PipePair {
  explicit PipePair(int n) {
    const std::wstring name = L"\\\\.\\pipe\\qavtest-worker-end-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                              std::to_wstring(n);
    server.reset(::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                    1, 4096, 4096, 0, nullptr));
    client.reset(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr));
    DWORD mode = PIPE_READMODE_MESSAGE;
    ::SetNamedPipeHandleState(client.get(), &mode, nullptr, nullptr);
  }
  UniqueHandle server;
  UniqueHandle client;
};

std::string ReadPacket(HANDLE pipe) {
  std::string out(PacketLimit, '\0');
  DWORD got = 0;
  if (!::ReadFile(pipe, out.data(), static_cast<DWORD>(out.size()), &got, nullptr) && ::GetLastError() != ERROR_MORE_DATA)
    return {};
  out.resize(got);
  return out;
}

// Starts a worker on the pair's client end and returns once it has a read
// outstanding: it reads before it writes in each pass, so the ping it was
// given to write reaching the server means its read has been issued, and the
// server has sent nothing for it to complete with.
std::unique_ptr<TPipeThread> StartWorker(PipePair& pair, TWriteQueue& queue, HANDLE kill) {
  queue.Enqueue(NewPipeWrite("ping", 4));
  auto worker = std::make_unique<TPipeThread>(false, nullptr, ::GetCurrentThreadId(), queue, nullptr,
                                              std::move(pair.client), kill);
  worker->Run();
  EXPECT_EQ(ReadPacket(pair.server.get()), "ping");
  return worker;
}

TEST(PipeWorkerEnd, AWorkerStoppedWithAReadOutstandingLeavesNothingToBeWrittenIntoFreedMemory) {
  for (int i = 0; i < 60; ++i) {
    PipePair pair(i);
    ASSERT_TRUE(IsValidHandle(pair.server.get()) && IsValidHandle(pair.client.get())) << ::GetLastError();
    UniqueHandle kill(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    TWriteQueue queue;
    auto worker = StartWorker(pair, queue, kill.get());

    gHolding = true;
    // In every other round a writer on the server end keeps packets coming
    // while the worker stops, so a read may be completing as it is cancelled.
    std::atomic<bool> feeding{i % 2 == 1};
    std::thread feeder([&] {
      const std::string packet(3000, 'x');
      DWORD wrote = 0;
      while (feeding && ::WriteFile(pair.server.get(), packet.data(), static_cast<DWORD>(packet.size()), &wrote, nullptr)) {
      }
    });
    ::SetEvent(kill.get());
    worker->Wait();
    worker.reset();
    ::Sleep(i % 3);  // the system's late completions, if any, land now
    feeding = false;
    pair.server.reset();  // the feeder's blocked write ends with the pipe
    feeder.join();
    ASSERT_EQ(DamagedHeldBlocks(), 0) << "round " << i << ": memory written after it was freed";
  }
  EXPECT_EQ(gGuardsBroken.load(), 0) << "a write ran past the end of its block";
}

TEST(PipeWorkerEnd, AWorkerStoppedWithAWriteOutstandingNeverSendsFreedBytes) {
  for (int i = 0; i < 30; ++i) {
    PipePair pair(100 + i);
    ASSERT_TRUE(IsValidHandle(pair.server.get()) && IsValidHandle(pair.client.get())) << ::GetLastError();
    UniqueHandle kill(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    TWriteQueue queue;
    auto worker = StartWorker(pair, queue, kill.get());
    // A packet many times the pipe's buffer, which the server does not read
    // until the worker is gone.
    const std::string big(PacketLimit, static_cast<char>('a' + i % 26));
    queue.Enqueue(NewPipeWrite(big.data(), static_cast<int32_t>(big.size())));
    ::Sleep(5 + i % 5);

    gHolding = true;
    ::SetEvent(kill.get());
    worker->Wait();
    worker.reset();
    const std::string got = ReadPacket(pair.server.get());
    EXPECT_EQ(got.find(static_cast<char>(kFreed)), std::string::npos) << "round " << i << ": bytes of freed memory sent";
    EXPECT_TRUE(got.empty() || big.compare(0, got.size(), got) == 0) << "round " << i << ": other bytes than queued";
    ASSERT_EQ(DamagedHeldBlocks(), 0) << "round " << i << ": memory written after it was freed";
  }
  EXPECT_EQ(gGuardsBroken.load(), 0) << "a write ran past the end of its block";
}

}  // namespace
}  // namespace qav::pipes
