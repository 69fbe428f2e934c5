#include "pipes/PipeClient.h"

#include <vector>

#include "platform/AppError.h"
#include "platform/TextRules.h"

namespace qav::pipes {
namespace {

constexpr wchar_t kNotifyClass[] = L"ObjWndWindow";

HWND CreateNotifyWindow(void* client, WNDPROC proc) {
  std::lock_guard<std::mutex> lock(UnitLock());
  HINSTANCE module = ::GetModuleHandleW(nullptr);
  WNDCLASSW existing{};
  BOOL registered = ::GetClassInfoW(module, kNotifyClass, &existing);
  if (!registered || existing.lpfnWndProc != &::DefWindowProcW) {
    if (registered) ::UnregisterClassW(kNotifyClass, module);
    WNDCLASSW wc{};
    wc.lpfnWndProc = &::DefWindowProcW;
    wc.hInstance = module;
    wc.lpszClassName = kNotifyClass;
    ::RegisterClassW(&wc);
  }
  HWND hwnd = ::CreateWindowExW(0, kNotifyClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, module, nullptr);
  if (hwnd) {
    // The window keeps a pointer to its client; its procedure finds it there.
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(client));
    ::SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(proc));
  }
  return hwnd;
}

void DestroyNotifyWindow(HWND& hwnd) {
  std::lock_guard<std::mutex> lock(UnitLock());
  if (hwnd) {
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    ::DestroyWindow(hwnd);
  }
  hwnd = nullptr;
}

}  // namespace

std::wstring LocalComputerName() {
  wchar_t name[261] = {};
  DWORD size = 261;
  return ::GetComputerNameW(name, &size) ? std::wstring(name, size) : std::wstring();
}

void ValidatePipeName(const std::wstring& name) {
  if (name.empty() || name.size() > 256 || name.find(L'\\') != std::wstring::npos) throw EPipeException(kErrPipeName);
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
  FKillEv = ::CreateEventW(&FSA, TRUE, FALSE, nullptr);
  FWriteQueue = std::make_unique<TWriteQueue>();
  FHwnd = CreateNotifyWindow(this, &NotifyWndProc);
}

TPipeClient::~TPipeClient() {
  FDestroying = true;
  try {
    Disconnect();
    // A worker that has ended but whose termination handler has not yet run
    // on this thread waits for it: let it run before the client is gone.
    if (FWorker) {
      ::SetEvent(FKillEv);
      WaitForWorkerBounded();
    }
  } catch (...) {
  }
  CloseAndInvalidate(FKillEv);
  FWriteQueue.reset();  // discards anything still queued
  DestroyNotifyWindow(FHwnd);
}

std::wstring TPipeClient::PipePath() const {
  if (FServerName.empty() || SameTextAscii(FServerName, LocalComputerName())) return L"\\\\.\\pipe\\" + FPipeName;
  return L"\\\\" + FServerName + L"\\pipe\\" + FPipeName;
}

bool TPipeClient::Connected() const {
  if (!FWorker) return false;
  DWORD code = 0;
  return ::GetExitCodeThread(FWorker->Handle(), &code) && code == STILL_ACTIVE;
}

void TPipeClient::CheckIdle() const {
  if (Connected() || IsValidHandle(FPipe)) throw EPipeException(kErrConnected);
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
  if (Connected()) return true;
  if (!IsValidHandle(FPipe)) {
    const std::wstring path = PipePath();
    if (!::WaitNamedPipeW(path.c_str(), waitTime)) return false;
    // Identification only: a process that took the pipe's name first cannot act as this user.
    FPipe = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, &FSA, OPEN_EXISTING,
                          FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                          nullptr);
    if (!IsValidHandle(FPipe)) {
      FPipe = INVALID_HANDLE_VALUE;
      return false;
    }
    DWORD mode = PIPE_READMODE_MESSAGE;
    ::SetNamedPipeHandleState(FPipe, &mode, nullptr, nullptr);
  }
  if (start) StartWorker();
  return Connected() || IsValidHandle(FPipe);
}

void TPipeClient::StartWorker() {
  try {
    auto worker = std::make_unique<TPipeThread>(false, FHwnd, FBaseThread, *FWriteQueue, nullptr, FPipe, FKillEv);
    worker->OnTerminate = [this](TThreadEx&) { WorkerTerminated(); };
    FWorker = TThreadEx::RunOwned(std::move(worker));
  } catch (...) {
    FWorker = nullptr;
    CloseAndInvalidate(FPipe);
  }
}

// Past the throttle, a write first waits for the worker to take what is queued.
bool TPipeClient::ThrottleAndCheck() {
  if (MemoryThrottle != 0 && FWriteQueue->DataSize() > MemoryThrottle && Connected()) FlushPipeBuffers();
  return Connected();
}

bool TPipeClient::Write(const void* buffer, int32_t count) {
  if (!ThrottleAndCheck()) return false;
  FWriteQueue->Enqueue(NewPipeWrite(buffer, count));
  return true;
}

