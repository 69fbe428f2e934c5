#include "pipes/ThreadSupport.h"

#include <algorithm>

#include "pipes/WriteQueue.h"
#include "platform/SystemError.h"
#include "platform/Window.h"

namespace qav::pipes {

std::mutex& UnitLock() {
  static std::mutex lock;
  return lock;
}

namespace {
constexpr wchar_t kSyncWindowClass[] = L"ThreadSyncWindow";
}

// ---- TThreadSync --------------------------------------------------------------

TThreadSync::TThreadSync() : FSyncBaseTID(::GetCurrentThreadId()) { TSyncManager::Instance().AddThread(*this); }

TThreadSync::~TThreadSync() { TSyncManager::Instance().RemoveThread(*this); }

bool TThreadSync::Synchronize(std::function<void()> method) {
  FSyncRaise = nullptr;
  FDelivered = false;
  FMethod = std::move(method);
  TSyncManager::Instance().Synchronize(*this);
  FMethod = nullptr;
  if (FSyncRaise) {
    std::exception_ptr e = std::exchange(FSyncRaise, nullptr);
    std::rethrow_exception(e);
  }
  return FDelivered;
}

// ---- TSyncManager -------------------------------------------------------------

TSyncManager& TSyncManager::Instance() {
  std::lock_guard<std::mutex> lock(UnitLock());
  static TSyncManager instance;
  return instance;
}

TSyncManager::~TSyncManager() {
  std::lock_guard<std::recursive_mutex> lock(FThreadLock);
  while (!FList.empty()) DisposeSyncInfo(FList.back().get());
}

TSyncInfo* TSyncManager::LookupSyncInfo(DWORD threadId) {
  for (auto& info : FList)
    if (info->FSyncBaseTID == threadId) return info.get();
  return nullptr;
}

bool TSyncManager::Lookup(DWORD threadId, TSyncInfoSnapshot& out) {
  std::lock_guard<std::recursive_mutex> lock(FThreadLock);
  TSyncInfo* info = LookupSyncInfo(threadId);
  if (info) out = {info->FThreadWindow.get(), info->FThreadCount};
  return info != nullptr;
}

void TSyncManager::AddThread(TThreadSync& sync) {
  std::lock_guard<std::recursive_mutex> lock(FThreadLock);
  TSyncInfo* info = LookupSyncInfo(sync.SyncBaseTID());
  if (!info) {
    FList.push_back(std::make_unique<TSyncInfo>());
    info = FList.back().get();
    info->FSyncBaseTID = sync.SyncBaseTID();
  }
  // Runs on the thread being registered, so that thread owns the window.
  if (info->FThreadCount == 0) {
    info->FThreadWindow = MakeSyncWindow();
    if (!info->FThreadWindow) {
      const DWORD error = ::GetLastError();
      FList.erase(std::find_if(FList.begin(), FList.end(), [&](auto& p) { return p.get() == info; }));
      ::SetLastError(error ? error : ERROR_CANNOT_MAKE);
      RaiseLastOSError();
    }
  }
  ++info->FThreadCount;
}

void TSyncManager::RemoveThread(TThreadSync& sync) {
  std::lock_guard<std::recursive_mutex> lock(FThreadLock);
  // The count drops on the owning thread, when it handles the release.
  if (TSyncInfo* info = LookupSyncInfo(sync.SyncBaseTID()))
    ::PostMessageW(info->FThreadWindow.get(), SYNC_MSG_RELEASE, 0, reinterpret_cast<LPARAM>(info));
}

bool TSyncManager::Synchronize(TThreadSync& sync) {
  HWND window = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(FThreadLock);
    TSyncInfo* info = LookupSyncInfo(sync.SyncBaseTID());
    if (!info) return false;
    window = info->FThreadWindow.get();
  }
  // The entry outlives the send: the TThreadSync being synchronised holds a
  // reference. The window procedure marks the call delivered.
  ::SendMessageW(window, SYNC_MSG_CALL, 0, reinterpret_cast<LPARAM>(&sync));
  return sync.FDelivered;
}

UniqueWindow TSyncManager::MakeSyncWindow() { return CreateHiddenWindow(kSyncWindowClass, &SyncWndProc); }

void TSyncManager::DropSyncInfoRef(TSyncInfo* info) {
  std::lock_guard<std::recursive_mutex> lock(FThreadLock);
  if (std::none_of(FList.begin(), FList.end(), [&](auto& p) { return p.get() == info; })) return;
  if (--info->FThreadCount == 0) DisposeSyncInfo(info);
}

