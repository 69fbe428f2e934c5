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
  PipeClient2->MemoryThrottle = 10240000;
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
  PipeClient2->Write(bytes.data(), static_cast<int32_t>(bytes.size()));
}

TextLines TfrmQAVQueueAddURL::ReadRequestList() {
  const std::wstring p1 = FArgs.size() > 1 ? FArgs[1] : std::wstring();
  TextLines list;
  if (FileExists(p1)) {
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
  if (std::wstring_view(p1).starts_with(kParamFilePrefix)) {
    const std::wstring path = p1.substr(kParamFilePrefix.size());
    list = FileExists(path) ? LoadTextLines(path) : TextLines();
  }
  if (list.lines.empty()) {
    // Arguments are wide text: their cookies go to the ANSI code page.
    list.lines.assign(FArgs.begin() + (FArgs.empty() ? 0 : 1), FArgs.end());
    list.encoding = TextEncoding::Ansi;
  }
  return list;
}

void TfrmQAVQueueAddURL::FormCreate() {
  const std::wstring p1 = FArgs.size() > 1 ? FArgs[1] : std::wstring();
  FProgressMessageId = ::RegisterWindowMessageW(kProgressMessage);
  const HWND queueManager = ::FindWindowW(kQueueManagerClass, nullptr);

  // Queue command.
  if (QueueCommand command = ParseQueueCommand(p1); command != QueueCommand::None) {
    if (queueManager) ::PostMessageW(queueManager, FProgressMessageId, kProgressWParam, command == QueueCommand::Start);
    else Start(kQueueManagerProgram, p1);
    PostClose();
    return;
  }

  if (std::wstring_view(p1).starts_with(kBatchPrefix)) {
    // A batch goes only to a running queue manager; it is never started for one.
    if (queueManager && PipeClient2->Connect(kPipeConnectWaitMs, true))
      SendPipeMessage(L"ADDURLS:" + p1.substr(kBatchPrefix.size()));
  } else {
    const TextLines list = ReadRequestList();
    const UrlAndTitle request = ParseRequestLines(list);
    if (list.lines.size() >= 2 && (list.lines[1] == kLinkExplorerMarker || request.title == kLinkExplorerMarker)) {
      StartWithUrl(kLinkExplorerExe, request.url, L"");
      PostClose();
      return;
    }
    if (!::FindWindowW(kQueueManagerClass, nullptr)) {
      StartWithUrl(kQueueManagerProgram, request.url, request.title);
    } else if (PipeClient2->Connect(kPipeConnectWaitMs, true)) {
      SendPipeMessage(L"ADDURL:" + UrlWithTitle(request.url, request.title));
    }
    // A queue manager whose pipe cannot be reached in time: the request is dropped.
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
