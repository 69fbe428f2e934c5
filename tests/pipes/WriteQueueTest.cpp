// Write queue, packet framing and the receive streams.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <thread>

#include "pipes/Streams.h"
#include "pipes/WriteQueue.h"

namespace qav::pipes {
namespace {

bool Signalled(HANDLE e) { return ::WaitForSingleObject(e, 0) == WAIT_OBJECT_0; }

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  // Adding i / 256 keeps the sequence from repeating every 256 bytes.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 13 + i / 256);
  return v;
}

// The packets a write of n bytes becomes, as sizes (control packets as -1 start / -2 end).
std::vector<int> PacketsOf(size_t n, std::vector<uint8_t>* joined = nullptr) {
  TWriteQueue q;
  auto data = Pattern(n);
  q.Enqueue(NewPipeWrite(data.data(), static_cast<int32_t>(n)));
  std::vector<int> sizes;
  // Dequeue returns null once the queue is empty, which ends the loop after the write's last
  // packet.
  while (auto w = q.Dequeue()) {
    uint32_t code = 0;
    // Control packets are recorded by kind only, and their bytes stay out of joined so it holds
    // just the payload.
    if (IsControlPacket(w->Buffer.get(), static_cast<size_t>(w->Count), &code)) {
      sizes.push_back(code == kStartCode ? -1 : -2);
    } else {
      sizes.push_back(w->Count);
      if (joined) joined->insert(joined->end(), w->Buffer.get(), w->Buffer.get() + w->Count);
    }
  }
  return sizes;
}

TEST(Framing, WritesUpToTheLimitAreOnePacketLargerOnesAreSplit) {
  // Chunks hold at most 65534 bytes: a write of that size or less, even an empty one, stays one
  // packet, while 65535 becomes start, 65534, 1, end.
  EXPECT_EQ(PacketsOf(0), (std::vector<int>{0}));
  EXPECT_EQ(PacketsOf(1), (std::vector<int>{1}));
  EXPECT_EQ(PacketsOf(65534), (std::vector<int>{65534}));
  EXPECT_EQ(PacketsOf(65535), (std::vector<int>{-1, 65534, 1, -2}));
  // 131068 is exactly two full chunks with no tail; one byte more adds a 1-byte tail.
  EXPECT_EQ(PacketsOf(131068), (std::vector<int>{-1, 65534, 65534, -2}));
  EXPECT_EQ(PacketsOf(131069), (std::vector<int>{-1, 65534, 65534, 1, -2}));
}

TEST(Framing, PacketCountIsTheNumberOfPacketsAWriteBecomes) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{65534}, size_t{65535}, size_t{131068}, size_t{131069}, size_t{1} << 20})
    EXPECT_EQ(PacketCount(n), PacketsOf(n).size()) << n;
}

TEST(Framing, ChunksJoinToTheOriginalBytes) {
  std::vector<uint8_t> joined;
  auto sizes = PacketsOf(1 << 20, &joined);
  // 1048576 / 65534 is 16 full chunks with 32 bytes left over, so 17 data packets plus start and
  // end make 19.
  EXPECT_EQ(sizes.size(), (1u << 20) / 65534 + 1 + 2);
  EXPECT_EQ(joined, Pattern(1 << 20));
}

TEST(Framing, ControlPacketBytes) {
  TWriteQueue q;
  q.EnqueueStartPacket();
  q.EnqueueEndPacket();
  auto start = q.Dequeue(), end = q.Dequeue();
  ASSERT_EQ(start->Count, 16);
  // Start and end packets are 16 bytes each and differ from each other in a single byte.
  EXPECT_EQ(std::memcmp(start->Buffer.get(), "\x10\x00\x00\x00MAGCSTMBMAGC", 16), 0);
  EXPECT_EQ(std::memcmp(end->Buffer.get(), "\x10\x00\x00\x00MAGCETMBMAGC", 16), 0);
  // Sixteen bytes that differ in size field or magic are data.
  EXPECT_FALSE(IsControlPacket("\x11\x00\x00\x00MAGCSTMBMAGC", 16));
  EXPECT_FALSE(IsControlPacket("\x10\x00\x00\x00MAGCSTMBMAGX", 16));
  // The right bytes with a 17th appended are data: a control packet must be exactly 16 bytes long.
  EXPECT_FALSE(IsControlPacket("\x10\x00\x00\x00MAGCSTMBMAGC?", 17));
}

TEST(WriteQueue, AccountedSizesAndEvents) {
  TWriteQueue q;
  EXPECT_TRUE(q.Empty());
  EXPECT_TRUE(Signalled(q.EmptyEvent()));
  EXPECT_FALSE(Signalled(q.DataEvent()));
  char bytes[100] = {};
  q.Enqueue(NewPipeWrite(bytes, 100));
  // Each packet is charged its byte count plus 28, so 100 bytes count as 128 and the 16-byte start
  // packet below as 44.
  EXPECT_EQ(q.DataSize(), 128u);
  EXPECT_FALSE(q.Empty());
  EXPECT_TRUE(Signalled(q.DataEvent()));
  EXPECT_FALSE(Signalled(q.EmptyEvent()));
  auto w = q.Dequeue();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Count, 100);
  EXPECT_EQ(q.DataSize(), 0u);
  EXPECT_TRUE(q.Empty());
  EXPECT_TRUE(Signalled(q.EmptyEvent()));
  EXPECT_FALSE(Signalled(q.DataEvent()));
  EXPECT_EQ(q.Dequeue(), nullptr);
  q.EnqueueStartPacket();
  EXPECT_EQ(q.DataSize(), 44u);
}

