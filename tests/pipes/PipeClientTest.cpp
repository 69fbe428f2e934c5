// TPipeClient against the stand-in pipe server (its own process) and against
// a raw server end made in the test, under Wine.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "pipes/Pipes.h"
#include "tests/support/RowNames.h"
#include "tools/harness/Harness.h"

namespace qav::test {
namespace {

using namespace qav::pipes;

// What the server sends back for "SEND:<n>", and test data of any size.
std::string Pattern(size_t n) { return ServerPattern(n); }

std::string Bytes(TStream& stream) {
  std::string out(static_cast<size_t>(stream.Size()), '\0');
  stream.SetPosition(0);
  size_t done = 0;
  while (done < out.size()) {
    size_t n = stream.Read(out.data() + done, out.size() - done);
    if (n == 0) break;
    done += n;
  }
  out.resize(done);
  return out;
}

// A client whose events are recorded.
struct Recorder {
  explicit Recorder(TPipeClient& c) {
    c.OnPipeMessage = [this](TPipeClient&, HPIPE, TStream& s) { messages.push_back(Bytes(s)); };
    c.OnPipeSent = [this](TPipeClient&, HPIPE, uint32_t size) { sent.push_back(size); };
    c.OnPipeError = [this](TPipeClient&, HPIPE, TPipeContext ctx, int32_t code) {
      errors.push_back(code);
      contexts.push_back(ctx);
    };
    c.OnPipeDisconnect = [this](TPipeClient&, HPIPE) { ++disconnects; };
    c.OnNotifyException = [this](TPipeClient&, std::exception_ptr e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        exceptions.push_back(x.what());
      }
    };
  }
  std::vector<std::string> messages;
  std::vector<uint32_t> sent;
  std::vector<int32_t> errors;
  std::vector<TPipeContext> contexts;
  std::vector<std::string> exceptions;
  int disconnects = 0;
};

bool ConnectTo(TPipeClient& c, const PipeServerProcess& s) {
  c.SetPipeName(s.pipeName());
  return c.Connect(3000, true);
}

// A client connected to a stand-in server of its own, its events recorded.
class ConnectedClient : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ConnectTo(c, s)); }
  PipeServerProcess s;
  TPipeClient c;
  Recorder r{c};
};

// ---- Connecting -----------------------------------------------------------------

TEST(PipeClientConnect, NoServerGivesFalseWithoutAnException) {
  TPipeClient c;
  c.SetPipeName(L"qavtest-nobody-serves-this");
  auto start = ::GetTickCount();
  EXPECT_FALSE(c.Connect(3000, true));
  EXPECT_LT(::GetTickCount() - start, 1000u) << "with no server there is nothing to wait for";
  EXPECT_FALSE(c.Connected());
  EXPECT_EQ(c.Pipe(), INVALID_HANDLE_VALUE);
}

TEST(PipeClientConnect, ServerGivesTrueAndAValidPipe) {
  PipeServerProcess s;
  TPipeClient c;
  EXPECT_TRUE(ConnectTo(c, s));
  EXPECT_TRUE(c.Connected());
  EXPECT_TRUE(IsValidHandle(c.Pipe()));
  EXPECT_TRUE(c.Connect(3000, true));  // already connected: nothing changes
}

TEST(PipeClientConnect, BusyServerGivesFalseAfterTheWait) {
  PipeServerProcess s(L"--instances 1");
  TPipeClient first, second;
  ASSERT_TRUE(ConnectTo(first, s));
  second.SetPipeName(s.pipeName());
  auto start = ::GetTickCount();
  EXPECT_FALSE(second.Connect(1000, true));
  EXPECT_GE(::GetTickCount() - start, 900u);  // it did wait for a free instance
}

TEST(PipeClientConnect, OpenWithoutWorkerThenStart) {
  PipeServerProcess s;
  TPipeClient c;
  Recorder r(c);
  c.SetPipeName(s.pipeName());
  ASSERT_TRUE(c.Connect(3000, false));
  EXPECT_FALSE(c.Connected());
  HPIPE opened = c.Pipe();
  EXPECT_TRUE(IsValidHandle(opened));
  EXPECT_FALSE(c.Write("x", 1));
  EXPECT_TRUE(c.Connect(3000, true));
  EXPECT_TRUE(c.Connected());
  EXPECT_EQ(c.Pipe(), opened);
  EXPECT_TRUE(c.Write("hello", 5));
  c.FlushPipeBuffers();
  EXPECT_EQ(s.Messages(1).size(), 1u);
  EXPECT_EQ(s.MessageBytes(1, 1), "hello");
}

