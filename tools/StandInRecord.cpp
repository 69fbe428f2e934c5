/*
 * Builds one base path per process (log folder, program file name, process id) and writes each
 * record under it. The raw command line is written to a temporary file and renamed into place
 * after every other record, so a reader that finds it finds the rest.
 */
#include "tools/StandInRecord.h"

#include <windows.h>
#include <shellapi.h>

#include <string>

#include "platform/Files.h"
#include "platform/Handle.h"
#include "platform/Text.h"

namespace qav::test {

void RecordStandInStart() {
  // Taken before any environment or file work, so the recorded time lies as near the start as this
  // code gets.
  FILETIME started;
  ::GetSystemTimePreciseAsFileTime(&started);
  std::wstring folder = GetEnvironment(L"QAV_STANDIN_LOG");
  if (folder.empty()) return;
  if (folder.back() != L'\\') folder += L'\\';
  std::wstring self = ProgramPath();
  // The file name alone, the path minus its folder's length: a program standin.exe with pid 1234
  // gets the base standin.exe.1234.
  std::wstring name = self.substr(FolderOf(self).size());
  std::wstring base = folder + name + L"." + std::to_wstring(::GetCurrentProcessId());

  const wchar_t* commandLine = ::GetCommandLineW();
  int argc = 0;
  LPWSTR* argv = ::CommandLineToArgvW(commandLine, &argc);
  UniqueLocalMemory argvOwner(argv);
  std::wstring args;
  // Starts at 1 to leave out the program path; a failed split leaves argv null and an empty .args
  // file.
  for (int i = 1; argv && i < argc; ++i) args += std::wstring(argv[i]) + L"\n";
  WriteFileBytes(base + L".args", WideToUtf8(args));
  if (argv && argc > 1 && FileExists(argv[1])) {
    if (auto bytes = ReadFileBytes(argv[1])) WriteFileBytes(base + L".param", *bytes);
  }
  // The arguments as a program that reads its command line through the ANSI
  // API finds them: the line converted with best fit, then split.
  int ansiCount = 0;
  std::wstring ansiLine = AnsiToWide(::GetCommandLineA());
  LPWSTR* ansiArgv = ::CommandLineToArgvW(ansiLine.c_str(), &ansiCount);
  UniqueLocalMemory ansiArgvOwner(ansiArgv);
  std::wstring ansiArgs;
  for (int i = 1; ansiArgv && i < ansiCount; ++i) ansiArgs += std::wstring(ansiArgv[i]) + L"\n";
  WriteFileBytes(base + L".ansiargs", WideToUtf8(ansiArgs));
  BOOL inJob = FALSE;
  ::IsProcessInJob(::GetCurrentProcess(), nullptr, &inJob);
  WriteFileBytes(base + L".job", inJob ? "1" : "0");
  WriteFileBytes(base + L".time", std::to_string((static_cast<unsigned long long>(started.dwHighDateTime) << 32) |
                                                 started.dwLowDateTime));
  WriteFileBytes(base + L".tmp", WideToUtf8(commandLine));
  ::MoveFileExW((base + L".tmp").c_str(), (base + L".cmdline").c_str(), MOVEFILE_REPLACE_EXISTING);
}

}  // namespace qav::test
