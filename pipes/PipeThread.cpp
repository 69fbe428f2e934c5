#include "pipes/PipeThread.h"

namespace qav::pipes {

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
                         TThreadCounter* counter, HPIPE pipe, HANDLE killEvent)
    : TThreadEx(true),
      FServer(server),
      FNotify(notifyWindow),
      FNotifyThread(notifyThread),
      FPipe(pipe),
      FCounter(counter),
      FWriteQueue(writeQueue),
      FRcvBuffer(std::make_unique<uint8_t[]>(PacketLimit)) {
  if (FCounter) FCounter->Increment();
  ResetOverlapped(FOlapRead, true);
  ResetOverlapped(FOlapWrite, true);
  FOlapRead.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  FOlapWrite.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ::ResetEvent(killEvent);
  FEvents[0] = killEvent;
  FEvents[1] = FOlapRead.hEvent;
  FEvents[2] = FOlapWrite.hEvent;
  FEvents[3] = FWriteQueue.DataEvent();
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
  struct Close {
    TPipeThread* t;
    ~Close() {
      ShutdownPipe(t->FPipe, t->FServer);
      CloseAndInvalidate(t->FOlapRead.hEvent);
      CloseAndInvalidate(t->FOlapWrite.hEvent);
    }
  } close{this};

  if (Sync().SyncBaseTID() != FNotifyThread) {
    ::PostMessageW(FNotify, PN_WRONG_THREAD, 0, 0);
    return;
  }
  if (FServer) NotifyOwner(PN_CONNECTED, reinterpret_cast<WPARAM>(FPipe), 0);

  while (!Terminated()) {
    bool ok = StartReads() && StartWrite();
    ::Sleep(0);
    if (ok) {
      DWORD count = FPendingWrite ? 3 : 4;  // the queue is left out while a write is outstanding
      DWORD r = ::WaitForMultipleObjects(count, FEvents, FALSE, INFINITE);
      switch (r) {
        case WAIT_OBJECT_0:
          if (FPendingWrite && ::WaitForSingleObject(FOlapWrite.hEvent, 100) == WAIT_OBJECT_0) FinishWrite();
          if (FPendingRead && ::WaitForSingleObject(FOlapRead.hEvent, 100) == WAIT_OBJECT_0) FinishRead();
          Terminate();
          break;
        case WAIT_OBJECT_0 + 1: ok = FinishRead(); break;
        case WAIT_OBJECT_0 + 2: ok = FinishWrite(); break;
        case WAIT_OBJECT_0 + 3: break;  // queued data: the next pass takes it
        default:
          FErrorCode = ::GetLastError();
          ok = false;
      }
    }
    if (!ok) {
      if (FErrorCode != ERROR_BROKEN_PIPE)
        NotifyOwner(PN_WORKER_ERROR, reinterpret_cast<WPARAM>(FPipe), static_cast<LPARAM>(FErrorCode));
      Terminate();
    }
  }
}

void TPipeThread::AppendReceived(DWORD count) {
  if (count > 0) FRcvStream.Write(FRcvBuffer.get(), count);
}

// After ERROR_MORE_DATA: asks how much of the message is left and makes room.
bool TPipeThread::TakeRestOfMessage() {
  AppendReceived(FRcvSize);
  DWORD left = 0;
  if (!::PeekNamedPipe(FPipe, nullptr, 0, nullptr, nullptr, &left)) {
    FErrorCode = ::GetLastError();
    return false;
  }
  FRcvSize = left;
  if (FRcvSize > FRcvAlloc) {
    FRcvBuffer = std::make_unique<uint8_t[]>(FRcvSize);
    FRcvAlloc = FRcvSize;
  }
  return true;
}

bool TPipeThread::StartReads() {
  if (FPendingRead) return true;
  FRcvSize = FRcvAlloc;
  while (!FPendingRead) {
    ResetOverlapped(FOlapRead, false);
    if (::ReadFile(FPipe, FRcvBuffer.get(), FRcvSize, &FRcvRead, &FOlapRead)) {
      AppendReceived(FRcvRead);
      struct Reset {
        HANDLE e;
        ~Reset() { ::ResetEvent(e); }
      } reset{FOlapRead.hEvent};
      ProcessPacket();
      FRcvSize = FRcvAlloc;
      continue;
    }
    FErrorCode = ::GetLastError();
    if (FErrorCode == ERROR_MORE_DATA) {
      if (!TakeRestOfMessage()) break;
    } else if (FErrorCode == ERROR_IO_PENDING) {
      FPendingRead = true;
    } else {
      break;
    }
  }
  return FPendingRead;
}

