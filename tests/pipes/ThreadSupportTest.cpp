// Threads whose termination handler runs on the creating thread, waits that
// dispatch messages, the sync windows and the thread counter.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "pipes/ThreadSupport.h"
#include "tools/harness/Harness.h"

namespace qav::pipes {
namespace {

// Runs a lambda as the thread's work, so each test writes its body inline; the body gets the
// thread itself so it can reach its Sync().
class FnThread : public TThreadEx {
 public:
  explicit FnThread(std::function<void(FnThread&)> body) : TThreadEx(true), body_(std::move(body)) {}
  ~FnThread() override = default;

 protected:
  void Execute() override { body_(*this); }

 private:
  std::function<void(FnThread&)> body_;
};

TEST(ThreadEx, OnTerminateRunsOnTheCreatingThread) {
  DWORD ranOn = 0;
  FnThread t([](FnThread&) { ::Sleep(20); });
  t.OnTerminate = [&](TThreadEx&) { ranOn = ::GetCurrentThreadId(); };
  t.Run();
  // Wait has to handle the termination call posted to this thread, and ranOn equal to the test
  // thread's id shows the handler ran here and not on the worker.
  t.Wait();
  EXPECT_EQ(ranOn, ::GetCurrentThreadId());
}

TEST(ThreadEx, OnTerminateRunsOnACreatingThreadThatIsNotTheMainThread) {
  DWORD creator = 0, ranOn = 0;
  // A second std::thread creates the object, showing the handler follows whichever thread created
  // it rather than the process's main thread.
  std::thread other([&] {
    creator = ::GetCurrentThreadId();
    FnThread t([](FnThread&) { ::Sleep(20); });
    t.OnTerminate = [&](TThreadEx&) { ranOn = ::GetCurrentThreadId(); };
    t.Run();
    t.Wait();
  });
  other.join();
  EXPECT_NE(creator, ::GetCurrentThreadId());
  EXPECT_EQ(ranOn, creator);
}

TEST(ThreadEx, WaitKeepsDispatchingMessages) {
  // The thread needs the creating thread twice before it can end.
  int calls = 0;
  // Each Synchronize blocks the worker until the creating thread runs the call, so a Wait that
  // only blocked without dispatching would never return here.
  FnThread t([&](FnThread& self) {
    self.Sync().Synchronize([&] { ++calls; });
    self.Sync().Synchronize([&] { ++calls; });
  });
  t.Run();
  t.Wait();
  EXPECT_EQ(calls, 2);
}

TEST(ThreadEx, ExceptionOfASynchronisedMethodReachesTheCaller) {
  std::string caught;
  DWORD raisedOn = 0;
  FnThread t([&](FnThread& self) {
    try {
      // The lambda runs on the creating thread, yet its exception is rethrown inside Synchronize
      // on the worker and caught by this handler.
      self.Sync().Synchronize([&] {
        raisedOn = ::GetCurrentThreadId();
        throw std::runtime_error("raised on the creating thread");
      });
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
  });
  t.Run();
  t.Wait();
  EXPECT_EQ(raisedOn, ::GetCurrentThreadId());
  EXPECT_EQ(caught, "raised on the creating thread");
}

TEST(ThreadEx, ExceptionOfOnTerminateIsHandedToTheEndingThread) {
  FnThread t([](FnThread&) {});
  t.OnTerminate = [](TThreadEx&) { throw std::runtime_error("from OnTerminate"); };
  t.Run();
  t.Wait();
  // The test carries on past Wait, so the exception from OnTerminate did not leave Wait; it is
  // kept as an exception_ptr that TerminateError returns.
  ASSERT_TRUE(t.TerminateError());
  try {
    std::rethrow_exception(t.TerminateError());
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "from OnTerminate");
  }
}

TEST(ThreadEx, SynchronizeFromTheOwningThreadRunsAtOnce) {
  TThreadSync sync;
  bool ran = false;
  // No other thread runs or pumps here, so this passes only if a call from the owning thread is
  // made directly instead of being posted.
  sync.Synchronize([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(SyncManager, ThreadsOfOneCreatorShareOneWindowUntilBothAreReleased) {
  // A fresh thread has no earlier entry in the manager, so the count of 2 and the window belong to
  // a and b alone.
  std::thread owner([] {
    const DWORD me = ::GetCurrentThreadId();
    TSyncInfoSnapshot info;
    {
      FnThread a([](FnThread&) {}), b([](FnThread&) {});
      ASSERT_TRUE(TSyncManager::Instance().Lookup(me, info));
      EXPECT_EQ(info.FThreadCount, 2);
      EXPECT_NE(info.FThreadWindow, nullptr);
      a.Run();
      b.Run();
      a.Wait();
      b.Wait();
    }
    // The releases are posted; the count drops when this thread handles them.
    ASSERT_TRUE(TSyncManager::Instance().Lookup(me, info));
    HWND window = info.FThreadWindow;
    PumpMessages();
    EXPECT_FALSE(TSyncManager::Instance().Lookup(me, info));
    EXPECT_FALSE(::IsWindow(window));
  });
  owner.join();
}

TEST(ThreadCounter, CountsAndSignalsEmpty) {
  TThreadCounter c;
  // Decrementing at zero leaves the count at zero rather than going negative.
  c.Decrement();
  EXPECT_EQ(c.Count(), 0);
  c.WaitForEmpty();  // returns at once at 0
  c.Increment();
  c.Increment();
  EXPECT_EQ(c.Count(), 2);
  std::thread t([&] {
    ::Sleep(50);
    c.Decrement();
    c.Decrement();
  });
  c.WaitForEmpty();
  EXPECT_EQ(c.Count(), 0);
  t.join();
}

}  // namespace
}  // namespace qav::pipes
