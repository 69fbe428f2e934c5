#pragma once
// The client end of a message-mode named pipe. Writes are copied into the
// write queue and sent by one worker thread per connection; the worker's
// reports arrive as events on the thread that created the client.
#include <windows.h>

#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "pipes/PipeThread.h"

namespace qav::pipes {

constexpr UINT PN_DISCONNECT_LATER = WM_USER + 300;
// Posted by a worker whose end could not be synchronised with the owner
// thread; wParam: the worker's number.
constexpr UINT PN_TERMINATED_LATER = WM_USER + 301;

// Bytes of queued data past which a write first waits for the queue to drain.
constexpr uint32_t kDefaultMemoryThrottle = 10240000;

enum TPipeContext { pcListener, pcWorker };

// What became of the packets a wait is about (AwaitSent): the server read
// every one of them, one was dropped because the worker ended first (the
// pipe broke, or was closed), or neither yet.
enum class TSentState { Read, Dropped, Waiting };

class EPipeException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr char kErrConnected[] = "Cannot change property when client is connected!";
inline constexpr char kErrPipeName[] = "Invalid pipe name specified!";
inline constexpr char kErrWrongThread[] = "The notify window and the component window do not exist in the same thread!";

class TPipeClient;
using TOnPipeDisconnect = std::function<void(TPipeClient& sender, HPIPE pipe)>;
using TOnPipeMessage = std::function<void(TPipeClient& sender, HPIPE pipe, TStream& stream)>;
using TOnPipeSent = std::function<void(TPipeClient& sender, HPIPE pipe, uint32_t size)>;
using TOnPipeError = std::function<void(TPipeClient& sender, HPIPE pipe, TPipeContext context, int32_t errorCode)>;
// An exception raised in the notify window's handler (an event handler's, or
// the wrong-thread check) cannot cross the window procedure: it goes here.
using TOnNotifyException = std::function<void(TPipeClient& sender, std::exception_ptr error)>;

class TPipeClient {
 public:
  TPipeClient();
  virtual ~TPipeClient();
  TPipeClient(const TPipeClient&) = delete;
  TPipeClient& operator=(const TPipeClient&) = delete;

  bool Connect(uint32_t waitTime, bool start);
  void Disconnect();
  bool Write(const void* buffer, int32_t count);
  bool Write(const void* prefix, int32_t prefixCount, const void* buffer, int32_t count);
  // The same as Write(bytes.data(), size), with the bytes taken over rather
  // than copied: a message of many megabytes is queued as it is. False, and
  // nothing taken, for more bytes than one write can carry.
  bool Write(std::string&& bytes);
  bool SendStream(TStream* stream);
  void FlushPipeBuffers();
  bool WaitForReply(uint32_t timeOut);
  // Dispatches messages until what became of every packet queued since the
  // last wait that settled is known: all read by the server (each reported by
  // PN_SENT), or one dropped because the worker ended first, also before this
  // call. Waiting where that is not known after `timeoutMs`; with `stall`, the
  // time starts again with every packet reported.
  TSentState AwaitSent(uint32_t timeoutMs, bool stall);
  // True when the server has read every such packet: false when one was
  // dropped, or no packet is reported for stallTimeout ms.
  bool WaitForSent(uint32_t stallTimeout) { return AwaitSent(stallTimeout, true) == TSentState::Read; }

  bool Connected() const;
  // Bytes the write queue charges for what it holds (what MemoryThrottle bounds).
  uint32_t QueuedBytes() const { return FWriteQueue->DataSize(); }
  HWND WindowHandle() const { return FHwnd.get(); }
  HPIPE Pipe() const { return FPipe; }
  const std::wstring& PipeName() const { return FPipeName; }
  void SetPipeName(const std::wstring& name);
  const std::wstring& ServerName() const { return FServerName; }
  void SetServerName(const std::wstring& name);
  uint32_t MemoryThrottle = kDefaultMemoryThrottle;  // 0 switches the throttle off
  // How long Disconnect lets a worker that is stuck in its flush (a server
  // that stopped reading) go on before it reports ERROR_TIMEOUT through
  // OnPipeError and cancels the worker's I/O.
  uint32_t FlushTimeout = 3000;

  // The pipe's path for the current names.
  std::wstring PipePath() const;

  TOnPipeDisconnect OnPipeDisconnect;
  TOnPipeMessage OnPipeMessage;
  TOnPipeSent OnPipeSent;
  TOnPipeError OnPipeError;
  TOnNotifyException OnNotifyException;

 private:
  void StartWorker();
  bool ThrottleAndCheck();
  void WorkerTerminated(uint32_t worker);
  void HandleEndedWorker();
  LRESULT HandleNotification(UINT message, WPARAM wParam, LPARAM lParam);
  void WaitForWorker();
  static LRESULT CALLBACK NotifyWndProc(HWND, UINT, WPARAM, LPARAM);
  void CheckIdle();
  template <typename F>
  void Guarded(F&& handlerCall) noexcept;
  void ReportException(std::exception_ptr error) noexcept;

  DWORD FBaseThread;
  UniqueWindow FHwnd;
  // The pipe's handle as the client's events name it. Its one owner is
  // FOpenPipe until a worker starts, then the worker, which closes it.
  HPIPE FPipe = INVALID_HANDLE_VALUE;
  UniqueHandle FOpenPipe;
  std::wstring FPipeName = L"PipeServer";
  std::wstring FServerName;
  bool FDisconnecting = false;
  bool FReply = false;
  uint64_t FSentCount = 0;     // packets reported sent (PN_SENT)
  uint64_t FDroppedCount = 0;  // packets queued that a worker's end left unsent
  // Packets are numbered from 1 as they are queued; each is sent or dropped
  // in that order, and a worker's end drops every packet it left.
  uint64_t FDroppedThrough = 0;  // the number of the last packet dropped
  uint64_t FSettledMark = 0;     // packets up to it were settled by an earlier AwaitSent
  bool FDestroying = false;
  std::unique_ptr<TWriteQueue> FWriteQueue;
  // The running worker's thread, kept from its start: the worker frees
  // itself, but the client always waits on this before it lets go of what
  // the worker uses. Empty once the worker's end has been handled.
  std::shared_ptr<const UniqueHandle> FWorkerThread;
  uint32_t FWorkerNumber = 0;  // which worker FWorkerThread belongs to
  UniqueHandle FKillEv;
  SECURITY_ATTRIBUTES FSA{};
  std::unique_ptr<SECURITY_DESCRIPTOR> FSecurityDescriptor;
};

// The local computer's name, or empty.
std::wstring LocalComputerName();
void ValidatePipeName(const std::wstring& name);

}  // namespace qav::pipes