bool TPipeClient::Write(const void* prefix, int32_t prefixCount, const void* buffer, int32_t count) {
  if (!ThrottleAndCheck()) return false;
  FWriteQueue->Enqueue(NewPrefixedWrite(prefix, prefixCount, buffer, count));
  return true;
}

bool TPipeClient::SendStream(TStream* stream) {
  if (!stream || !Connected()) return false;
  FWriteQueue->EnqueueStartPacket();
  bool ok = true;
  struct Finish {
    TPipeClient* c;
    ~Finish() {
      c->FWriteQueue->EnqueueEndPacket();
      c->FlushPipeBuffers();
    }
  } finish{this};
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
  HANDLE empty = FWriteQueue->EmptyEvent();
  while (Connected()) {
    DWORD r = ::MsgWaitForMultipleObjects(1, &empty, FALSE, INFINITE, QS_SENDMESSAGE);
    if (r == WAIT_OBJECT_0) return;
    if (r == WAIT_OBJECT_0 + 1) PumpMessages();
  }
}

bool TPipeClient::WaitForReply(uint32_t timeOut) {
  FReply = false;
  if (!::InSendMessage()) {
    const DWORD start = ::GetTickCount();
    while (!FReply && Connected() && (timeOut == INFINITE || ::GetTickCount() - start < timeOut)) {
      MSG msg;
      if (::PeekMessageW(&msg, nullptr, WM_USER + 100, WM_USER + 106, PM_REMOVE)) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
      }
    }
  }
  return FReply;
}

bool TPipeClient::WaitForSent(uint32_t stallTimeout) {
  if (::InSendMessage()) return false;
  uint64_t lastSent = FSentCount;
  DWORD lastProgress = ::GetTickCount();
  while (Connected() && !(FWriteQueue->Empty() && FSentCount == FWriteQueue->DequeuedCount())) {
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    PumpMessages();
    if (FSentCount != lastSent) {
      lastSent = FSentCount;
      lastProgress = ::GetTickCount();
    } else if (::GetTickCount() - lastProgress >= stallTimeout) {
      return false;
    }
  }
  return Connected() || FWriteQueue->Empty();
}

// Waits for the worker while dispatching messages. A worker held in its flush
// by a server that stopped reading is reported after FlushTimeout and its I/O
// is cancelled (again every 100 ms) until it ends.
void TPipeClient::WaitForWorkerBounded() {
  HANDLE h = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), FWorker->Handle(), ::GetCurrentProcess(), &h,
                         SYNCHRONIZE | THREAD_QUERY_INFORMATION | THREAD_TERMINATE, FALSE, 0))
    return;
  const HPIPE pipe = FPipe;
  const DWORD start = ::GetTickCount();
  bool reported = false;
  for (;;) {
    DWORD elapsed = ::GetTickCount() - start;
    DWORD timeout = !reported ? (elapsed < FlushTimeout ? FlushTimeout - elapsed : 0) : 100;
    DWORD r = ::MsgWaitForMultipleObjects(1, &h, FALSE, timeout, QS_ALLINPUT);
    if (r == WAIT_OBJECT_0 + 1) {
      PumpMessages();
      continue;
    }
    if (r != WAIT_TIMEOUT) break;
    if (!reported) {
      reported = true;
      if (OnPipeError) OnPipeError(*this, pipe, pcWorker, ERROR_TIMEOUT);
    }
    ::CancelSynchronousIo(h);
  }
  ::CloseHandle(h);
}

void TPipeClient::Disconnect() {
  if (Connected() && !FDisconnecting) {
    if (::InSendMessage()) {
      ::PostMessageW(FHwnd, PN_DISCONNECT_LATER, 0, 0);
      return;
    }
    FDisconnecting = true;
    if (FWorker) {
      ::SetEvent(FKillEv);
      WaitForWorkerBounded();
    }
    FPipe = INVALID_HANDLE_VALUE;
    FDisconnecting = false;
  } else if (!FWorker && !FDisconnecting) {
    CloseAndInvalidate(FPipe);  // opened without a worker
  }
}

void TPipeClient::WorkerTerminated() {
  FWorker = nullptr;
  struct After {
    TPipeClient* c;
    ~After() {
      c->FWriteQueue->DiscardAll();
      c->FPipe = INVALID_HANDLE_VALUE;
    }
  } after{this};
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
    default:
      return ::DefWindowProcW(FHwnd, message, wParam, lParam);
  }
}

LRESULT CALLBACK TPipeClient::NotifyWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* client = reinterpret_cast<TPipeClient*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!client) return ::DefWindowProcW(hwnd, message, wParam, lParam);
  try {
    return client->HandleNotification(message, wParam, lParam);
  } catch (...) {
    if (client->OnNotifyException) client->OnNotifyException(*client, std::current_exception());
    return 0;
  }
}

}  // namespace qav::pipes