bool TPipeThread::FinishRead() {
  ::ResetEvent(FOlapRead.hEvent);
  FPendingRead = false;
  if (!::GetOverlappedResult(FPipe, &FOlapRead, &FRcvRead, TRUE)) {
    FErrorCode = ::GetLastError();
    if (FErrorCode != ERROR_MORE_DATA || !TakeRestOfMessage()) return false;
    ResetOverlapped(FOlapRead, false);
    if (!::ReadFile(FPipe, FRcvBuffer.get(), FRcvSize, &FRcvRead, &FOlapRead)) {
      FErrorCode = ::GetLastError();
      if (FErrorCode != ERROR_IO_PENDING) return false;
      FPendingRead = true;
    }
  }
  if (!FPendingRead) {
    AppendReceived(FRcvRead);
    ProcessPacket();
    FRcvSize = FRcvAlloc;
  }
  return true;
}

// The flush returns once the peer has read everything written. Only then is
// the packet reported as sent; a failed flush ends the worker with its error.
bool TPipeThread::FlushAndReport() {
  if (!::FlushFileBuffers(FPipe)) {
    FErrorCode = ::GetLastError();
    return false;
  }
  NotifyOwner(PN_SENT, reinterpret_cast<WPARAM>(FPipe), static_cast<LPARAM>(FWrite));
  return true;
}

bool TPipeThread::StartWrite() {
  if (FPendingWrite) return true;
  if (::WaitForSingleObject(FWriteQueue.DataEvent(), 0) != WAIT_OBJECT_0) return true;
  FPipeWrite = FWriteQueue.Dequeue();
  if (!FPipeWrite) return true;
  ResetOverlapped(FOlapWrite, false);
  BOOL done = ::WriteFile(FPipe, FPipeWrite->Buffer.get(), static_cast<DWORD>(FPipeWrite->Count), &FWrite, &FOlapWrite);
  if (!done) FErrorCode = ::GetLastError();
  if (done) {
    bool ok = FlushAndReport();
    FreePipeWrite(FPipeWrite);
    ::ResetEvent(FOlapWrite.hEvent);
    return ok;
  }
  if (FErrorCode == ERROR_IO_PENDING) {
    FPendingWrite = true;
    return true;
  }
  return false;
}

bool TPipeThread::FinishWrite() {
  ::ResetEvent(FOlapWrite.hEvent);
  bool ok = ::GetOverlappedResult(FPipe, &FOlapWrite, &FWrite, TRUE);
  if (ok) ok = FlushAndReport();
  else FErrorCode = ::GetLastError();
  FreePipeWrite(FPipeWrite);
  FPendingWrite = false;
  return ok;
}

void TPipeThread::ProcessPacket() {
  struct ClearAfter {
    TFastMemStream& s;
    ~ClearAfter() { s.Clear(); }
  } clear{FRcvStream};
  FRcvStream.SetPosition(0);
  uint32_t code = 0;
  if (IsControlPacket(FRcvStream.Memory(), static_cast<size_t>(FRcvStream.Size()), &code)) {
    if (code == kStartCode) {
      FMultiMsg = std::make_unique<TPipeMultiMsg>();
    } else if (code == kEndCode) {
      if (FMultiMsg) {
        std::unique_ptr<TPipeMultiMsg> message = std::move(FMultiMsg);
        message->Stream().SetPosition(0);
        NotifyOwner(PN_MESSAGE, reinterpret_cast<WPARAM>(FPipe), reinterpret_cast<LPARAM>(&message->Stream()));
      }
    } else {
      FMultiMsg.reset();  // unknown code: the partial message is dropped
    }
    return;
  }
  if (FMultiMsg) {
    if (FRcvStream.Size() > 0) FMultiMsg->Stream().Write(FRcvStream.Memory(), static_cast<size_t>(FRcvStream.Size()));
  } else {
    NotifyOwner(PN_MESSAGE, reinterpret_cast<WPARAM>(FPipe), reinterpret_cast<LPARAM>(static_cast<TStream*>(&FRcvStream)));
  }
}

}  // namespace qav::pipes
