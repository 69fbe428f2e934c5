#pragma once
// The pipe worker: all I/O on one connected message-mode pipe. It keeps one
// overlapped read outstanding, writes queued packets one at a time,
// reassembles multi-packet messages and reports to the owner's notify window.
#include <windows.h>

#include <memory>

#include "pipes/Streams.h"
#include "pipes/ThreadSupport.h"
#include "pipes/WriteQueue.h"

namespace qav::pipes {

using HPIPE = HANDLE;

// Notifications to the notify window (all sent, except PN_WRONG_THREAD). The
// client takes the posted ones from the range of PN_FIRST to PN_LAST.
constexpr UINT PN_FIRST = WM_USER + 100;
constexpr UINT PN_LAST = WM_USER + 106;
constexpr UINT PN_WORKER_ERROR = WM_USER + 101;  // wParam pipe, lParam Win32 error
constexpr UINT PN_CONNECTED = WM_USER + 102;     // server-end workers only
constexpr UINT PN_SENT = WM_USER + 103;          // lParam bytes of the packet written
constexpr UINT PN_MESSAGE = WM_USER + 104;       // lParam TStream* positioned at 0
constexpr UINT PN_WRONG_THREAD = WM_USER + 200;  // posted

class TPipeThread final : public TThreadEx {
 public:
  // The worker owns the pipe handle from here on and closes it at its end.
  TPipeThread(bool server, HWND notifyWindow, DWORD notifyThread, TWriteQueue& writeQueue, TThreadCounter* counter,
              UniqueHandle pipe, HANDLE killEvent);
  TPipeThread(bool server, HWND notifyWindow, DWORD notifyThread, TWriteQueue& writeQueue, TThreadCounter* counter,
              HPIPE pipe, HANDLE killEvent)
      : TPipeThread(server, notifyWindow, notifyThread, writeQueue, counter, UniqueHandle(pipe), killEvent) {}
  ~TPipeThread() override;
  HPIPE Pipe() const { return FPipe.get(); }

 protected:
  void Execute() override;

 private:
  // A read or write that has completed, at once or later: its error (0 for
  // success) and the bytes it moved.
  struct Completion {
    DWORD error;
    DWORD bytes;
  };

  LRESULT NotifyOwner(UINT message, WPARAM wParam, LPARAM lParam);
  // Each returns 0 when the worker can go on, else the error that ends it.
  DWORD StartReads();
  DWORD FinishRead();
  DWORD StartWrites();
  DWORD StartWrite(bool& started);
  DWORD FinishWrite();
  DWORD WaitAndFinish();
  void FinishOnKill();
  void EndPipe();
  bool AwaitOutstanding(DWORD timeoutMs);
  void AbandonOutstanding();
  Completion IssueRead();
  DWORD CompleteRead(Completion done);
  DWORD CompleteWrite(Completion done);
  DWORD TakeRestOfMessage();
  void AppendReceived(DWORD count);
  void ProcessPacket();

  bool FServer;
  HWND FNotify;
  DWORD FNotifyThread;
  UniqueHandle FPipe;
  HANDLE FKillEvent;  // the client's: set when the worker is to stop
  TThreadCounter* FCounter;
  TWriteQueue& FWriteQueue;
  PPipeWrite FPipeWrite;
  DWORD FRcvRead = 0;
  bool FPendingRead = false;
  bool FPendingWrite = false;
  std::unique_ptr<TPipeMultiMsg> FMultiMsg;
  TFastMemStream FRcvStream;
  std::unique_ptr<uint8_t[]> FRcvBuffer;
  DWORD FRcvAlloc = PacketLimit;
  DWORD FRcvSize = PacketLimit;
  UniqueHandle FReadEvent;   // the overlapped events: made with the worker,
  UniqueHandle FWriteEvent;  // gone with it, whether or not it ever ran
  // On the heap, like the buffers: an operation the system never finishes
  // keeps what it may still write to (AbandonOutstanding).
  std::unique_ptr<OVERLAPPED> FOlapRead = std::make_unique<OVERLAPPED>();
  std::unique_ptr<OVERLAPPED> FOlapWrite = std::make_unique<OVERLAPPED>();
};

// Cancels, flushes, disconnects (server end) and closes a pipe handle. A
// caller with reads or writes of its own outstanding on it waits for them to
// end between the cancel and the close (TPipeThread::EndPipe).
void ShutdownPipe(HPIPE& pipe, bool server);
void ResetOverlapped(OVERLAPPED& o, bool clearEvent);

}  // namespace qav::pipes
