#pragma once
// Thread support of the pipe unit: threads whose termination handler runs on
// the thread that created them (any thread with a message loop), waits that
// keep dispatching messages, and the unit's lock.
#include <windows.h>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/Handle.h"
#include "platform/MessageWait.h"

namespace qav::pipes {

constexpr UINT SYNC_MSG_RELEASE = WM_APP + 4092;  // posted; lParam: the TSyncInfo
constexpr UINT SYNC_MSG_CALL = WM_APP + 4093;     // sent; lParam: the TThreadSync

// The unit lock: the sync manager's creation, the notify window's class.
std::mutex& UnitLock();

using qav::PumpMessages;

// Runs methods on the thread that created it, and hands back what they raise.
class TThreadSync {
 public:
  TThreadSync();
  virtual ~TThreadSync();
  TThreadSync(const TThreadSync&) = delete;
  TThreadSync& operator=(const TThreadSync&) = delete;

  DWORD SyncBaseTID() const { return FSyncBaseTID; }
  // Runs the method on the creating thread and waits for it. An exception it
  // raises there is raised again here. Returns whether it could be delivered:
  // with no sync entry, or a sync window gone, nothing runs.
  bool Synchronize(std::function<void()> method);

 private:
  friend class TSyncManager;
  std::exception_ptr FSyncRaise;
  std::function<void()> FMethod;
  bool FDelivered = false;
  DWORD FSyncBaseTID;
};

struct TSyncInfo {
  DWORD FSyncBaseTID = 0;
  UniqueWindow FThreadWindow;
  int32_t FThreadCount = 0;
};

// What the sync manager holds for a thread, as seen at one moment.
struct TSyncInfoSnapshot {
  HWND FThreadWindow = nullptr;
  int32_t FThreadCount = 0;
};

// One hidden "ThreadSyncWindow" for each thread that has created threads.
class TSyncManager {
 public:
  static TSyncManager& Instance();
  ~TSyncManager();
  // Raises the system's last-error exception when the calling thread has no
  // sync window and none can be made: a thread whose end could not be
  // synchronised would not be started.
  void AddThread(TThreadSync& sync);
  void RemoveThread(TThreadSync& sync);
  bool Synchronize(TThreadSync& sync);

  // For tests: the entry of a thread (count and window), if there is one.
  bool Lookup(DWORD threadId, TSyncInfoSnapshot& info);

 private:
  TSyncManager() = default;
  TSyncInfo* LookupSyncInfo(DWORD threadId);
  UniqueWindow MakeSyncWindow();
  void DropSyncInfoRef(TSyncInfo* info);
  void DisposeSyncInfo(TSyncInfo* info);
  static LRESULT CALLBACK SyncWndProc(HWND, UINT, WPARAM, LPARAM);

  std::recursive_mutex FThreadLock;
  std::vector<std::unique_ptr<TSyncInfo>> FList;
};

// A thread whose OnTerminate runs on the creating thread.
class TThreadEx {
 public:
  using TNotifyEvent = std::function<void(TThreadEx& sender)>;

  explicit TThreadEx(bool createSuspended);
  virtual ~TThreadEx();
  TThreadEx(const TThreadEx&) = delete;
  TThreadEx& operator=(const TThreadEx&) = delete;

  // A thread that frees itself when it ends: it takes its own ownership and
  // starts. The pointer returned stays valid until OnTerminate has run.
  template <typename T>
  static T* RunOwned(std::unique_ptr<T> thread) {
    T* raw = thread.get();
    raw->FSelf = std::move(thread);
    raw->FreeOnTerminate = true;
    raw->Run();
    return raw;
  }

  void Run();   // starts a suspended thread
  void Wait();  // on the creating thread, dispatches messages while it waits
  void Terminate() { FTerminated = true; }
  bool Terminated() const { return FTerminated; }
  HANDLE Handle() const { return FHandle->get(); }
  // The thread's handle, shared: it stays open for whoever keeps it, also
  // after a thread that frees itself is gone.
  std::shared_ptr<const UniqueHandle> SharedHandle() const { return FHandle; }
  DWORD ThreadID() const { return FThreadID; }
  TThreadSync& Sync() { return *FSync; }
  void SetPriority(int priority) { ::SetThreadPriority(FHandle->get(), priority); }
  // What OnTerminate raised, if it raised (kept on the ending thread).
  std::exception_ptr TerminateError() const { return FTerminateError; }

  // Runs on the creating thread; on the ending thread itself only when the
  // creating thread cannot be reached (its sync window is gone).
  TNotifyEvent OnTerminate;
  bool FreeOnTerminate = false;

 protected:
  virtual void Execute() = 0;
  virtual void NotifyTermination();

 private:
  static DWORD WINAPI ThreadProc(void* self);
  void CallTerminateHandler();

  std::unique_ptr<TThreadSync> FSync;
  std::unique_ptr<TThreadEx> FSelf;  // set while the thread owns itself
  std::shared_ptr<const UniqueHandle> FHandle;
  DWORD FThreadID = 0;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FStarted{false};
  std::atomic<bool> FAbandoned{false};
  std::exception_ptr FTerminateError;
};

// A count of live threads with an event signalled while it is 0.
class TThreadCounter {
 public:
  TThreadCounter();
  virtual ~TThreadCounter();
  TThreadCounter(const TThreadCounter&) = delete;
  TThreadCounter& operator=(const TThreadCounter&) = delete;
  int32_t Count();
  void Increment();
  void Decrement();
  void WaitForEmpty();  // dispatches sent messages while it waits

 private:
  std::mutex FLock;
  UniqueHandle FEmpty;
  int32_t FCount = 0;
};

}  // namespace qav::pipes