TEST(PipeClientConnect, PipePathForLocalAndRemoteServers) {
  TPipeClient c;
  c.SetPipeName(L"QAVQueueURLPipeServer");
  EXPECT_EQ(c.PipePath(), L"\\\\.\\pipe\\QAVQueueURLPipeServer");
  std::wstring local = LocalComputerName();
  for (auto& ch : local) ch = static_cast<wchar_t>(towlower(ch));
  c.SetServerName(local);
  EXPECT_EQ(c.PipePath(), L"\\\\.\\pipe\\QAVQueueURLPipeServer");
  c.SetServerName(L"fileserver");
  EXPECT_EQ(c.PipePath(), L"\\\\fileserver\\pipe\\QAVQueueURLPipeServer");
}

// ---- Misuse ---------------------------------------------------------------------

TEST(PipeClientMisuse, PipeNameRules) {
  TPipeClient c;
  EXPECT_EQ(c.PipeName(), L"PipeServer");
  for (const std::wstring& bad : {std::wstring(), std::wstring(257, L'n'), std::wstring(L"a\\b")}) {
    try {
      c.SetPipeName(bad);
      ADD_FAILURE() << "accepted a bad name of " << bad.size() << " characters";
    } catch (const EPipeException& e) {
      EXPECT_STREQ(e.what(), "Invalid pipe name specified!");
    }
  }
  EXPECT_EQ(c.PipeName(), L"PipeServer");
  c.SetPipeName(std::wstring(256, L'n'));
  EXPECT_EQ(c.PipeName().size(), 256u);
}

TEST(PipeClientMisuse, NamesCannotChangeWhileConnected) {
  PipeServerProcess s;
  TPipeClient c;
  c.SetPipeName(s.pipeName());
  ASSERT_TRUE(c.Connect(3000, false));
  for (int which = 0; which < 2; ++which) {
    try {
      which ? c.SetServerName(L"x") : c.SetPipeName(L"other");
      ADD_FAILURE();
    } catch (const EPipeException& e) {
      EXPECT_STREQ(e.what(), "Cannot change property when client is connected!");
    }
  }
  EXPECT_EQ(c.PipeName(), s.pipeName());
  c.Disconnect();  // closes the handle opened without a worker
  EXPECT_EQ(c.Pipe(), INVALID_HANDLE_VALUE);
  c.SetPipeName(L"other");
}

TEST(PipeClientMisuse, WritesWithoutAWorkerFail) {
  TPipeClient c;
  EXPECT_FALSE(c.Write("x", 1));
  EXPECT_FALSE(c.Write("p", 1, "x", 1));
  EXPECT_FALSE(c.Write(std::string("x")));
  TMemoryStream m;
  EXPECT_FALSE(c.SendStream(&m));
  EXPECT_FALSE(c.SendStream(nullptr));
  EXPECT_FALSE(c.WaitForReply(INFINITE));  // no worker: at once
  EXPECT_FALSE(c.WaitForReply(0));
}

TEST(PipeClientMisuse, ConnectOnAnotherThreadIsRefusedByTheWorker) {
  PipeServerProcess s;
  TPipeClient c;
  Recorder r(c);
  c.SetPipeName(s.pipeName());
  std::atomic<bool> connected{false};
  DWORD disconnectThread = 0;
  c.OnPipeDisconnect = [&](TPipeClient&, HPIPE) { disconnectThread = ::GetCurrentThreadId(); };
  std::thread other([&] {
    connected = c.Connect(3000, true);
    PumpUntil([&] { return disconnectThread != 0; }, 5000);
  });
  other.join();
  EXPECT_TRUE(connected);  // true, but the worker refused to run
  EXPECT_NE(disconnectThread, 0u);
  EXPECT_NE(disconnectThread, ::GetCurrentThreadId());
  PumpUntil([&] { return !r.exceptions.empty(); }, 5000);
  ASSERT_EQ(r.exceptions.size(), 1u);
  EXPECT_EQ(r.exceptions[0], "The notify window and the component window do not exist in the same thread!");
  EXPECT_FALSE(c.Connected());
}

