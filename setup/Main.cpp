// qavsetup: registers the browser message host with the browsers, removes
// that registration, and checks everything a browser needs to start the host.
//
//   qavsetup register [--extension-id ID ...] [--firefox-extension-id ADDON_ID ...]
//                     [--host PATH] [--machine]
// register always allows the bridge's own extension and add-on; the IDs
// given are allowed besides.
//   qavsetup unregister [--machine]
//   qavsetup check [--json]
//   qavsetup log [--last N]
#include <windows.h>

#include <string>
#include <vector>

#include "platform/Text.h"
#include "setup/Setup.h"

namespace {

constexpr char kUsage[] =
    "usage:\n"
    "  qavsetup register [--extension-id ID ...] [--firefox-extension-id ADDON_ID ...] [--host PATH] [--machine]\n"
    "                    (the Tarnwick bridge extension is always allowed; the IDs given are allowed besides)\n"
    "  qavsetup unregister [--machine]\n"
    "  qavsetup check [--json]\n"
    "  qavsetup log [--last N]\n";

// Text to a console as UTF-16, to a file or pipe as UTF-8.
void Print(const std::string& utf8) {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0, written = 0;
  if (::GetConsoleMode(out, &mode)) {
    const std::wstring text = qav::Utf8ToWide(utf8);
    ::WriteConsoleW(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  } else {
    ::WriteFile(out, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::vector<std::wstring> args(argv + std::min(argc, 2), argv + argc);
  const std::wstring command = argc > 1 ? argv[1] : L"";
  std::string out;
  int code = 2;
  if (command == L"register") code = qav::setup::Register(args, out);
  else if (command == L"unregister") code = qav::setup::Unregister(args, out);
  else if (command == L"check") code = qav::setup::Check(args, out);
  else if (command == L"log") code = qav::setup::Log(args, out);
  else out = kUsage;
  Print(out);
  return code;
}
