// Stand-in for a companion desktop program (main program, link explorer,
// queue-add program). It records its command line, its parsed arguments and,
// when the first argument names a file, that file's bytes, in the folder that
// QAV_STANDIN_LOG names, then exits. Records: <name>.<pid>.args (one argument
// a line, UTF-8), <name>.<pid>.param (bytes), and last <name>.<pid>.cmdline
// (the raw command line, UTF-8), which marks the record complete. <name>.<pid>.job
// says whether it runs inside a job (1) or not (0).
#include <windows.h>
#include <shellapi.h>

#include <string>

#include "platform/Files.h"
#include "platform/Text.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  std::wstring folder = qav::GetEnvironment(L"QAV_STANDIN_LOG");
  if (folder.empty()) return 0;
  if (folder.back() != L'\\') folder += L'\\';
  std::wstring self = qav::ProgramPath();
  std::wstring name = self.substr(qav::FolderOf(self).size());
  std::wstring base = folder + name + L"." + std::to_wstring(::GetCurrentProcessId());

  const wchar_t* commandLine = ::GetCommandLineW();
  int argc = 0;
  LPWSTR* argv = ::CommandLineToArgvW(commandLine, &argc);
  std::wstring args;
  for (int i = 1; argv && i < argc; ++i) args += std::wstring(argv[i]) + L"\n";
  qav::WriteFileBytes(base + L".args", qav::WideToUtf8(args));
  if (argv && argc > 1 && qav::FileExists(argv[1])) {
    if (auto bytes = qav::ReadFileBytes(argv[1])) qav::WriteFileBytes(base + L".param", *bytes);
  }
  if (argv) ::LocalFree(argv);
  BOOL inJob = FALSE;
  ::IsProcessInJob(::GetCurrentProcess(), nullptr, &inJob);
  qav::WriteFileBytes(base + L".job", inJob ? "1" : "0");
  qav::WriteFileBytes(base + L".tmp", qav::WideToUtf8(commandLine));
  ::MoveFileExW((base + L".tmp").c_str(), (base + L".cmdline").c_str(), MOVEFILE_REPLACE_EXISTING);
  return 0;
}
