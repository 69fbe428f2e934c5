#pragma once
// A child process with its standard input and output on pipes of ours:
// started, fed, its output collected up to a bound, waited for. The set-up
// tool's probe and the test harness both start programs this way.
#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Handle.h"

namespace qav {

struct ChildStart {
  std::wstring commandLine;
  std::wstring currentDir;                   // empty: this process's
  const std::vector<wchar_t>* environment = nullptr;  // a UTF-16 block; null: this process's
  HANDLE job = nullptr;                      // assigned to it before it runs
  bool errorToOutput = true;                 // its standard error too, else this process's
  DWORD creationFlags = 0;                   // added to the flags the start needs
  DWORD pipeBuffer = 0;                      // bytes; 0: the system's choice
  bool piped = true;                         // false: its standard handles are not ours to use
};

class ChildProcess {
 public:
  // Starts the program; nothing when it cannot be started (`error` says why).
  static std::optional<ChildProcess> Start(const ChildStart& how, DWORD* error = nullptr);

  HANDLE Process() const { return child_.process.get(); }
  // The process handle, for a caller that outlives this object.
  UniqueHandle TakeProcess() { return std::move(child_.process); }
  HANDLE Output() const { return output_.get(); }

  // Writes the bytes in chunks (with a pause after each, when asked), then
  // closes the program's standard input; false when a write failed.
  bool Feed(std::string_view bytes, size_t chunk = SIZE_MAX, DWORD pauseMs = 0);

  // What the program writes until it closes its output, `timeoutMs` have
  // passed, or more than `limit` bytes are in (then `limit` + 1 are kept).
  // `closed` says whether the output was closed.
  std::string Collect(size_t limit, DWORD timeoutMs, bool& closed);

  // Its exit code once it has ended within the time; ended with `killCode`
  // and nothing returned otherwise.
  std::optional<DWORD> Wait(DWORD timeoutMs, DWORD killCode);

 private:
  ProcessInformation child_;
  UniqueHandle input_, output_;
};

}  // namespace qav