// ---- Messages both ways ---------------------------------------------------------

TEST_F(ConnectedClient, SizesArriveByteIdenticalToTheServer) {
  const size_t sizes[] = {0, 1, 65534, 65535, 1 << 20, 64u << 20};
  for (size_t n : sizes) {
    std::string data = Pattern(n);
    ASSERT_TRUE(c.Write(data.data(), static_cast<int32_t>(n)));
  }
  c.FlushPipeBuffers();
  auto lines = s.Messages(6, 60000);
  ASSERT_EQ(lines.size(), 6u);
  for (size_t i = 0; i < 6; ++i)
    EXPECT_EQ(lines[i], "1 " + std::to_string(i + 1) + " " + std::to_string(sizes[i]) + " " + Md5Hex(Pattern(sizes[i])));
}

TEST_F(ConnectedClient, BytesTakenOverArriveAsCopiedOnesDoAndInTheirPlace) {
  // Taken-over writes between copied ones: each arrives whole, in order,
  // the multi-packet ones framed as the copied ones are.
  const size_t sizes[] = {0, 1, 65534, 65535, 1 << 20};
  std::vector<std::string> sent;
  for (size_t n : sizes) {
    std::string taken = Pattern(n), copied = Pattern(n + 1);
    sent.push_back(taken);
    sent.push_back(copied);
    ASSERT_TRUE(c.Write(std::move(taken)));
    ASSERT_TRUE(c.Write(copied.data(), static_cast<int32_t>(copied.size())));
  }
  c.FlushPipeBuffers();
  auto lines = s.Messages(sent.size(), 60000);
  ASSERT_EQ(lines.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i)
    EXPECT_EQ(lines[i], "1 " + std::to_string(i + 1) + " " + std::to_string(sent[i].size()) + " " + Md5Hex(sent[i]));
}

TEST_F(ConnectedClient, SizesArriveByteIdenticalFromTheServer) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{65534}, size_t{65535}, size_t{1} << 20, size_t{64} << 20}) {
    std::string ask = "SEND:" + std::to_string(n);
    r.messages.clear();
    ASSERT_TRUE(c.Write(ask.data(), static_cast<int32_t>(ask.size())));
    ASSERT_TRUE(c.WaitForReply(60000)) << n;
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0].size(), n);
    EXPECT_EQ(Md5Hex(r.messages[0]), Md5Hex(Pattern(n))) << n;
  }
}

TEST_F(ConnectedClient, ControlPacketsCarryTheGivenSizes) {
  std::string data = Pattern(65535);
  c.Write(data.data(), 65535);
  c.FlushPipeBuffers();
  auto packets = WaitForLines(s.log(L"packets.log"), 4);
  EXPECT_EQ(packets, (std::vector<std::string>{"1 16 STMB", "1 65534 data", "1 1 data", "1 16 ETMB"}));
  PumpUntil([&] { return r.sent.size() >= 4; });
  EXPECT_EQ(r.sent, (std::vector<uint32_t>{16, 65534, 1, 16}));  // one report per packet
}

TEST_F(ConnectedClient, PrefixedWriteIsOnePacket) {
  std::string body = Pattern(100);
  c.Write("PREFIX01", 8, body.data(), 100);
  c.FlushPipeBuffers();
  ASSERT_EQ(s.Messages(1).size(), 1u);
  EXPECT_EQ(s.MessageBytes(1, 1), "PREFIX01" + body);
  PumpUntil([&] { return !r.sent.empty(); });
  EXPECT_EQ(r.sent, (std::vector<uint32_t>{108}));
}