void TSyncManager::DisposeSyncInfo(TSyncInfo* info) {
  if (!info->FThreadWindow) return;  // an entry without a window stays
  info->FThreadWindow.reset();
  auto it = std::find_if(FList.begin(), FList.end(), [&](auto& p) { return p.get() == info; });
  if (it != FList.end()) FList.erase(it);
}

LRESULT CALLBACK TSyncManager::SyncWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case SYNC_MSG_RELEASE:
      Instance().DropSyncInfoRef(reinterpret_cast<TSyncInfo*>(lParam));
      return 0;
    case SYNC_MSG_CALL: {
      auto* sync = reinterpret_cast<TThreadSync*>(lParam);
      sync->FDelivered = true;
      sync->FSyncRaise = nullptr;
      try {
        if (sync->FMethod) sync->FMethod();
      } catch (...) {
        sync->FSyncRaise = std::current_exception();  // raised again on the calling thread
      }
      return 0;
    }
    default:
      return ::DefWindowProcW(hwnd, msg, wParam, lParam);
  }
}

// ---- TThreadEx ----------------------------------------------------------------

TThreadEx::TThreadEx(bool createSuspended) : FSync(std::make_unique<TThreadSync>()) {
  auto handle = std::make_shared<UniqueHandle>(::CreateThread(nullptr, 0, &ThreadProc, this, CREATE_SUSPENDED, &FThreadID));
  if (!*handle) RaiseLastOSError();
  FHandle = std::move(handle);
  if (!createSuspended) Run();
}

TThreadEx::~TThreadEx() {
  if (!FStarted) {
    // Never run: let the thread end without doing its work.
    FAbandoned = true;
    FStarted = true;
    ::ResumeThread(Handle());
    ::WaitForSingleObject(Handle(), INFINITE);
  } else if (::GetCurrentThreadId() != FThreadID) {
    // Freed from outside: the thread must have left its procedure first.
    Terminate();
    ::WaitForSingleObject(Handle(), INFINITE);
  }
  FSync.reset();  // posts the release to the creating thread
}

void TThreadEx::Run() {
  if (!FStarted.exchange(true)) ::ResumeThread(Handle());
}

DWORD WINAPI TThreadEx::ThreadProc(void* self) {
  auto* thread = static_cast<TThreadEx*>(self);
  if (thread->FAbandoned) return 0;
  try {
    thread->Execute();
  } catch (...) {
    // An exception that escapes the work ends the thread like a normal end.
  }
  try {
    thread->NotifyTermination();
  } catch (...) {
    thread->FTerminateError = std::current_exception();
  }
  // A thread that owns itself is destroyed here, on its own thread.
  std::unique_ptr<TThreadEx> owned = std::move(thread->FSelf);
  return 0;
}

void TThreadEx::NotifyTermination() {
  if (!OnTerminate) return;
  // A handler that cannot run on the creating thread still runs: whoever gave
  // it counts on it to learn that the thread is gone.
  if (!FSync->Synchronize([this] { CallTerminateHandler(); })) CallTerminateHandler();
}

void TThreadEx::CallTerminateHandler() {
  if (OnTerminate) OnTerminate(*this);
}

void TThreadEx::Wait() {
  // The handle is kept here: a thread that frees itself goes meanwhile.
  const std::shared_ptr<const UniqueHandle> h = FHandle;
  if (::GetCurrentThreadId() == FSync->SyncBaseTID()) {
    WaitDispatching(h->get(), INFINITE, kWakeOnAllInput, [&] {
      DWORD code = 0;
      return ::GetExitCodeThread(h->get(), &code) && code == STILL_ACTIVE;
    });
  } else {
    ::WaitForSingleObject(h->get(), INFINITE);
  }
}

// ---- TThreadCounter -----------------------------------------------------------

TThreadCounter::TThreadCounter() : FEmpty(::CreateEventW(nullptr, TRUE, TRUE, nullptr)) {}

TThreadCounter::~TThreadCounter() = default;

int32_t TThreadCounter::Count() {
  std::lock_guard<std::mutex> lock(FLock);
  return FCount;
}

void TThreadCounter::Increment() {
  std::lock_guard<std::mutex> lock(FLock);
  ++FCount;
  ::ResetEvent(FEmpty.get());
}

void TThreadCounter::Decrement() {
  std::lock_guard<std::mutex> lock(FLock);
  if (FCount > 0) --FCount;
  if (FCount == 0) ::SetEvent(FEmpty.get());
}

void TThreadCounter::WaitForEmpty() { WaitDispatching(FEmpty.get(), INFINITE, kWakeOnSentMessages); }

}  // namespace qav::pipes
