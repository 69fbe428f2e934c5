/*
 * Implements the two Desktop kinds and a factory that picks one from the environment.
 * SystemDesktop turns the icon, buttons and modality into MessageBoxW flags and forwards opens to
 * ShellOpen. RecordingDesktop writes one tab-separated line per call to a file through
 * AppendToFile and answers Yes/No questions with a fixed answer. MakeDesktop reads the record
 * file, the answer and the hold time from the environment variables declared in the header.
 */
#include "platform/Desktop.h"

#include <windows.h>

#include <cwchar>

#include "platform/Files.h"
#include "platform/Handle.h"
#include "platform/Shell.h"
#include "platform/Text.h"
#include "rules/text/Fields.h"

namespace qav {
namespace {

// The icon's word in a record line; any value other than Error or Warning is recorded as
// information.
const wchar_t* IconName(MessageIcon icon) {
  switch (icon) {
    case MessageIcon::Error: return L"error";
    case MessageIcon::Warning: return L"warning";
    default: return L"information";
  }
}

class SystemDesktop final : public Desktop {
 public:
  MessageAnswer ShowMessage(const std::wstring& caption, const std::wstring& text, MessageIcon icon,
                            MessageButtons buttons, bool taskModal) override {
    UINT flags = buttons == MessageButtons::YesNo ? MB_YESNO : MB_OK;
    flags |= icon == MessageIcon::Error ? MB_ICONERROR
             : icon == MessageIcon::Warning ? MB_ICONWARNING : MB_ICONINFORMATION;
    flags |= taskModal ? MB_TASKMODAL : MB_APPLMODAL;
    int r = ::MessageBoxW(nullptr, text.c_str(), caption.c_str(), flags);
    // An Ok box answers Ok whatever MessageBoxW returned; for Yes/No, anything but IDYES,
    // including a box that failed and returned 0, counts as No.
    if (buttons == MessageButtons::Ok) return MessageAnswer::Ok;
    return r == IDYES ? MessageAnswer::Yes : MessageAnswer::No;
  }
  void ShellOpen(const std::wstring& target) override {
    qav::ShellOpen(nullptr, target, nullptr, nullptr, SW_SHOWNORMAL);
  }
};

class RecordingDesktop final : public Desktop {
 public:
  RecordingDesktop(std::wstring file, bool yes, unsigned long holdMs) : file_(std::move(file)), yes_(yes), holdMs_(holdMs) {}
  MessageAnswer ShowMessage(const std::wstring& caption, const std::wstring& text, MessageIcon icon,
                            MessageButtons buttons, bool taskModal) override {
    MessageAnswer answer = buttons == MessageButtons::Ok ? MessageAnswer::Ok
                           : yes_ ? MessageAnswer::Yes : MessageAnswer::No;
    // The fields are: message, caption, icon, buttons, modality, text and answer; caption and text
    // are escaped so that tabs or line breaks inside them cannot split the record.
    Record(L"message\t" + EscapeRecordField(caption) + L"\t" + IconName(icon) + L"\t" +
           (buttons == MessageButtons::YesNo ? L"yesno" : L"ok") + L"\t" +
           (taskModal ? L"task" : L"app") + L"\t" + EscapeRecordField(text) + L"\t" +
           (answer == MessageAnswer::Yes ? L"yes" : answer == MessageAnswer::No ? L"no" : L"ok"));
    if (holdMs_ > 0) {
      // A manual-reset event is created unsignalled, or opened if another process already made it
      // under that name; the wait ends when the event is set or holdMs_ passes.
      UniqueHandle release(::CreateEventW(nullptr, TRUE, FALSE, kDesktopReleaseEvent));
      ::WaitForSingleObject(release.get(), holdMs_);
    }
    return answer;
  }
  void ShellOpen(const std::wstring& target) override {
    Record(L"open\t" + EscapeRecordField(target));
  }

 private:
  // The UTF-8 line and its newline go in one AppendToFile call, which keeps other writers out
  // while the file is open.
  void Record(const std::wstring& line) { AppendToFile(file_, WideToUtf8(line + L"\n")); }
  std::wstring file_;
  bool yes_;
  unsigned long holdMs_;
};

}  // namespace

std::wstring EscapeRecordField(const std::wstring& field) { return EscapeField(std::wstring_view(field)); }

std::unique_ptr<Desktop> MakeSystemDesktop() { return std::make_unique<SystemDesktop>(); }

std::unique_ptr<Desktop> MakeRecordingDesktop(std::wstring recordFile, bool answerYes, unsigned long holdMs) {
  return std::make_unique<RecordingDesktop>(std::move(recordFile), answerYes, holdMs);
}

std::unique_ptr<Desktop> MakeDesktop() {
  std::wstring record = GetEnvironment(kDesktopRecordVar);
  if (record.empty()) return MakeSystemDesktop();
  std::wstring answer = GetEnvironment(kDesktopAnswerVar);
  const std::wstring hold = GetEnvironment(kDesktopHoldVar);
  // Only the exact answer "yes" answers Yes; an empty or non-numeric hold parses to 0, which skips
  // the wait, while QAV_DESKTOP_HOLD_MS=250 holds each box for 250 ms.
  return MakeRecordingDesktop(record, answer == L"yes", hold.empty() ? 0 : std::wcstoul(hold.c_str(), nullptr, 10));
}

}  // namespace qav