TEST_F(ConnectedClient, StreamsTravelAsMultiPacketMessages) {
  TMemoryStream empty, small, large;
  std::string a = "short stream", b = Pattern(300000);
  small.Write(a.data(), a.size());
  large.Write(b.data(), b.size());
  EXPECT_TRUE(c.SendStream(&empty));
  EXPECT_TRUE(c.SendStream(&small));
  EXPECT_TRUE(c.SendStream(&large));
  auto lines = s.Messages(3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "1 1 0 " + Md5Hex(""));
  EXPECT_EQ(lines[1], "1 2 12 " + Md5Hex(a));
  EXPECT_EQ(lines[2], "1 3 300000 " + Md5Hex(b));
  auto packets = ReadLines(s.log(L"packets.log"));
  ASSERT_GE(packets.size(), 5u);
  EXPECT_EQ(packets[0], "1 16 STMB");
  EXPECT_EQ(packets[1], "1 16 ETMB");  // nothing between for an empty stream
}

TEST_F(ConnectedClient, TenThousandMixedMessagesArriveCompleteAndInOrder) {
  auto sizeOf = [](size_t i) { return i % 1000 == 999 ? 70000 + i : (i * 37) % 3000; };
  std::vector<std::string> expected;
  for (size_t i = 0; i < 10000; ++i) {
    std::string data = Pattern(sizeOf(i));
    data.replace(0, std::min<size_t>(data.size(), 8), std::to_string(i).substr(0, std::min<size_t>(data.size(), 8)));
    ASSERT_TRUE(c.Write(data.data(), static_cast<int32_t>(data.size())));
    expected.push_back("1 " + std::to_string(i + 1) + " " + std::to_string(data.size()) + " " + Md5Hex(data));
  }
  c.FlushPipeBuffers();
  auto lines = s.Messages(10000, 120000);
  ASSERT_EQ(lines.size(), 10000u);
  EXPECT_EQ(lines, expected);
}

TEST(PipeClientMessages, MemoryThrottleHoldsTheWriterBack) {
  // A slow reader: each packet waits 20 ms. The most the queue holds right
  // after a write, with and without the throttle.
  auto mostQueued = [](uint32_t throttle) {
    PipeServerProcess s(L"--read-delay 20");
    TPipeClient c;
    EXPECT_TRUE(ConnectTo(c, s));
    c.MemoryThrottle = throttle;
    std::string data = Pattern(500);
    uint32_t most = 0;
    for (int i = 0; i < 30; ++i) {
      EXPECT_TRUE(c.Write(data.data(), 500));
      most = std::max(most, c.QueuedBytes());
    }
    c.FlushPipeBuffers();
    EXPECT_EQ(s.Messages(30).size(), 30u);
    return most;
  };
  const uint32_t throttled = mostQueued(2000), unthrottled = mostQueued(0);
  EXPECT_LE(throttled, 2000u + 528u);  // the throttle plus the one write that passed it
  EXPECT_GT(unthrottled, 2000u + 528u);
}

TEST_F(ConnectedClient, WaitForReplyCountsOnlyRepliesAfterTheCall) {
  c.Write("ECHO:first", 10);
  ASSERT_TRUE(c.WaitForReply(10000));
  EXPECT_EQ(r.messages, (std::vector<std::string>{"first"}));
  c.Write("ECHO:second", 11);
  PumpUntil([&] { return r.messages.size() == 2; });
  EXPECT_FALSE(c.WaitForReply(300));  // the reply came before the call
  EXPECT_FALSE(c.WaitForReply(0));
}

// ---- Ends -----------------------------------------------------------------------

TEST(PipeClientEnds, ServerClosingGivesOnlyADisconnectAndAllowsANewConnect) {
  PipeServerProcess s(L"--close-after-packets 1");  // the server only closes its end
  TPipeClient c;
  Recorder r(c);
  ASSERT_TRUE(ConnectTo(c, s));
  c.Write("bye", 3);
  ASSERT_TRUE(PumpUntil([&] { return r.disconnects == 1; }));
  EXPECT_FALSE(c.Connected());
  EXPECT_EQ(c.Pipe(), INVALID_HANDLE_VALUE);
  EXPECT_TRUE(r.errors.empty()) << "first error " << (r.errors.empty() ? 0 : r.errors[0]);
  ASSERT_TRUE(s.WaitUntilListening());
  EXPECT_TRUE(c.Connect(3000, true));
  EXPECT_TRUE(c.Connected());
}

