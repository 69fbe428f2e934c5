// Test helper: writes one domain's cookie list many times, as a second
// queue-add program would. Arguments: temp folder, URL, marker, count, padding.
#include <windows.h>
#include <shellapi.h>

#include <string>

#include "queueadd/QAVCookies.h"

int wmain(int argc, wchar_t** argv) {
  if (argc < 6) return 2;
  qav::CookieStore store(std::wstring(argv[1]) + L"\\");
  // The padding repeats the marker in lower case: "w=A; pad=aaaa..."
  std::wstring list = std::wstring(L"w=") + argv[3] + L"; pad=" + std::wstring(_wtoi(argv[5]), towlower(argv[3][0]));
  int count = _wtoi(argv[4]);
  for (int i = 0; i < count; ++i) store.StoreCookieList(argv[2], list);
  return 0;
}
