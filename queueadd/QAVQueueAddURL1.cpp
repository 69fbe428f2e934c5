#include "queueadd/QAVQueueAddURL1.h"

#include <shellapi.h>

#include "platform/Files.h"
#include "platform/Text.h"
#include "platform/TextFile.h"
#include "queueadd/CommandRules.h"

namespace qav {

TfrmQAVQueueAddURL::TfrmQAVQueueAddURL(CookieStore& cookies, std::vector<std::wstring> args)
    : FCookies(cookies), FArgs(std::move(args)), PipeClient2(std::make_unique<pipes::TPipeClient>()) {
  FFolder = FolderOf(ProgramPath());
  PipeClient2->SetPipeName(kQueuePipeName);
  PipeClient2->MemoryThrottle = pipes::kDefaultMemoryThrottle;
}

TfrmQAVQueueAddURL::~TfrmQAVQueueAddURL() = default;

void TfrmQAVQueueAddURL::Start(const wchar_t* program, const std::wstring& arguments) {
  const std::wstring path = FFolder + program;
  ::ShellExecuteW(Handle(), L"open", path.c_str(), arguments.c_str(), FFolder.c_str(), SW_SHOWNORMAL);
}

void TfrmQAVQueueAddURL::StartWithUrl(const wchar_t* program, const std::wstring& url, const std::wstring& title) {
  if (auto argument = FittedUrlArgument(url, title, (FFolder + program).size(), AnsiTurnsIntoQuote))
    Start(program, *argument);
}

void TfrmQAVQueueAddURL::SendPipeMessage(const std::wstring& text) {
  const std::string bytes = WideToUtf8(text);
  // A message longer than one write can carry is not sent at all, rather than cut.
  if (auto count = pipes::PipeWriteCount(bytes.size())) PipeClient2->Write(bytes.data(), *count);
}

TextLines TfrmQAVQueueAddURL::ReadRequestList(const CommandRoute& route) {
  const std::wstring p1 = FArgs.size() > 1 ? FArgs[1] : std::wstring();
  TextLines list;
  if (route.parameterFile) {
    list = LoadTextLines(p1);
    if (!list.lines.empty()) {
      if (SameTextLocale(list.lines[0], kParameterFileHeader)) {
        list.lines.erase(list.lines.begin());
        ::DeleteFileW(p1.c_str());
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
  const TextLines list = ReadRequestList(route);
  const UrlAndTitle request = ParseRequestLines(list);
  if (GoesToLinkExplorer(list.lines, request.title)) {
    StartWithUrl(kLinkExplorerExe, request.url, L"");
    return false;
  }
  // A fresh look: the queue manager may have started or ended meanwhile.
  if (!::FindWindowW(kQueueManagerClass, nullptr)) {
    StartWithUrl(kQueueManagerProgram, request.url, request.title);
  } else if (PipeClient2->Connect(kPipeConnectWaitMs, true)) {
    SendPipeMessage(AddUrlMessage(request.url, request.title));
  }
  // A queue manager whose pipe cannot be reached in time: the request is dropped.
  return true;
}

void TfrmQAVQueueAddURL::FormCreate() {
  const std::wstring p1 = FArgs.size() > 1 ? FArgs[1] : std::wstring();
  FProgressMessageId = ::RegisterWindowMessageW(kProgressMessage);
  const HWND queueManager = ::FindWindowW(kQueueManagerClass, nullptr);
  const CommandRoute route = RouteFirstArgument(p1, FileExists(p1));
  switch (route.form) {
    case RequestForm::QueueStart:
    case RequestForm::QueueStop:
      if (queueManager)
        ::PostMessageW(queueManager, FProgressMessageId, kProgressWParam, route.form == RequestForm::QueueStart);
      else
        Start(kQueueManagerProgram, p1);
      PostClose();  // nothing is sent that needs the pause
      return;
    case RequestForm::Batch:
      // A batch goes only to a running queue manager; it is never started for one.
      if (queueManager && PipeClient2->Connect(kPipeConnectWaitMs, true)) SendPipeMessage(AddUrlsMessage(route.batch));
      break;
    case RequestForm::Request:
      if (!HandOnRequest(route)) {
        PostClose();  // the link explorer was started: no pause
        return;
      }
      break;
  }
  // The worker sends the message and waits for the queue manager to read it
  // meanwhile; its report back waits for messages to be dispatched. A message
  // too long for the pause is not cut off: the program stays until the queue
  // manager has read all of it, as long as it keeps reading.
  ::Sleep(kPauseBeforeCloseMs);
  PipeClient2->WaitForSent(kPipeConnectWaitMs);
  PostClose();
}

}  // namespace qav