TEST(PipeClientEnds, ServerDroppingMidMessageEndsTheWorkerWithoutLeaks) {
  PipeServerProcess s(L"--drop-after-packets 2");
  DWORD handlesBefore = 0, threadsBefore = 0;
  {
    TPipeClient warmUp;  // window classes and the sync window exist from here on
  }
  handlesBefore = ProcessHandleCount();
  threadsBefore = ProcessThreadCount();
  {
    TPipeClient c;
    Recorder r(c);
    ASSERT_TRUE(ConnectTo(c, s));
    std::string big = Pattern(500000);
    c.Write(big.data(), static_cast<int32_t>(big.size()));
    ASSERT_TRUE(PumpUntil([&] { return r.disconnects == 1; }));
    EXPECT_FALSE(c.Connected());
    for (int32_t e : r.errors) EXPECT_NE(e, ERROR_BROKEN_PIPE) << "a broken pipe is no error report";
    for (auto ctx : r.contexts) EXPECT_EQ(ctx, pcWorker);
    std::printf("errors reported: %zu\n", r.errors.size());
  }
  PumpUntil([&] { return ProcessThreadCount() <= threadsBefore; }, 5000);
  EXPECT_LE(ProcessThreadCount(), threadsBefore);
  EXPECT_LE(ProcessHandleCount(), handlesBefore);
}

TEST(PipeClientEnds, DisconnectFromInsideAnEventIsDeferred) {
  PipeServerProcess s;
  TPipeClient c;
  Recorder r(c);
  bool returnedAtOnce = false;
  c.OnPipeMessage = [&](TPipeClient& sender, HPIPE, TStream&) {
    sender.Disconnect();
    returnedAtOnce = sender.Connected();  // still connected: the disconnect comes later
  };
  ASSERT_TRUE(ConnectTo(c, s));
  c.Write("ECHO:x", 6);
  ASSERT_TRUE(PumpUntil([&] { return r.disconnects == 1; }));
  EXPECT_TRUE(returnedAtOnce);
  EXPECT_FALSE(c.Connected());
}

TEST(PipeClientEnds, DisconnectFiresTheEventAndDestroyDoesNot) {
  PipeServerProcess s;
  int disconnects = 0;
  {
    TPipeClient c;
    c.OnPipeDisconnect = [&](TPipeClient&, HPIPE) { ++disconnects; };
    ASSERT_TRUE(ConnectTo(c, s));
    c.Disconnect();
    EXPECT_EQ(disconnects, 1);
    ASSERT_TRUE(s.WaitUntilListening());
    ASSERT_TRUE(c.Connect(3000, true));
  }
  EXPECT_EQ(disconnects, 1);
}

TEST(PipeClientEnds, DestroyingWhileTheWorkerIsBusyEndsCleanly) {
  // The server reads a message each 200 ms: in the time the client's end may
  // take (its flush bound and the pause below) it reads far fewer than 50.
  PipeServerProcess s(L"--read-delay 200");
  { TPipeClient warmUp; }  // threads the system starts on first use stay
  const DWORD threadsBefore = ProcessThreadCount();
  {
    TPipeClient c;
    ASSERT_TRUE(ConnectTo(c, s));
    std::string data = Pattern(10000);
    for (int i = 0; i < 50; ++i) c.Write(data.data(), 10000);
  }
  PumpUntil([&] { return ProcessThreadCount() <= threadsBefore; }, 5000);
  EXPECT_LE(ProcessThreadCount(), threadsBefore);
  // Writes still queued were dropped, not sent.
  ::Sleep(500);
  EXPECT_LT(ReadLines(s.log(L"messages.log")).size(), 50u);
}

TEST(PipeClientEnds, ServerThatStopsReadingCannotHoldTheOwnerForever) {
  PipeServerProcess s(L"--stop-after 0");
  std::vector<int32_t> errors;
  {
    TPipeClient c;
    c.FlushTimeout = 500;
    c.OnPipeError = [&](TPipeClient&, HPIPE, TPipeContext, int32_t code) { errors.push_back(code); };
    ASSERT_TRUE(ConnectTo(c, s));
    c.Write("never read", 10);
    ::Sleep(200);  // the worker writes and waits in its flush
  }  // destroying disconnects: bounded by FlushTimeout
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0], ERROR_TIMEOUT);
}

// ---- The worker never outlives what it uses ---------------------------------------

