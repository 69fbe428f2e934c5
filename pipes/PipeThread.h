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

// Notifications to the notify window (all sent, except PN_WRONG_THREAD).
constexpr UINT PN_WORKER_ERROR = WM_USER + 101;  // wParam pipe, lParam Win32 error
constexpr UINT PN_CONNECTED = WM_USER + 102;     // server-end workers only
constexpr UINT PN_SENT = WM_USER + 103;          // lParam bytes of the packet written
constexpr UINT PN_MESSAGE = WM_USER + 104;       // lParam TStream* positioned at 0
constexpr UINT PN_WRONG_THREAD = WM_USER + 200;  // posted

class TPipeThread final : public TThreadEx {
 public:
  TPipeThread(bool server, HWND notifyWindow, DWORD notifyThread, TWriteQueue& writeQueue, TThreadCounter* counter,
              HPIPE pipe, HANDLE killEvent);
  ~TPipeThread() override;
  HPIPE Pipe() const { return FPipe; }

  // Read buffer size, for tests of its growth rule.
  uint32_t ReadBufferSize() const { return FRcvAlloc; }

 protected:
  void Execute() override;

 private:
  LRESULT NotifyOwner(UINT message, WPARAM wParam, LPARAM lParam);
  bool StartReads();
  bool FinishRead();
  bool StartWrite();
  bool FinishWrite();
  bool FlushAndReport();
  void ProcessPacket();
  bool TakeRestOfMessage();
  void AppendReceived(DWORD count);

  bool FServer;
  HWND FNotify;
  DWORD FNotifyThread;
  HPIPE FPipe;
  DWORD FErrorCode = 0;
  TThreadCounter* FCounter;
  DWORD FWrite = 0;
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
  HANDLE FEvents[4];
  OVERLAPPED FOlapRead{};
  OVERLAPPED FOlapWrite{};
};

// Cancels, flushes, disconnects (server end) and closes a pipe handle.
void ShutdownPipe(HPIPE& pipe, bool server);
void ResetOverlapped(OVERLAPPED& o, bool clearEvent);

}  // namespace qav::pipes
