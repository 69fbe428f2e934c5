#pragma once
// How the queue-add program tells the host that started it what became of
// the request as soon as that is decided: before an error box it shows
// waits for the user, and before its ending (its pipe client's, its log's)
// takes its time. The host makes, before it starts the program, a named
// section for the program's exit code and a named event set once the code
// is there, both named by the request's id ("QAVQueueAddOutcome_" and
// "QAVQueueAddDecided_" + id); the program finds them by the id its
// parameter file's name carries. A program started any other way, or one of
// Tarnwick's own, finds none or says nothing: the host then goes by its
// exit code.
#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Handle.h"
#include "platform/SharedValue.h"

namespace qav {

inline constexpr wchar_t kQueueAddOutcomePrefix[] = L"QAVQueueAddOutcome_";
inline constexpr wchar_t kQueueAddDecidedPrefix[] = L"QAVQueueAddDecided_";

class QueueAddNotice {
 public:
  QueueAddNotice() = default;  // none
  // The host's, made anew: none where either name is taken already (a
  // program could not be told apart from whoever took it).
  static QueueAddNotice Make(const std::wstring& requestId);
  // The program's: none where the host made none.
  static QueueAddNotice Find(const std::wstring& requestId);

  bool Valid() const { return outcome_.Valid() && decided_.valid(); }
  // Says the program's exit code; the first one said stands.
  void Tell(uint32_t exitCode);
  // What the program said, once it has.
  std::optional<uint32_t> Told() const;
  // Set once the program has said its code.
  HANDLE Decided() const { return decided_.get(); }

 private:
  SharedValue outcome_;  // 0 none, else 1 + the exit code
  UniqueHandle decided_;
};

}  // namespace qav