TEST(PipeClientLifetime, AnErrorHandlerThatThrowsCannotCutTheWaitForTheWorkerShort) {
  PipeServerProcess s(L"--stop-after 0");  // never reads: the worker stays in its flush
  { TPipeClient warmUp; }
  const DWORD threadsBefore = ProcessThreadCount();
  std::vector<std::string> reported;
  {
    TPipeClient c;
    c.FlushTimeout = 300;
    c.OnPipeError = [](TPipeClient&, HPIPE, TPipeContext, int32_t) { throw std::runtime_error("handler failed"); };
    c.OnNotifyException = [&](TPipeClient&, std::exception_ptr e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        reported.push_back(x.what());
      }
    };
    ASSERT_TRUE(ConnectTo(c, s));
    c.Write("never read", 10);
    ::Sleep(200);
  }  // destruction: the handler throws, and the wait for the worker goes on all the same
  EXPECT_EQ(ProcessThreadCount(), threadsBefore) << "the worker still ran after its client was gone";
  // The time-out report, then the worker's own error once its flush is cancelled.
  ASSERT_FALSE(reported.empty());
  for (const std::string& what : reported) EXPECT_EQ(what, "handler failed");
}

TEST(PipeClientLifetime, NoWorkerStartsWhereItsEndCouldNotBeReported) {
  // A thread whose sync window cannot be made (a hook refuses the window, as
  // the system may) gets no worker: it could never learn of the worker's end.
  PipeServerProcess s;
  std::thread owner([&] {
    static const auto refuseSyncWindow = [](int code, WPARAM w, LPARAM l) -> LRESULT {
      if (code == HCBT_CREATEWND) {
        const wchar_t* cls = reinterpret_cast<CBT_CREATEWNDW*>(l)->lpcs->lpszClass;
        if (HIWORD(reinterpret_cast<ULONG_PTR>(cls)) != 0 && std::wstring(cls) == L"ThreadSyncWindow") return 1;
      }
      return ::CallNextHookEx(nullptr, code, w, l);
    };
    HHOOK hook = ::SetWindowsHookExW(WH_CBT, +refuseSyncWindow, nullptr, ::GetCurrentThreadId());
    ASSERT_NE(hook, nullptr);
    TPipeClient c;
    c.SetPipeName(s.pipeName());
    EXPECT_FALSE(c.Connect(3000, true));
    EXPECT_FALSE(c.Connected());
    EXPECT_EQ(c.Pipe(), INVALID_HANDLE_VALUE);
    ::UnhookWindowsHookEx(hook);
    // Once the window can be made, the same client connects and sends.
    ASSERT_TRUE(s.WaitUntilListening());
    ASSERT_TRUE(c.Connect(3000, true));
    EXPECT_TRUE(c.Write("after", 5));
    EXPECT_TRUE(c.WaitForSent(5000));
  });
  owner.join();
  auto lines = s.Messages(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(s.MessageBytes(std::stol(lines[0]), 1), "after");
}

TEST(PipeClientLifetime, AWorkerWhoseEndCannotBeSynchronisedIsStillCleanedUp) {
  PipeServerProcess s(L"--close-after-packets 1");
  std::thread owner([&] {
    TPipeClient c;
    Recorder r(c);
    DWORD disconnectThread = 0;
    c.OnPipeDisconnect = [&](TPipeClient&, HPIPE) {
      disconnectThread = ::GetCurrentThreadId();
      ++r.disconnects;
    };
    ASSERT_TRUE(ConnectTo(c, s));
    // The owner's sync window goes while the worker runs: the worker's end
    // can no longer be run on this thread through it.
    TSyncInfoSnapshot entry;
    ASSERT_TRUE(TSyncManager::Instance().Lookup(::GetCurrentThreadId(), entry));
    UniqueWindow(entry.FThreadWindow).reset();
    c.Write("bye", 3);  // the server reads it and closes
    ASSERT_TRUE(PumpUntil([&] { return r.disconnects == 1; }, 10000));
    EXPECT_EQ(disconnectThread, ::GetCurrentThreadId()) << "the end is handled on the owner thread";
    EXPECT_FALSE(c.Connected());
    EXPECT_EQ(c.Pipe(), INVALID_HANDLE_VALUE);
    EXPECT_TRUE(r.errors.empty());
  });
  owner.join();
}

TEST(PipeClientEnds, AServerThatFloodsCannotHoldTheWorker) {
  PipeServerProcess s(L"--flood");
  std::atomic<bool> done{false}, rescued{false};
  std::thread watchdog([&] {  // ends the server if the client never lets go
    for (int i = 0; i < 300 && !done; ++i) ::Sleep(50);
    if (!done) {
      rescued = true;
      s.Stop();
    }
  });
  auto c = std::make_unique<TPipeClient>();
  c->FlushTimeout = 1000;
  ASSERT_TRUE(ConnectTo(*c, s));
  ASSERT_TRUE(c->Write("mine", 4));
  EXPECT_TRUE(PumpUntil([&] { return !ReadLines(s.log(L"messages.log")).empty(); }, 10000))
      << "the client's write never left while the server flooded";
  const DWORD start = ::GetTickCount();
  c.reset();
  const DWORD destroyedAfter = ::GetTickCount() - start;
  done = true;
  watchdog.join();
  EXPECT_FALSE(rescued) << "the server had to be ended to free the client";
  EXPECT_EQ(s.Messages(1).size(), 1u);
  EXPECT_EQ(s.MessageBytes(1, 1), "mine");
  EXPECT_LT(destroyedAfter, 1000u + 2000u) << "destruction within FlushTimeout and a margin";
}

// ---- WaitForSent says "sent" only when it was -------------------------------------

TEST(PipeClientSent, TrueOnlyWhenTheServerReadEveryPacket) {
  PipeServerProcess s(L"--drop-after-packets 2");
  TPipeClient c;
  ASSERT_TRUE(ConnectTo(c, s));
  std::string big = Pattern(500000);  // start, 8 chunks, end: the server drops it after two packets
  ASSERT_TRUE(c.Write(big.data(), static_cast<int32_t>(big.size())));
  EXPECT_FALSE(c.WaitForSent(5000));
  // A later message on a new connection is reported sent, at once, not after the stall bound.
  ASSERT_TRUE(PumpUntil([&] { return !c.Connected(); }));
  ASSERT_TRUE(s.WaitUntilListening());
  ASSERT_TRUE(c.Connect(3000, true));
  ASSERT_TRUE(c.Write("small", 5));
  const DWORD start = ::GetTickCount();
  EXPECT_TRUE(c.WaitForSent(5000));
  EXPECT_LT(::GetTickCount() - start, 2500u);
  EXPECT_TRUE(c.WaitForSent(5000));  // nothing new queued: nothing to wait for
}

// What became of a message, as AwaitSent says it: read, dropped (the server's
// end closed first, also before the wait began), or not known by its bound,
// which does not start again while nothing is read.
struct SentCase {
  const char* name;
  std::wstring server;   // the stand-in's options
  DWORD pumpBeforeMs;    // the owner dispatches this long before it waits
  TSentState expected;
};

const SentCase kSentCases[] = {
    {"read at once", L"", 0, TSentState::Read},
    {"read 1 s after accepting", L"--read-after 1000", 0, TSentState::Read},
    {"the server ends with it unread, during the wait", L"--end-unread-after 500", 0, TSentState::Dropped},
    {"the server ends with it unread, before the wait", L"--end-unread-after 100", 1500, TSentState::Dropped},
    {"never read", L"--stop-after 0", 0, TSentState::Waiting},
};

class AMessage : public ::testing::TestWithParam<SentCase> {};

TEST_P(AMessage, IsSaidReadOnlyWhenItWas) {
  const SentCase& c = GetParam();
  PipeServerProcess s(c.server);
  TPipeClient client;
  client.FlushTimeout = 0;  // its end does not wait for a flush the server never lets finish
  ASSERT_TRUE(ConnectTo(client, s));
  ASSERT_TRUE(client.Write("the message", 11));
  PumpUntil([] { return false; }, c.pumpBeforeMs);
  const DWORD start = ::GetTickCount();
  EXPECT_EQ(client.AwaitSent(3000, /*stall=*/false), c.expected);
  EXPECT_LT(::GetTickCount() - start, 3000u + 2000u) << "within the bound and a margin";
  // Once settled, it stays settled: nothing new is queued.
  if (c.expected != TSentState::Waiting) {
    EXPECT_EQ(client.AwaitSent(0, false), TSentState::Read);
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, AMessage, ::testing::ValuesIn(kSentCases), test::ByRowName());

// ---- Counts that cannot be sent ----------------------------------------------------

TEST_F(ConnectedClient, CountsThatCannotBeSentAreRefused) {
  EXPECT_FALSE(c.Write("x", -1));
  EXPECT_FALSE(c.Write("p", -1, "x", 1));
  EXPECT_FALSE(c.Write("p", 1, "x", -1));
  EXPECT_FALSE(c.Write("p", INT32_MAX, "x", 2));  // the sum has no 32-bit count
  EXPECT_EQ(c.QueuedBytes(), 0u);
  EXPECT_TRUE(c.Connected());
  EXPECT_TRUE(c.Write("ok", 2));
  EXPECT_TRUE(c.WaitForSent(5000));
  EXPECT_EQ(s.Messages(1).size(), 1u);
  EXPECT_EQ(s.MessageBytes(1, 1), "ok");
}

// ---- Packets from a raw server end ----------------------------------------------

class RawServer {
 public:
  RawServer() {
    name_ = L"qavtest-raw-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(::GetTickCount());
    pipe_.reset(::CreateNamedPipeW((L"\\\\.\\pipe\\" + name_).c_str(), PIPE_ACCESS_DUPLEX,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 1 << 20, 1 << 20, 0, nullptr));
  }
  void Accept() {
    if (!::ConnectNamedPipe(pipe_.get(), nullptr)) {
      EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_PIPE_CONNECTED));
    }
  }
  void Send(const std::string& packet) {
    DWORD n = 0;
    ASSERT_TRUE(::WriteFile(pipe_.get(), packet.data(), static_cast<DWORD>(packet.size()), &n, nullptr));
  }
  const std::wstring& name() const { return name_; }

 private:
  std::wstring name_;
  UniqueHandle pipe_;
};

