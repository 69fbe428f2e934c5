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

void TfrmQAVQueueAddURL::SendPipeMessage(const std::wstring& text) {
  const std::string bytes = WideToUtf8(text);
  PipeClient2->Write(bytes.data(), static_cast<int32_t>(bytes.size()));
}

std::vector<std::wstring> TfrmQAVQueueAddURL::ReadRequestList() {
  const std::wstring p1 = FArgs.size() > 1 ? FArgs[1] : std::wstring();
  std::vector<std::wstring> list;
  if (FileExists(p1)) {
    list = LoadTextLines(p1);
    if (!list.empty()) {
      if (SameTextLocale(list[0], kParameterFileHeader)) {
        list.erase(list.begin());
        ::DeleteFileW(p1.c_str());
      } else {
        list.clear();  // not a parameter file: kept, and the arguments are the lines
      }
    }
  }
  if (p1.compare(0, kParamFilePrefix.size(), kParamFilePrefix) == 0) {
    const std::wstring path = p1.substr(kParamFilePrefix.size());
    list = FileExists(path) ? LoadTextLines(path) : std::vector<std::wstring>();
  }
  if (list.empty()) list.assign(FArgs.begin() + (FArgs.empty() ? 0 : 1), FArgs.end());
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

  if (p1.compare(0, kBatchPrefix.size(), kBatchPrefix) == 0) {
    // A batch goes only to a running queue manager; it is never started for one.
    if (queueManager && PipeClient2->Connect(kPipeConnectWaitMs, true))
      SendPipeMessage(L"ADDURLS:" + p1.substr(kBatchPrefix.size()));
  } else {
    const std::vector<std::wstring> list = ReadRequestList();
    const UrlAndTitle request = ParseRequestLines(list);
    if (list.size() >= 2 && (list[1] == kLinkExplorerMarker || request.title == kLinkExplorerMarker)) {
      Start(kLinkExplorerExe, QuotedUrlArgument(request.url, L""));
      PostClose();
      return;
    }
    if (!::FindWindowW(kQueueManagerClass, nullptr)) {
      Start(kQueueManagerProgram, QuotedUrlArgument(request.url, request.title));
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
