#include "pipes/ThreadSupport.h"

#include <algorithm>

#include "pipes/WriteQueue.h"
#include "platform/AppError.h"

namespace qav::pipes {

std::mutex& UnitLock() {
  static std::mutex lock;
  return lock;
}

void PumpMessages() {
  MSG msg;
  while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
    ::Sleep(0);
  }
}

// ---- TThreadSync --------------------------------------------------------------

TThreadSync::TThreadSync() : FSyncBaseTID(::GetCurrentThreadId()) { TSyncManager::Instance().AddThread(*this); }

TThreadSync::~TThreadSync() { TSyncManager::Instance().RemoveThread(*this); }

void TThreadSync::Synchronize(std::function<void()> method) {
  FSyncRaise = nullptr;
  FMethod = std::move(method);
  TSyncManager::Instance().Synchronize(*this);
  FMethod = nullptr;
  if (FSyncRaise) {
    std::exception_ptr e = std::exchange(FSyncRaise, nullptr);
    std::rethrow_exception(e);
  }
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

bool TSyncManager::Lookup(DWORD threadId, TSyncInfo& out) {
  std::lock_guard<std::recursive_mutex> lock(FThreadLock);
  TSyncInfo* info = LookupSyncInfo(threadId);
  if (info) out = *info;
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
  if (info->FThreadCount == 0) info->FThreadWindow = MakeSyncWindow();
  ++info->FThreadCount;
}

void TSyncManager::RemoveThread(TThreadSync& sync) {
  std::lock_guard<std::recursive_mutex> lock(FThreadLock);
  // The count drops on the owning thread, when it handles the release.
  if (TSyncInfo* info = LookupSyncInfo(sync.SyncBaseTID()))
    ::PostMessageW(info->FThreadWindow, SYNC_MSG_RELEASE, 0, reinterpret_cast<LPARAM>(info));
}

void TSyncManager::Synchronize(TThreadSync& sync) {
  HWND window = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(FThreadLock);
    TSyncInfo* info = LookupSyncInfo(sync.SyncBaseTID());
    if (!info) return;
    window = info->FThreadWindow;
  }
  // The entry outlives the send: the TThreadSync being synchronised holds a reference.
  ::SendMessageW(window, SYNC_MSG_CALL, 0, reinterpret_cast<LPARAM>(&sync));
}

HWND TSyncManager::MakeSyncWindow() {
  HINSTANCE module = ::GetModuleHandleW(nullptr);
  WNDCLASSW existing{};
  BOOL registered = ::GetClassInfoW(module, L"ThreadSyncWindow", &existing);
  if (!registered || existing.lpfnWndProc != &SyncWndProc) {
    if (registered) ::UnregisterClassW(L"ThreadSyncWindow", module);
    WNDCLASSW wc{};
    wc.lpfnWndProc = &SyncWndProc;
    wc.hInstance = module;
    wc.lpszClassName = L"ThreadSyncWindow";
    ::RegisterClassW(&wc);
  }
  return ::CreateWindowExW(0, L"ThreadSyncWindow", L"", 0, 0, 0, 0, 0, nullptr, nullptr, module, nullptr);
}

void TSyncManager::DropSyncInfoRef(TSyncInfo* info) {
  std::lock_guard<std::recursive_mutex> lock(FThreadLock);
  if (std::none_of(FList.begin(), FList.end(), [&](auto& p) { return p.get() == info; })) return;
  if (--info->FThreadCount == 0) DisposeSyncInfo(info);
}

void TSyncManager::DisposeSyncInfo(TSyncInfo* info) {
  if (!info->FThreadWindow) return;  // an entry without a window stays
  ::DestroyWindow(info->FThreadWindow);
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
  FHandle = ::CreateThread(nullptr, 0, &ThreadProc, this, CREATE_SUSPENDED, &FThreadID);
  if (!FHandle) RaiseLastOSError();
  if (!createSuspended) Run();
}

TThreadEx::~TThreadEx() {
  if (!FStarted) {
    // Never run: let the thread end without doing its work.
    FAbandoned = true;
    FStarted = true;
    ::ResumeThread(FHandle);
    ::WaitForSingleObject(FHandle, INFINITE);
  } else if (::GetCurrentThreadId() != FThreadID) {
    // Freed from outside: the thread must have left its procedure first.
    Terminate();
    ::WaitForSingleObject(FHandle, INFINITE);
  }
  FSync.reset();  // posts the release to the creating thread
  ::CloseHandle(FHandle);
}

void TThreadEx::Run() {
  if (!FStarted.exchange(true)) ::ResumeThread(FHandle);
}

DWORD WINAPI TThreadEx::ThreadProc(void* self) {
  auto* thread = static_cast<TThreadEx*>(self);
  if (thread->FAbandoned) return 0;
  try {
    thread->Execute();
  } catch (...) {
    // An exception that escapes the work ends the thread like a normal end.
  }
  thread->FFinished = true;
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
  if (OnTerminate) FSync->Synchronize([this] { CallTerminateHandler(); });
}

void TThreadEx::CallTerminateHandler() {
  if (OnTerminate) OnTerminate(*this);
}

void TThreadEx::Wait() {
  // A duplicate: a thread that frees itself closes its own handle meanwhile.
  HANDLE h = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), FHandle, ::GetCurrentProcess(), &h, SYNCHRONIZE | THREAD_QUERY_INFORMATION,
                         FALSE, 0))
    return;
  if (::GetCurrentThreadId() == FSync->SyncBaseTID()) {
    for (;;) {
      DWORD r = ::MsgWaitForMultipleObjects(1, &h, FALSE, INFINITE, 0x1CFF);
      if (r != WAIT_OBJECT_0 + 1) break;
      PumpMessages();
      DWORD code = 0;
      if (!::GetExitCodeThread(h, &code) || code != STILL_ACTIVE) break;
    }
  } else {
    ::WaitForSingleObject(h, INFINITE);
  }
  ::CloseHandle(h);
}

// ---- TThreadCounter -----------------------------------------------------------

TThreadCounter::TThreadCounter() : FEmpty(::CreateEventW(nullptr, TRUE, TRUE, nullptr)) {}

TThreadCounter::~TThreadCounter() { CloseAndInvalidate(FEmpty); }

int32_t TThreadCounter::Count() {
  std::lock_guard<std::mutex> lock(FLock);
  return FCount;
}

void TThreadCounter::Increment() {
  std::lock_guard<std::mutex> lock(FLock);
  ++FCount;
  ::ResetEvent(FEmpty);
}

void TThreadCounter::Decrement() {
  std::lock_guard<std::mutex> lock(FLock);
  if (FCount > 0) --FCount;
  if (FCount == 0) ::SetEvent(FEmpty);
}

void TThreadCounter::WaitForEmpty() {
  while (::MsgWaitForMultipleObjects(1, &FEmpty, FALSE, INFINITE, QS_SENDMESSAGE) == WAIT_OBJECT_0 + 1)
    PumpMessages();
}

}  // namespace qav::pipes
