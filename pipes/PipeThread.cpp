#include "pipes/PipeThread.h"

#include <iterator>

namespace qav::pipes {
namespace {

// After the kill event, how long an outstanding read or write may take to
// finish; after a cancel, and again after the handle is closed, how long the
// system may take to end what it still had under way.
constexpr DWORD kFinishOnKillMs = 100;
// Reads done at once, one after the other, before writes get a turn.
constexpr int kReadsPerPass = 16;
constexpr int kWritesPerPass = 64;
constexpr ULONGLONG kWritePassMs = 20;

}  // namespace

void ResetOverlapped(OVERLAPPED& o, bool clearEvent) {
  HANDLE event = o.hEvent;
  o = OVERLAPPED{};
  if (!clearEvent) o.hEvent = event;
}

void ShutdownPipe(HPIPE& pipe, bool server) {
  if (!IsValidHandle(pipe)) return;
  ::CancelIo(pipe);
  ::FlushFileBuffers(pipe);
  if (server) ::DisconnectNamedPipe(pipe);
  CloseAndInvalidate(pipe);
}

TPipeThread::TPipeThread(bool server, HWND notifyWindow, DWORD notifyThread, TWriteQueue& writeQueue,
                         TThreadCounter* counter, UniqueHandle pipe, HANDLE killEvent)
    : TThreadEx(true),
      FServer(server),
      FNotify(notifyWindow),
      FNotifyThread(notifyThread),
      FPipe(std::move(pipe)),
      FKillEvent(killEvent),
      FCounter(counter),
      FWriteQueue(writeQueue),
      FRcvBuffer(std::make_unique<uint8_t[]>(PacketLimit)),
      FReadEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      FWriteEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  if (FCounter) FCounter->Increment();
  FOlapRead->hEvent = FReadEvent.get();
  FOlapWrite->hEvent = FWriteEvent.get();
  ::ResetEvent(killEvent);
  SetPriority(THREAD_PRIORITY_BELOW_NORMAL);
}

TPipeThread::~TPipeThread() {
  FreePipeWrite(FPipeWrite);
  FMultiMsg.reset();  // closes and deletes its temporary file
  if (FCounter) FCounter->Decrement();
}

LRESULT TPipeThread::NotifyOwner(UINT message, WPARAM wParam, LPARAM lParam) {
  if (!::IsWindow(FNotify)) return 0;
  return ::SendMessageW(FNotify, message, wParam, lParam);
}

void TPipeThread::Execute() {
  ScopeExit shutdown([this] { EndPipe(); });

  if (Sync().SyncBaseTID() != FNotifyThread) {
    ::PostMessageW(FNotify, PN_WRONG_THREAD, 0, 0);
    return;
  }
  if (FServer) NotifyOwner(PN_CONNECTED, reinterpret_cast<WPARAM>(FPipe.get()), 0);

  while (!Terminated()) {
    DWORD error = StartReads();
    if (!error) error = StartWrites();
    // One yield a pass: the worker runs below normal priority and must not
    // keep the owner's thread from the processor while data keeps coming.
    ::Sleep(0);
    if (!error) error = WaitAndFinish();
    if (error) {
      // The peer closing its end is no error to report.
      if (error != ERROR_BROKEN_PIPE)
        NotifyOwner(PN_WORKER_ERROR, reinterpret_cast<WPARAM>(FPipe.get()), static_cast<LPARAM>(error));
      Terminate();
    }
  }
}

DWORD TPipeThread::WaitAndFinish() {
  // In order of priority: the kill event, the read, then the outstanding write
  // or, with none outstanding, the queue's data (a write done at once leaves
  // its event set; the next write resets it as it starts).
  const HANDLE events[] = {FKillEvent, FReadEvent.get(), FPendingWrite ? FWriteEvent.get() : FWriteQueue.DataEvent()};
  // Reads that stopped at their bound for this pass have more waiting: look
  // at the other events, but do not sleep.
  const DWORD timeout = FPendingRead ? INFINITE : 0;
  switch (const DWORD r = ::WaitForMultipleObjects(static_cast<DWORD>(std::size(events)), events, FALSE, timeout)) {
    case WAIT_OBJECT_0:
      FinishOnKill();
      Terminate();
      return 0;
    case WAIT_OBJECT_0 + 1:
      return FinishRead();
    case WAIT_OBJECT_0 + 2:
      return FPendingWrite ? FinishWrite() : 0;  // else queued data: the next pass takes it
    case WAIT_TIMEOUT:
      return 0;
    default:
      (void)r;
      return ::GetLastError();
  }
}