TEST(WriteQueue, EnqueueOfNothingChangesNothing) {
  TWriteQueue q;
  q.Enqueue(nullptr);
  EXPECT_EQ(q.DataSize(), 0u);
  EXPECT_TRUE(Signalled(q.EmptyEvent()));
  EXPECT_FALSE(Signalled(q.DataEvent()));
}

TEST(WriteQueue, SplitWriteIsChargedForItsPacketsAndDiscardedWhole) {
  TWriteQueue q;
  auto data = Pattern(65535);
  q.Enqueue(NewPipeWrite(data.data(), 65535));
  // The split write is charged as its four packets: start 44, 65534 + 28, 1 + 28 and end 44;
  // DiscardAll drops them together.
  EXPECT_EQ(q.DataSize(), 44u + (65534 + 28) + (1 + 28) + 44u);
  q.DiscardAll();
  EXPECT_EQ(q.DataSize(), 0u);
  EXPECT_TRUE(q.Empty());
  EXPECT_TRUE(Signalled(q.EmptyEvent()));
  EXPECT_FALSE(Signalled(q.DataEvent()));
}

TEST(WriteQueue, PrefixedWriteHoldsPrefixThenBuffer) {
  auto w = NewPrefixedWrite("12345678", 8, "abc", 3);
  ASSERT_EQ(w->Count, 11);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(w->Buffer.get()), 11), "12345678abc");
  // A zero-length write holds no buffer at all, and FreePipeWrite sets the pointer it is given to
  // null.
  auto empty = NewPipeWrite(nullptr, 0);
  EXPECT_EQ(empty->Count, 0);
  EXPECT_EQ(empty->Buffer, nullptr);
  FreePipeWrite(empty);
  EXPECT_EQ(empty, nullptr);
}

TEST(WriteQueue, ProducersOnSeveralThreadsNeverInterleaveASplitWrite) {
  TWriteQueue q;
  auto big = Pattern(200000);
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t)
    producers.emplace_back([&] {
      for (int i = 0; i < 20; ++i) q.Enqueue(NewPipeWrite(big.data(), static_cast<int32_t>(big.size())));
    });
  for (auto& p : producers) p.join();
  int depth = 0, messages = 0;
  while (auto w = q.Dequeue()) {
    uint32_t code = 0;
    if (IsControlPacket(w->Buffer.get(), static_cast<size_t>(w->Count), &code)) {
      depth += code == kStartCode ? 1 : -1;
      // Every 200000-byte write spans several chunks and arrives bracketed; a depth above 1 would
      // mean one producer's start fell inside another's write. 4 producers times 20 writes gives
      // 80 closed messages.
      ASSERT_TRUE(depth == 0 || depth == 1);
      if (depth == 0) ++messages;
    }
  }
  EXPECT_EQ(messages, 80);
}

TEST(FastMemStream, CapacityGrowthRule) {
  TFastMemStream s;
  std::vector<char> bytes(200000, 'x');
  s.Write(bytes.data(), 65535);
  // Expected growth: a need under 65536 bytes gets capacity need + 65535 (65535 to 131070, 10 to
  // 65545); from 65536 on it gets need + need / 4 (65536 to 81920). Clear drops the storage back
  // to capacity 0.
  EXPECT_EQ(s.Capacity(), 131070u);
  s.Clear();
  EXPECT_EQ(s.Capacity(), 0u);
  EXPECT_EQ(s.Size(), 0);
  s.Write(bytes.data(), 65536);
  EXPECT_EQ(s.Capacity(), 81920u);
  s.Clear();
  s.Write(bytes.data(), 10);
  EXPECT_EQ(s.Capacity(), 10u + 65535u);
  s.Write(bytes.data(), 100);  // still within capacity: unchanged
  EXPECT_EQ(s.Capacity(), 10u + 65535u);
  s.SetPosition(0);
  char back[110];
  // After 10 + 100 bytes, reading from position 0 returns all 110.
  EXPECT_EQ(s.Read(back, sizeof back), 110u);
}

TEST(MultiMsg, StoresInADeleteOnCloseTemporaryFile) {
  wchar_t temp[MAX_PATH];
  ::GetTempPathW(MAX_PATH, temp);
  auto countPmm = [&] {
    WIN32_FIND_DATAW fd;
    // Counts files matching PMM*.tmp in the temp directory; one more is expected while m lives and
    // the earlier count once it is destroyed.
    UniqueFindHandle h(::FindFirstFileW((std::wstring(temp) + L"PMM*.tmp").c_str(), &fd));
    int n = 0;
    if (h) {
      do ++n; while (::FindNextFileW(h.get(), &fd));
    }
    return n;
  };
  int before = countPmm();
  {
    TPipeMultiMsg m;
    EXPECT_TRUE(m.InFile());
    auto data = Pattern(300000);
    m.Stream().Write(data.data(), data.size());
    m.Stream().SetPosition(0);
    std::vector<uint8_t> back(data.size());
    EXPECT_EQ(m.Stream().Read(back.data(), back.size()), data.size());
    EXPECT_EQ(back, data);
    EXPECT_EQ(countPmm(), before + 1);
  }
  EXPECT_EQ(countPmm(), before);
}

TEST(WriteQueue, AMessageLongerThanOneWriteHasNoCount) {
  EXPECT_EQ(PipeWriteCount(0), 0);
  EXPECT_EQ(PipeWriteCount(25), 25);
  EXPECT_EQ(PipeWriteCount(size_t{INT32_MAX}), INT32_MAX);
  // Sizes up to INT32_MAX fit the write's int32 count; one byte more has no count and yields
  // nullopt.
  EXPECT_EQ(PipeWriteCount(size_t{INT32_MAX} + 1), std::nullopt);
}

}  // namespace
}  // namespace qav::pipes
