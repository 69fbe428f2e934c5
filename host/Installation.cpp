#include "host/Installation.h"

#include <windows.h>

#include "host/RequestRules.h"
#include "platform/Md5.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "platform/TextRules.h"

namespace qav {

std::wstring ReadInstallFolder() {
  RegKey key(HKEY_LOCAL_MACHINE, kUninstallKey, KEY_READ | KEY_WOW64_32KEY);
  return key.ReadString(kInstallLocationValue).value_or(std::wstring());
}

std::wstring RequestDigest(const std::string& requestText) {
  // With a single-byte ANSI code page every byte is one character, and the
  // characters below 128 are the bytes below 128: the bytes of 128 or more
  // become question marks without the text being converted at all.
  CPINFO codePage{};
  std::string bytes;
  if (::GetCPInfo(CP_ACP, &codePage) && codePage.MaxCharSize == 1) {
    bytes = requestText;
    for (char& c : bytes)
      if (static_cast<unsigned char>(c) >= 128) c = '?';
  } else {
    bytes = DigestBytes(AnsiToWide(requestText));
  }
  auto digest = Md5(bytes);
  return HexDigits<wchar_t>(digest.data(), digest.size());
}

}  // namespace qav