// What is under way gets a short while to finish; its outcome no longer matters.
void TPipeThread::FinishOnKill() {
  if (FPendingWrite && ::WaitForSingleObject(FWriteEvent.get(), kFinishOnKillMs) == WAIT_OBJECT_0) FinishWrite();
  if (FPendingRead && ::WaitForSingleObject(FReadEvent.get(), kFinishOnKillMs) == WAIT_OBJECT_0) FinishRead();
}

// The pipe's end. A read or write the worker left outstanding may still be
// written to by the system (its status into the OVERLAPPED, bytes into the
// buffer) until it completes, and both belong to this object, which its owner
// frees once Execute returns: cancel, wait for the completions, and only
// then let the handle and the memory go.
void TPipeThread::EndPipe() {
  if (FPendingRead || FPendingWrite) {
    ::CancelIo(FPipe.get());
    if (!AwaitOutstanding(kFinishOnKillMs)) {
      // The cancel has not taken: closing the handle ends all I/O on it.
      FPipe.reset();
      if (!AwaitOutstanding(kFinishOnKillMs)) AbandonOutstanding();
    }
  }
  HPIPE pipe = FPipe.release();
  ShutdownPipe(pipe, FServer);
}

// Waits until neither a read nor a write is outstanding, at most the time given.
bool TPipeThread::AwaitOutstanding(DWORD timeoutMs) {
  const ULONGLONG deadline = ::GetTickCount64() + timeoutMs;
  auto settle = [deadline](bool& pending, OVERLAPPED& olap, HANDLE event) {
    if (!pending) return;
    const ULONGLONG now = ::GetTickCount64();
    ::WaitForSingleObject(event, now < deadline ? static_cast<DWORD>(deadline - now) : 0);
    if (HasOverlappedIoCompleted(&olap)) pending = false;
  };
  settle(FPendingRead, *FOlapRead, FReadEvent.get());
  settle(FPendingWrite, *FOlapWrite, FWriteEvent.get());
  if (!FPendingWrite) FreePipeWrite(FPipeWrite);
  return !FPendingRead && !FPendingWrite;
}

// An operation that outlived its cancel and its handle's close: what the
// system may still write to is left allocated for the life of the process,
// never handed back to be reused.
void TPipeThread::AbandonOutstanding() {
  if (FPendingRead) {
    (void)FOlapRead.release();
    (void)FReadEvent.release();
    (void)FRcvBuffer.release();
  }
  if (FPendingWrite) {
    (void)FOlapWrite.release();
    (void)FWriteEvent.release();
    (void)FPipeWrite.release();
  }
}

void TPipeThread::AppendReceived(DWORD count) {
  if (count > 0) FRcvStream.Write(FRcvBuffer.get(), count);
}

// After ERROR_MORE_DATA: keeps what came, asks how much of the message is
// left and makes room for it; the next read asks for just that.
DWORD TPipeThread::TakeRestOfMessage() {
  AppendReceived(FRcvSize);
  DWORD left = 0;
  if (!::PeekNamedPipe(FPipe.get(), nullptr, 0, nullptr, nullptr, &left)) return ::GetLastError();
  FRcvSize = left;
  if (FRcvSize > FRcvAlloc) {
    FRcvBuffer = std::make_unique<uint8_t[]>(FRcvSize);
    FRcvAlloc = FRcvSize;
  }
  return 0;
}

TPipeThread::Completion TPipeThread::IssueRead() {
  ResetOverlapped(*FOlapRead, false);
  DWORD got = 0;
  if (::ReadFile(FPipe.get(), FRcvBuffer.get(), FRcvSize, &got, FOlapRead.get())) return {0, got};
  return {::GetLastError(), 0};
}

DWORD TPipeThread::CompleteRead(Completion done) {
  if (done.error == ERROR_MORE_DATA) return TakeRestOfMessage();
  if (done.error) return done.error;
  AppendReceived(done.bytes);
  FRcvSize = FRcvAlloc;  // the next read starts a new packet
  ProcessPacket();
  return 0;
}

