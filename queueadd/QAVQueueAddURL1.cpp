#include "queueadd/QAVQueueAddURL1.h"

#include "platform/Files.h"
#include "platform/Handle.h"
#include "rules/bridge/LogRules.h"
#include "platform/MessageWait.h"
#include "platform/Shell.h"
#include "platform/Text.h"
#include "platform/TextFile.h"
#include "rules/queueadd/CommandRules.h"

namespace qav {
namespace {

// While the queue manager's window is up but its pipe is not there: how
// long before the next look.
constexpr DWORD kPipeLookAgainMs = 50;

// A message's bytes: UTF-8, made piece by piece.
std::string MessageBytes(const MessageText& text) {
  size_t size = 0;
  for (std::wstring_view piece : text) size += piece.size();
  std::string bytes;
  bytes.reserve(size);  // all of it for ASCII text
  for (std::wstring_view piece : text) AppendUtf8(bytes, piece);
  return bytes;
}

}  // namespace

TfrmQAVQueueAddURL::TfrmQAVQueueAddURL(CookieStore& cookies, RequestLog& log, QueueAddNotice& notice,
                                       std::vector<std::wstring> args)
    : FCookies(cookies),
      FLog(log),
      FNotice(notice),
      FArgs(std::move(args)),
      PipeClient2(std::make_unique<pipes::TPipeClient>()) {
  FFolder = FolderOf(ProgramPath());
  if (FArgs.size() > 1) FFirstArgument = FArgs[1];  // P1: the form of the request
  PipeClient2->SetPipeName(kQueuePipeName);
  PipeClient2->MemoryThrottle = pipes::kDefaultMemoryThrottle;
  // The client goes with the form, once what became of the request is
  // decided (or an error stopped the work): its end then cancels a flush the
  // queue manager has not let finish at once, rather than wait for it.
  PipeClient2->FlushTimeout = 0;
}

TfrmQAVQueueAddURL::~TfrmQAVQueueAddURL() = default;

void TfrmQAVQueueAddURL::Start(const wchar_t* program, const std::wstring& arguments) {
  const std::wstring path = FFolder + program;
  const INT_PTR result = ShellOpen(Handle(), path, arguments.c_str(), FFolder.c_str(), SW_SHOWNORMAL);
  const std::string name = WideToUtf8(program);
  FLog.Event("shell", "program=" + name + " result=" + std::to_string(result));
  // ShellExecute reports success with a value above 32.
  if (result > 32)
    Finish(program == kLinkExplorerExe ? QueueAddExit::StartedLinkExplorer : QueueAddExit::StartedQueueManager,
           "handed-over");
  else
    Finish(QueueAddExit::NotStarted, "lost: " + name + " could not be started (error " + std::to_string(result) + ")");
}

void TfrmQAVQueueAddURL::StartWithUrl(const wchar_t* program, const std::wstring& url, const std::wstring& title) {
  if (auto argument = FittedUrlArgument(url, title, (FFolder + program).size(), AnsiTurnsIntoQuote))
    Start(program, *argument);
  else
    Finish(QueueAddExit::TooLong, "lost: the URL is too long for any command line");
}

bool TfrmQAVQueueAddURL::ConnectPipe() {
  // A queue manager whose window is up may not have made its pipe yet (it is
  // starting), or not again yet (between two clients, or the instance the
  // program waited for went with its client): the program looks again until
  // its wait is over. Only a pipe it may not open ends the wait at once.
  const ULONGLONG deadline = ::GetTickCount64() + kPipeConnectWaitMs;
  DWORD error = ERROR_SEM_TIMEOUT;
  for (ULONGLONG now = ::GetTickCount64(); now < deadline; now = ::GetTickCount64()) {
    if (PipeClient2->Connect(static_cast<DWORD>(deadline - now), true)) {
      FLog.Event("pipe", "connected");
      return true;
    }
    error = ::GetLastError();  // what the connect's last system call said
    if (error == ERROR_ACCESS_DENIED) break;
    ::Sleep(kPipeLookAgainMs);
  }
  const std::string why = error == ERROR_FILE_NOT_FOUND ? "absent" : error == ERROR_SEM_TIMEOUT ? "busy" : "error " + std::to_string(error);
  FLog.Event("pipe", why);
  Finish(QueueAddExit::NotConnected, "lost: the queue manager's pipe could not be reached (" + why + ")");
  return false;
}

void TfrmQAVQueueAddURL::SendPipeMessage(std::string&& bytes) {
  // A message longer than one write can carry is not sent at all, rather than cut.
  const size_t size = bytes.size();
  if (!pipes::PipeWriteCount(size)) {
    Finish(QueueAddExit::TooLong, "lost: the message is too long for the pipe");
    return;
  }
  // The queue takes the bytes over: a long message is not copied again.
  if (!PipeClient2->Write(std::move(bytes))) {
    Finish(QueueAddExit::PipeBroken, "lost: the pipe broke before the message was queued");
    return;
  }
  FMessageBytes = size;
  // The queue manager has read the whole message when its last packet is reported.
  PipeClient2->OnPipeSent = [this, left = pipes::PacketCount(size)](pipes::TPipeClient&, pipes::HPIPE, uint32_t) mutable {
    if (left > 0 && --left == 0) FLog.Step("send");
  };
  FLog.Event("sent", "bytes=" + std::to_string(size) + " packets=" + std::to_string(pipes::PacketCount(size)));
}

void TfrmQAVQueueAddURL::AwaitMessageRead() {
  // The worker writes the message and waits until the queue manager has read
  // it (its flush returns then, and fails with a broken pipe where the queue
  // manager's end closed first); each of its reports waits for this thread,
  // which therefore dispatches them while it waits. The wait is bounded from
  // the write, however long the message: a queue manager still reading at
  // the end has part of it and may go on reading.
  const pipes::TSentState sent = PipeClient2->AwaitSent(kMessageReadWaitMs, /*stall=*/false);
  FMessageSettled = sent != pipes::TSentState::Waiting;
  FLog.Step("pause");
  switch (sent) {
    case pipes::TSentState::Read:
      FLog.Event("read", FLog.StepTimes());
      Finish(QueueAddExit::Delivered, "delivered");
      break;
    case pipes::TSentState::Dropped:
      FLog.Event("broken", FLog.StepTimes());
      Finish(QueueAddExit::PipeBroken, "lost: the queue manager's pipe broke before it read the message");
      break;
    case pipes::TSentState::Waiting:
      FLog.Event("not-read", FLog.StepTimes());
      Finish(QueueAddExit::NotRead, "unknown: the queue manager had not read the message after " +
                                        std::to_string(kMessageReadWaitMs / 1000) + " s, and may read it later");
      break;
  }
}

void TfrmQAVQueueAddURL::Decided() { FNotice.Tell(static_cast<uint32_t>(FExit)); }

TextLines TfrmQAVQueueAddURL::ReadRequestList(const CommandRoute& route) {
  const std::wstring& p1 = FFirstArgument;
  TextLines list;
  if (route.parameterFile) {
    list = LoadTextLines(p1);
    if (!list.lines.empty()) {
      if (SameTextLocale(list.lines[0], kParameterFileHeader)) {
        list.lines.erase(list.lines.begin());
        FConsumedFile = p1;  // deleted once the request is handed on
      } else {
        list.lines.clear();  // not a parameter file: kept, and the arguments are the lines
      }
    }
  }
  if (route.namedFile) list = FileExists(*route.namedFile) ? LoadTextLines(*route.namedFile) : TextLines();
  if (list.lines.empty()) {
    // Arguments are wide text: their cookies go to the ANSI code page.
    list.lines.assign(FArgs.begin() + (FArgs.empty() ? 0 : 1), FArgs.end());
    list.encoding = TextEncoding::Ansi;
  }
  return list;
}

bool TfrmQAVQueueAddURL::HandOnRequest(const CommandRoute& route) {
  TextLines list = ReadRequestList(route);
  FLog.Step("load");
  const LinkExplorerCue cue = LinkExplorerCueOf(list.lines);
  UrlAndTitle request = ParseRequestLines(std::move(list));
  FLog.Step("parse");
  FLog.Event("request", "url=" + LoggableUrl(request.url));
  if (GoesToLinkExplorer(cue, request.title)) {
    StartWithUrl(kLinkExplorerExe, request.url, L"");
    return false;
  }
  // A fresh look: the queue manager may have started or ended meanwhile.
  const bool running = ::FindWindowW(kQueueManagerClass, nullptr) != nullptr;
  FLog.Event("window", running ? "found" : "absent");
  if (!running) {
    StartWithUrl(kQueueManagerProgram, request.url, request.title);
  } else if (ConnectPipe()) {
    FLog.Step("connect");
    std::string message = MessageBytes(AddUrlMessage(request.url, request.title));
    // A long URL is not kept beside the message (assigning an empty string
    // would keep its buffer).
    std::wstring().swap(request.url);
    FLog.Step("message");
    SendPipeMessage(std::move(message));
    FLog.Step("queue");
  }
  // A queue manager whose pipe cannot be reached in time: the request is dropped.
  return true;
}

void TfrmQAVQueueAddURL::FormCreate() {
  const std::wstring& p1 = FFirstArgument;
  FLog.Step("start-up");
  // A parameter file that was read is deleted on every way out, once the
  // request has gone on: deleting a file of megabytes takes a while, which
  // would otherwise hold up the message.
  ScopeExit deleteConsumed([this] {
    if (!FConsumedFile.empty()) ::DeleteFileW(FConsumedFile.c_str());
  });
  FProgressMessageId = ::RegisterWindowMessageW(kProgressMessage);
  const HWND queueManager = ::FindWindowW(kQueueManagerClass, nullptr);
  const CommandRoute route = RouteFirstArgument(p1, FileExists(p1));
  FLog.Event("form", RouteLogWord(route));
  switch (route.form) {
    case RequestForm::QueueStart:
    case RequestForm::QueueStop:
      FLog.Event("window", queueManager ? "found" : "absent");
      if (queueManager) {
        const bool posted =
            ::PostMessageW(queueManager, FProgressMessageId, kProgressWParam, route.form == RequestForm::QueueStart);
        FLog.Event("posted", route.form == RequestForm::QueueStart ? "START" : "STOP");
        if (posted) Finish(QueueAddExit::Delivered, "delivered");
        else Finish(QueueAddExit::NotPosted, "lost: the queue manager's window took no message");
      } else {
        Start(kQueueManagerProgram, p1);
      }
      Decided();
      PostClose();  // nothing is sent that needs the pause
      return;
    case RequestForm::Batch:
      // A batch goes only to a running queue manager; it is never started for one.
      FLog.Event("window", queueManager ? "found" : "absent");
      if (!queueManager)
        Finish(QueueAddExit::NotRunning, "lost: the queue manager is not running, and a batch never starts it");
      else if (ConnectPipe()) SendPipeMessage(MessageBytes(AddUrlsMessage(route.batch)));
      break;
    case RequestForm::Request:
      if (!HandOnRequest(route)) {
        Decided();
        PostClose();  // the link explorer was started: no pause
        return;
      }
      break;
  }
  if (FMessageBytes > 0) {
    AwaitMessageRead();
    Decided();
  } else {
    // Nothing went through the pipe: what became of the request is known
    // now, and the host hears it at once; the program still stands its
    // pause, for a program it started to take the request meanwhile.
    Decided();
    WaitDispatching(::GetCurrentProcess(), kHandOverPauseMs, kWakeOnSentMessages);
  }
  PostClose();
}

}  // namespace qav
