// The duplicate guard in one process, two threads standing for two hosts with
// the same request: the second host learns the first one's outcome, or finds
// the first gone and handles the request itself; it never finds the guard of
// a host that handed the request over without that host's outcome.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <random>
#include <thread>

#include "bridge/RequestGuard.h"
#include "platform/Handle.h"

namespace qav {
namespace {

TEST(RequestGuard, ASecondHostReadsTheFirstHostsOutcome) {
  const std::wstring digest = RequestDigest("guard-" + std::to_string(::GetTickCount64()));
  RequestGuard first(digest);
  ASSERT_TRUE(first.Valid());
  ASSERT_TRUE(first.First());
  std::optional<HandOver> seen;
  bool secondFirst = true;
  std::thread second([&] {
    RequestGuard guard(digest);
    secondFirst = guard.First();
    seen = guard.WaitForFirst();  // until the first lets go
  });
  ::Sleep(100);
  first.Publish(HandOver::Started);
  first.Release();
  second.join();
  EXPECT_FALSE(secondFirst);
  EXPECT_EQ(seen, HandOver::Started);
  // A first host that ends without an outcome leaves none.
  RequestGuard silent(digest + L"-silent");
  std::thread waiter([&] {
    RequestGuard guard(digest + L"-silent");
    seen = guard.WaitForFirst();
  });
  ::Sleep(100);
  silent = RequestGuard();
  waiter.join();
  EXPECT_EQ(seen, std::nullopt);
}

// The first host publishes, lets go and ends just as the second one makes its
// guard, at moments spread over that whole time, thousands of times over.
TEST(RequestGuard, ASecondHostStartingAsTheFirstEndsNeverMissesItsOutcome) {
  constexpr int kRounds = 4000;
  std::mt19937 random(12345);
  int waited = 0, anew = 0, missed = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::wstring digest = RequestDigest("race-" + std::to_string(::GetCurrentProcessId()) + "-" +
                                              std::to_string(round));
    UniqueHandle published(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    const int spin = static_cast<int>(random() % 4000);
    std::thread firstHost([&] {
      RequestGuard guard(digest);
      guard.Publish(HandOver::Started);
      ::SetEvent(published.get());
      for (int i = 0; i < spin; ++i) YieldProcessor();
      guard.Release();
    });  // and its guard goes
    ::WaitForSingleObject(published.get(), INFINITE);
    RequestGuard second(digest);
    ASSERT_TRUE(second.Valid());
    if (second.First()) {
      ++anew;  // the first had gone entirely: the request is handled anew
    } else {
      const std::optional<HandOver> outcome = second.WaitForFirst();
      if (outcome == HandOver::Started) ++waited;
      else ++missed;
    }
    second.Release();
    firstHost.join();
  }
  std::printf("second hosts: %d read the first one's outcome, %d handled the request anew\n", waited, anew);
  EXPECT_EQ(missed, 0) << "second hosts that found the first one's guard without its outcome";
  EXPECT_GT(waited, 0);
}

}  // namespace
}  // namespace qav