// Reads and handles what is waiting until a read is left outstanding. A peer
// that always has more waiting gets a bounded number of reads a pass, so the
// writes and the kill event get their turn.
DWORD TPipeThread::StartReads() {
  for (int n = 0; !FPendingRead && n < kReadsPerPass; ++n) {
    if (::WaitForSingleObject(FKillEvent, 0) == WAIT_OBJECT_0) return 0;  // killed: the wait takes it
    const Completion done = IssueRead();
    if (done.error == ERROR_IO_PENDING) {
      FPendingRead = true;
      break;
    }
    ScopeExit reset([this] { ::ResetEvent(FReadEvent.get()); });  // a read done at once set it too
    if (DWORD error = CompleteRead(done)) return error;
  }
  return 0;
}

DWORD TPipeThread::FinishRead() {
  ::ResetEvent(FReadEvent.get());
  FPendingRead = false;
  DWORD got = 0;
  if (::GetOverlappedResult(FPipe.get(), FOlapRead.get(), &got, TRUE)) return CompleteRead({0, got});
  return CompleteRead({::GetLastError(), got});
}

// The flush returns once the peer has read everything written. Only then is
// the packet reported as sent; a failed flush ends the worker with its error.
DWORD TPipeThread::CompleteWrite(Completion done) {
  FPendingWrite = false;
  ScopeExit free([this] { FreePipeWrite(FPipeWrite); });
  if (done.error) return done.error;
  if (!::FlushFileBuffers(FPipe.get())) return ::GetLastError();
  NotifyOwner(PN_SENT, reinterpret_cast<WPARAM>(FPipe.get()), static_cast<LPARAM>(done.bytes));
  return 0;
}

// Writes queued packets while each completes at once, for a bounded number
// and time a pass, so that reads and the kill event get their turn. Each is
// still flushed and reported by itself; what is saved is the pass between
// them. A kill waits at most the pass's time and the packet under way.
DWORD TPipeThread::StartWrites() {
  const ULONGLONG passEnd = ::GetTickCount64() + kWritePassMs;
  for (int n = 0; n < kWritesPerPass && !FPendingWrite; ++n) {
    if (n > 0 && ::GetTickCount64() >= passEnd) break;
    bool started = false;
    if (const DWORD error = StartWrite(started)) return error;
    if (!started) break;
  }
  return 0;
}

// Starts the next queued packet's write; `started` says whether there was one.
DWORD TPipeThread::StartWrite(bool& started) {
  started = false;
  if (FPendingWrite) return 0;
  FPipeWrite = FWriteQueue.Dequeue();
  if (!FPipeWrite) return 0;
  started = true;
  ResetOverlapped(*FOlapWrite, false);
  DWORD wrote = 0;
  if (::WriteFile(FPipe.get(), FPipeWrite->Buffer.get(), static_cast<DWORD>(FPipeWrite->Count), &wrote, FOlapWrite.get()))
    return CompleteWrite({0, wrote});
  const DWORD error = ::GetLastError();
  if (error == ERROR_IO_PENDING) {
    FPendingWrite = true;
    return 0;
  }
  return CompleteWrite({error, 0});
}

DWORD TPipeThread::FinishWrite() {
  ::ResetEvent(FWriteEvent.get());
  DWORD wrote = 0;
  if (::GetOverlappedResult(FPipe.get(), FOlapWrite.get(), &wrote, TRUE)) return CompleteWrite({0, wrote});
  return CompleteWrite({::GetLastError(), 0});
}

void TPipeThread::ProcessPacket() {
  ScopeExit clear([this] { FRcvStream.Clear(); });
  FRcvStream.SetPosition(0);
  uint32_t code = 0;
  if (IsControlPacket(FRcvStream.Memory(), static_cast<size_t>(FRcvStream.Size()), &code)) {
    if (code == kStartCode) {
      FMultiMsg = std::make_unique<TPipeMultiMsg>();
    } else if (code == kEndCode) {
      if (FMultiMsg) {
        std::unique_ptr<TPipeMultiMsg> message = std::move(FMultiMsg);
        message->Stream().SetPosition(0);
        NotifyOwner(PN_MESSAGE, reinterpret_cast<WPARAM>(FPipe.get()), reinterpret_cast<LPARAM>(&message->Stream()));
      }
    } else {
      FMultiMsg.reset();  // unknown code: the partial message is dropped
    }
    return;
  }
  if (FMultiMsg) {
    if (FRcvStream.Size() > 0) FMultiMsg->Stream().Write(FRcvStream.Memory(), static_cast<size_t>(FRcvStream.Size()));
  } else {
    NotifyOwner(PN_MESSAGE, reinterpret_cast<WPARAM>(FPipe.get()), reinterpret_cast<LPARAM>(static_cast<TStream*>(&FRcvStream)));
  }
}

}  // namespace qav::pipes
