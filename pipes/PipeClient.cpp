#include "pipes/PipeClient.h"

#include <vector>

#include "platform/SystemError.h"
#include "rules/text/Characters.h"
#include "platform/Window.h"

namespace qav::pipes {
namespace {

constexpr wchar_t kNotifyClass[] = L"ObjWndWindow";
constexpr size_t kLongestPipeName = 256;
constexpr DWORD kComputerNameRoom = 261;
// While Disconnect waits for a worker held in its flush: how often its I/O is cancelled again.
constexpr DWORD kCancelRetryMs = 100;

UniqueWindow CreateNotifyWindow(void* client, WNDPROC proc) {
  std::lock_guard<std::mutex> lock(UnitLock());
  UniqueWindow hwnd = CreateHiddenWindow(kNotifyClass, &::DefWindowProcW, {WS_POPUP});
  if (hwnd) {
    // The window keeps a pointer to its client; its procedure finds it there.
    ::SetWindowLongPtrW(hwnd.get(), GWLP_USERDATA, reinterpret_cast<LONG_PTR>(client));
    ::SetWindowLongPtrW(hwnd.get(), GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(proc));
  }
  return hwnd;
}

void DestroyNotifyWindow(UniqueWindow& hwnd) {
  std::lock_guard<std::mutex> lock(UnitLock());
  if (hwnd) ::SetWindowLongPtrW(hwnd.get(), GWLP_USERDATA, 0);
  hwnd.reset();
}

}  // namespace

std::wstring LocalComputerName() {
  wchar_t name[kComputerNameRoom] = {};
  DWORD size = kComputerNameRoom;
  return ::GetComputerNameW(name, &size) ? std::wstring(name, size) : std::wstring();
}

void ValidatePipeName(const std::wstring& name) {
  if (name.empty() || name.size() > kLongestPipeName || name.find(L'\\') != std::wstring::npos)
    throw EPipeException(kErrPipeName);
}

TPipeClient::TPipeClient() : FBaseThread(::GetCurrentThreadId()) {
  // Open security attributes: a present, null DACL; inheritable handles.
  FSecurityDescriptor = std::make_unique<SECURITY_DESCRIPTOR>();
  if (!::InitializeSecurityDescriptor(FSecurityDescriptor.get(), SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(FSecurityDescriptor.get(), TRUE, nullptr, FALSE))
    RaiseLastOSError();
  FSA.nLength = sizeof FSA;
  FSA.lpSecurityDescriptor = FSecurityDescriptor.get();
  FSA.bInheritHandle = TRUE;
  FKillEv.reset(::CreateEventW(&FSA, TRUE, FALSE, nullptr));
  FWriteQueue = std::make_unique<TWriteQueue>();
  FHwnd = CreateNotifyWindow(this, &NotifyWndProc);
}

TPipeClient::~TPipeClient() {
  FDestroying = true;
  Disconnect();
  // A worker that has ended but whose termination has not yet run on this
  // thread: let it run (or run it) before the client is gone.
  if (FWorkerThread) {
    ::SetEvent(FKillEv.get());
    WaitForWorker();
    HandleEndedWorker();
  }
  FKillEv.reset();
  FWriteQueue.reset();  // discards anything still queued
  DestroyNotifyWindow(FHwnd);
}

std::wstring TPipeClient::PipePath() const {
  if (FServerName.empty() || SameTextAscii(FServerName, LocalComputerName())) return L"\\\\.\\pipe\\" + FPipeName;
  return L"\\\\" + FServerName + L"\\pipe\\" + FPipeName;
}

bool TPipeClient::Connected() const {
  if (!FWorkerThread) return false;
  DWORD code = 0;
  return ::GetExitCodeThread(FWorkerThread->get(), &code) && code == STILL_ACTIVE;
}

void TPipeClient::CheckIdle() {
  HandleEndedWorker();
  if (Connected() || FOpenPipe) throw EPipeException(kErrConnected);
}

template <typename F>
void TPipeClient::Guarded(F&& handlerCall) noexcept {
  try {
    handlerCall();
  } catch (...) {
    ReportException(std::current_exception());
  }
}

void TPipeClient::ReportException(std::exception_ptr error) noexcept {
  try {
    if (OnNotifyException) OnNotifyException(*this, error);
  } catch (...) {
    // Nowhere left to report to.
  }
}

// A worker whose end could not be synchronised with this thread has ended
// without its termination handled here: it is handled now.
void TPipeClient::HandleEndedWorker() {
  if (FWorkerThread && ::WaitForSingleObject(FWorkerThread->get(), 0) == WAIT_OBJECT_0)
    Guarded([this] { WorkerTerminated(FWorkerNumber); });
}

void TPipeClient::SetPipeName(const std::wstring& name) {
  CheckIdle();
  ValidatePipeName(name);
  FPipeName = name;
}

void TPipeClient::SetServerName(const std::wstring& name) {
  CheckIdle();
  FServerName = name;
}

bool TPipeClient::Connect(uint32_t waitTime, bool start) {
  HandleEndedWorker();
  if (Connected()) return true;
  if (!FOpenPipe) {
    const std::wstring path = PipePath();
    // Another client may take the instance that the wait saw free before
    // this one opens it: the open then finds every instance busy, and the
    // client waits again for what is left of its time instead of losing
    // its message.
    const ULONGLONG deadline = ::GetTickCount64() + waitTime;
    const bool bounded = waitTime != NMPWAIT_USE_DEFAULT_WAIT && waitTime != NMPWAIT_WAIT_FOREVER;
    for (DWORD wait = waitTime;;) {
      if (!::WaitNamedPipeW(path.c_str(), wait)) return false;
      // Identification only: a process that took the pipe's name first cannot act as this user.
      FOpenPipe.reset(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, &FSA, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL | SECURITY_SQOS_PRESENT |
                                        SECURITY_IDENTIFICATION,
                                    nullptr));
      if (FOpenPipe) break;
      if (::GetLastError() != ERROR_PIPE_BUSY) return false;
      if (bounded) {
        const ULONGLONG now = ::GetTickCount64();
        if (now >= deadline) return false;
        wait = static_cast<DWORD>(deadline - now);
      }
    }
    FPipe = FOpenPipe.get();
    DWORD mode = PIPE_READMODE_MESSAGE;
    ::SetNamedPipeHandleState(FPipe, &mode, nullptr, nullptr);
  }
  if (start) StartWorker();
  return Connected() || FOpenPipe;
}

void TPipeClient::StartWorker() {
  try {
    auto worker =
        std::make_unique<TPipeThread>(false, FHwnd.get(), FBaseThread, *FWriteQueue, nullptr, std::move(FOpenPipe),
                                      FKillEv.get());
    const uint32_t number = ++FWorkerNumber;
    worker->OnTerminate = [this, number](TThreadEx& thread) {
      // On the worker itself only when its end could not be synchronised:
      // the owner thread then learns of it from its own queue.
      if (::GetCurrentThreadId() == thread.ThreadID()) ::PostMessageW(FHwnd.get(), PN_TERMINATED_LATER, number, 0);
      else WorkerTerminated(number);
    };
    FWorkerThread = worker->SharedHandle();
    TThreadEx::RunOwned(std::move(worker));
  } catch (...) {
    FWorkerThread.reset();  // the worker, gone, closed the pipe
    FPipe = INVALID_HANDLE_VALUE;
  }
}

// Past the throttle, a write first waits for the worker to take what is queued.
bool TPipeClient::ThrottleAndCheck() {
  if (MemoryThrottle != 0 && FWriteQueue->DataSize() > MemoryThrottle && Connected()) FlushPipeBuffers();
  return Connected();
}

bool TPipeClient::Write(const void* buffer, int32_t count) {
  if (count < 0) return false;  // no count the pipe could carry
  if (!ThrottleAndCheck()) return false;
  FWriteQueue->Enqueue(NewPipeWrite(buffer, count));
  return true;
}

bool TPipeClient::Write(std::string&& bytes) {
  if (!PipeWriteCount(bytes.size())) return false;  // no count the pipe could carry
  if (!ThrottleAndCheck()) return false;
  FWriteQueue->Enqueue(TakePipeWrite(std::move(bytes)));
  return true;
}

bool TPipeClient::Write(const void* prefix, int32_t prefixCount, const void* buffer, int32_t count) {
  if (prefixCount < 0 || count < 0 || prefixCount > INT32_MAX - count) return false;
  if (!ThrottleAndCheck()) return false;
  FWriteQueue->Enqueue(NewPrefixedWrite(prefix, prefixCount, buffer, count));
  return true;
}

bool TPipeClient::SendStream(TStream* stream) {
  if (!stream || !Connected()) return false;
  FWriteQueue->EnqueueStartPacket();
  bool ok = true;
  ScopeExit finish([this] {
    FWriteQueue->EnqueueEndPacket();
    FlushPipeBuffers();
  });
  std::vector<uint8_t> buffer(PacketLimit);
  stream->SetPosition(0);
  size_t n = stream->Read(buffer.data(), buffer.size());
  while (n > 0) {
    if (!Write(buffer.data(), static_cast<int32_t>(n))) {
      ok = false;
      break;
    }
    n = stream->Read(buffer.data(), buffer.size());
  }
  return ok;
}

void TPipeClient::FlushPipeBuffers() {
  if (::InSendMessage()) return;
  while (Connected()) {
    if (WaitDispatching(FWriteQueue->EmptyEvent(), INFINITE, kWakeOnSentMessages, [this] { return Connected(); }) ==
        WaitOutcome::Signalled)
      return;
  }
}

bool TPipeClient::WaitForReply(uint32_t timeOut) {
  FReply = false;
  if (::InSendMessage() || !Connected()) return FReply;
  // Like every wait of the unit it dispatches what arrives, and it keeps no
  // processor busy: the worker reports a message, and its own end, by sent
  // window messages, which end the wait once a reply is in or the worker is
  // gone.
  WaitDispatching(FKillEv.get(), timeOut, kWakeOnAllInput, [this] { return !FReply && Connected(); });
  return FReply;
}

TSentState TPipeClient::AwaitSent(uint32_t timeoutMs, bool stall) {
  if (::InSendMessage()) return TSentState::Waiting;
  // This wait's packets: those queued after the last wait that settled.
  const uint64_t from = FSettledMark;
  const uint64_t through = FWriteQueue->EnqueuedCount();
  auto state = [&] {
    if (FDroppedThrough > from) return TSentState::Dropped;
    return FSentCount + FDroppedCount >= through ? TSentState::Read : TSentState::Waiting;
  };
  uint64_t sentBefore = FSentCount;
  ULONGLONG lastProgress = ::GetTickCount64();
  const ULONGLONG start = lastProgress;
  while (state() == TSentState::Waiting) {
    HandleEndedWorker();
    if (!FWorkerThread) break;
    const std::shared_ptr<const UniqueHandle> thread = FWorkerThread;
    const ULONGLONG waited = ::GetTickCount64() - (stall ? lastProgress : start);
    if (waited >= timeoutMs) break;
    // One wait for all the packets; in stall mode, the bound starts again with every packet reported.
    WaitDispatching(thread->get(), static_cast<DWORD>(timeoutMs - waited), kWakeOnAllInput, [&] {
      if (FSentCount != sentBefore) {
        sentBefore = FSentCount;
        lastProgress = ::GetTickCount64();
      }
      return state() == TSentState::Waiting;
    });
  }
  const TSentState settled = state();
  if (settled != TSentState::Waiting) FSettledMark = through;
  return settled;
}

// Waits for the worker's thread to end, dispatching messages meanwhile. A
// worker held in its flush by a server that stopped reading is reported after
// FlushTimeout, and its I/O is cancelled (again every 100 ms) until it ends.
// It never returns while the worker runs: what the worker uses stays.
void TPipeClient::WaitForWorker() {
  const std::shared_ptr<const UniqueHandle> thread = FWorkerThread;  // kept when the worker's end clears it
  if (!thread) return;
  const HPIPE pipe = FPipe;
  bool reported = false;
  for (;;) {
    const WaitOutcome r = WaitDispatching(thread->get(), reported ? kCancelRetryMs : FlushTimeout, kWakeOnAllInput);
    if (r == WaitOutcome::Signalled) return;
    if (r == WaitOutcome::Failed) {
      ::WaitForSingleObject(thread->get(), kCancelRetryMs);
      continue;
    }
    if (!reported) {
      reported = true;
      Guarded([&] {
        if (OnPipeError) OnPipeError(*this, pipe, pcWorker, ERROR_TIMEOUT);
      });
    }
    ::CancelSynchronousIo(thread->get());
  }
}

void TPipeClient::Disconnect() {
  HandleEndedWorker();
  if (Connected() && !FDisconnecting) {
    if (::InSendMessage()) {
      ::PostMessageW(FHwnd.get(), PN_DISCONNECT_LATER, 0, 0);
      return;
    }
    FDisconnecting = true;
    ScopeExit done([this] {
      FPipe = INVALID_HANDLE_VALUE;
      FDisconnecting = false;
    });
    ::SetEvent(FKillEv.get());
    WaitForWorker();
    HandleEndedWorker();
  } else if (!FWorkerThread && !FDisconnecting) {
    FOpenPipe.reset();  // opened without a worker
    FPipe = INVALID_HANDLE_VALUE;
  }
}

// The worker's end: on the owner thread, once per worker.
void TPipeClient::WorkerTerminated(uint32_t worker) {
  if (worker != FWorkerNumber || !FWorkerThread) return;  // already handled
  FWorkerThread.reset();
  ScopeExit after([this] {
    // What the worker did not send is dropped, not sent by the next one.
    const uint64_t queued = FWriteQueue->EnqueuedCount();
    if (queued > FSentCount + FDroppedCount) {
      FDroppedCount = queued - FSentCount;
      FDroppedThrough = queued;
    }
    FWriteQueue->DiscardAll();
    FPipe = INVALID_HANDLE_VALUE;
  });
  if (!FDestroying && OnPipeDisconnect) OnPipeDisconnect(*this, FPipe);
}

LRESULT TPipeClient::HandleNotification(UINT message, WPARAM wParam, LPARAM lParam) {
  const HPIPE pipe = reinterpret_cast<HPIPE>(wParam);
  switch (message) {
    case PN_WORKER_ERROR:
      if (OnPipeError) OnPipeError(*this, pipe, pcWorker, static_cast<int32_t>(lParam));
      return 0;
    case PN_SENT:
      ++FSentCount;
      if (OnPipeSent) OnPipeSent(*this, pipe, static_cast<uint32_t>(lParam));
      return 0;
    case PN_MESSAGE:
      FReply = true;
      if (OnPipeMessage) OnPipeMessage(*this, pipe, *reinterpret_cast<TStream*>(lParam));
      return 0;
    case PN_WRONG_THREAD:
      throw EPipeException(kErrWrongThread);
    case PN_DISCONNECT_LATER:
      Disconnect();
      return 0;
    case PN_TERMINATED_LATER:
      WorkerTerminated(static_cast<uint32_t>(wParam));
      return 0;
    default:
      return ::DefWindowProcW(FHwnd.get(), message, wParam, lParam);
  }
}

LRESULT CALLBACK TPipeClient::NotifyWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* client = reinterpret_cast<TPipeClient*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!client) return ::DefWindowProcW(hwnd, message, wParam, lParam);
  try {
    return client->HandleNotification(message, wParam, lParam);
  } catch (...) {
    client->ReportException(std::current_exception());
    return 0;
  }
}

}  // namespace qav::pipes
