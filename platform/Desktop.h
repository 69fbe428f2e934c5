#pragma once
// What a program shows the user and hands to the shell goes through a
// Desktop. The system one shows real message boxes and calls the shell; the
// recording one (chosen by the environment, see MakeDesktop) appends what
// would have been shown to a file and answers as told, so a program run
// under test can be watched and answered without a screen.
#include <memory>
#include <string>

namespace qav {

enum class MessageIcon { Error, Warning, Information };
enum class MessageButtons { Ok, YesNo };
enum class MessageAnswer { Ok, Yes, No };

class Desktop {
 public:
  virtual ~Desktop() = default;
  // A modal message box; taskModal for the top-level error box.
  virtual MessageAnswer ShowMessage(const std::wstring& caption, const std::wstring& text,
                                    MessageIcon icon, MessageButtons buttons,
                                    bool taskModal = false) = 0;
  // The shell's "open" verb on a document or web address, shown normally.
  virtual void ShellOpen(const std::wstring& target) = 0;
};

// Environment variables of the recording desktop: the file to append records
// to, the answer ("yes" or "no", default "no") to Yes/No questions, and how
// long a message box stays open once recorded (milliseconds, as a user slow
// to close it; the named event kDesktopReleaseEvent closes it earlier).
inline constexpr wchar_t kDesktopRecordVar[] = L"QAV_DESKTOP_RECORD";
inline constexpr wchar_t kDesktopAnswerVar[] = L"QAV_DESKTOP_ANSWER";
inline constexpr wchar_t kDesktopHoldVar[] = L"QAV_DESKTOP_HOLD_MS";
inline constexpr wchar_t kDesktopReleaseEvent[] = L"QAVDesktopRelease";

std::unique_ptr<Desktop> MakeSystemDesktop();
std::unique_ptr<Desktop> MakeRecordingDesktop(std::wstring recordFile, bool answerYes, unsigned long holdMs = 0);
// The recording desktop when QAV_DESKTOP_RECORD is set, else the system one.
std::unique_ptr<Desktop> MakeDesktop();

// One record line: fields joined by TAB, with \ CR LF TAB escaped as \\ \r \n \t.
std::wstring EscapeRecordField(const std::wstring& field);

}  // namespace qav
