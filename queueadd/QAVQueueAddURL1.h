#pragma once
// The queue-add program's hidden main form. All its work is done once, in
// FormCreate: it decides from the command line what the request is and
// passes it on to the queue manager or the link explorer.
#include <memory>
#include <string>
#include <vector>

#include "contract/Contract.h"
#include "pipes/PipeClient.h"
#include "platform/Form.h"
#include "rules/bridge/HandOverRules.h"
#include "bridge/QueueAddNotice.h"
#include "bridge/RequestLog.h"
#include "bridge/Tarnwick.h"
#include "platform/TextFile.h"
#include "rules/queueadd/CommandRules.h"
#include "queueadd/QAVCookies.h"
#include "queueadd/RequestLines.h"

namespace qav {

inline constexpr wchar_t kQueueManagerClass[] = L"TfrmQAVQueueManager";
inline constexpr wchar_t kProgressMessage[] = L"WM_QAV_PROGRESS";
// Both in this program's own folder. The host names the link explorer
// "qavlinkexplorer.exe" (kLinkExplorerProgram); file names compare without
// regard to case, and this program starts it by its own spelling.
inline constexpr wchar_t kQueueManagerProgram[] = L"QAVQueueManager.exe";
inline constexpr wchar_t kLinkExplorerExe[] = L"QAVLinkExplorer.exe";
inline constexpr wchar_t kQueuePipeName[] = L"QAVQueueURLPipeServer";
inline constexpr const auto& kParameterFileHeader = contract::kMainHeaderW;
constexpr WPARAM kProgressWParam = 101;

class TfrmQAVQueueAddURL final : public Form {
 public:
  // args: the command line split as the platform does; element 0 the program.
  // The notice hears the exit code as soon as it is decided (none where the
  // program was not started by a host).
  TfrmQAVQueueAddURL(CookieStore& cookies, RequestLog& log, QueueAddNotice& notice, std::vector<std::wstring> args);
  ~TfrmQAVQueueAddURL() override;

  // The work of the program; posts the close request when done. Errors leave
  // as exceptions.
  void FormCreate();

  UrlAndTitle ParseRequestLines(TextLines list) {
    // Cookies read from UTF-8 without a mark go back to their files as the same bytes.
    return qav::ParseRequestLines(std::move(list.lines), FCookies,
                                  list.encoding == TextEncoding::Utf8 ? CookieFileEncoding::Utf8 : CookieFileEncoding::Ansi,
                                  &FLog);
  }

  // How the request ended, for the log's last line, and as the program's
  // exit code (QueueAddExit).
  const std::string& Ending() const { return FEnding; }
  QueueAddExit ExitCode() const { return FExit; }
  // A message went to the queue manager's pipe, and whether it was read is
  // not known: an error that stops the program now leaves it unknown.
  bool MessageUnsettled() const { return FMessageBytes > 0 && !FMessageSettled; }

 private:
  TextLines ReadRequestList(const CommandRoute& route);
  // Reads the request, files its cookies and user agent, and passes it on.
  // False when it went to the link explorer (the program closes at once).
  bool HandOnRequest(const CommandRoute& route);
  // Each records in the log what became of the request.
  void Start(const wchar_t* program, const std::wstring& arguments);
  // Starts the program with the quoted URL (and title), fitted to the
  // command-line limit; nothing starts when the URL alone cannot fit.
  void StartWithUrl(const wchar_t* program, const std::wstring& url, const std::wstring& title);
  bool ConnectPipe();
  void SendPipeMessage(std::string&& bytes);  // taken over by the write queue
  // Waits until the queue manager has read the message, its pipe broke, or
  // kMessageReadWaitMs have passed since it was written.
  void AwaitMessageRead();
  void Finish(QueueAddExit code, std::string ending) {
    FExit = code;
    FEnding = std::move(ending);
  }
  // What became of the request is known: the host hears it now, and nothing
  // the program does afterwards holds up its end.
  void Decided();

  CookieStore& FCookies;
  RequestLog& FLog;
  QueueAddNotice& FNotice;
  std::string FEnding = "lost: the program ended before it could hand the request on";
  QueueAddExit FExit = QueueAddExit::Failed;
  size_t FMessageBytes = 0;  // the pipe message sent, 0 for none
  bool FMessageSettled = false;  // whether the queue manager read it is known
  std::vector<std::wstring> FArgs;
  std::wstring FFirstArgument;  // P1, empty without arguments
  std::wstring FConsumedFile;   // the parameter file read, deleted when the request is handed on
  std::wstring FFolder;  // the program's own folder
  UINT FProgressMessageId = 0;
  std::unique_ptr<pipes::TPipeClient> PipeClient2;
};

}  // namespace qav