const std::string kStart("\x10\x00\x00\x00MAGCSTMBMAGC", 16);
const std::string kEnd("\x10\x00\x00\x00MAGCETMBMAGC", 16);
const std::string kOther("\x10\x00\x00\x00MAGCXXXXMAGC", 16);

struct ReassemblyCase {
  const char* name;
  std::vector<std::string> packets;
  std::vector<std::string> delivered;
};

TEST(PipeWorkerReassembly, PacketSequencesFromTheServer) {
  const std::string chunk = Pattern(65534);
  const ReassemblyCase cases[] = {
      {"multi-packet", {kStart, chunk, "x", kEnd}, {chunk + "x"}},
      {"end without start", {kEnd}, {}},
      {"start again drops the first", {kStart, "first", kStart, "second", kEnd}, {"second"}},
      {"unknown code drops", {kStart, "partial", kOther, "a", "b"}, {"a", "b"}},
      {"16 bytes of data", {std::string("\x10\x00\x00\x00MAGCSTMBMAGX", 16)}, {std::string("\x10\x00\x00\x00MAGCSTMBMAGX", 16)}},
      {"empty packet outside", {""}, {""}},
      {"empty packet inside", {kStart, "a", "", "b", kEnd}, {"ab"}},
      {"one long packet", {Pattern(100000)}, {Pattern(100000)}},
      {"longer packet", {Pattern(200000)}, {Pattern(200000)}},
  };
  for (const ReassemblyCase& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server;
    TPipeClient client;
    Recorder r(client);
    client.SetPipeName(server.name());
    ASSERT_TRUE(client.Connect(3000, true));
    server.Accept();
    for (const std::string& p : c.packets) server.Send(p);
    server.Send("sentinel");
    ASSERT_TRUE(PumpUntil([&] { return !r.messages.empty() && r.messages.back() == "sentinel"; }));
    r.messages.pop_back();
    ASSERT_EQ(r.messages.size(), c.delivered.size());
    for (size_t i = 0; i < c.delivered.size(); ++i) EXPECT_EQ(Md5Hex(r.messages[i]), Md5Hex(c.delivered[i])) << i;
  }
}

}  // namespace
}  // namespace qav::test
