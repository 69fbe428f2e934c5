#include "bridge/Installation.h"

#include <windows.h>

#include <algorithm>

#include "bridge/RequestRules.h"
#include "platform/Md5.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "platform/TextRules.h"

namespace qav {

std::wstring ReadInstallFolder() {
  RegKey key(HKEY_LOCAL_MACHINE, kUninstallKey, KEY_READ | KEY_WOW64_32KEY);
  return key.ReadString(kInstallLocationValue).value_or(std::wstring());
}

std::wstring RequestDigest(std::string_view requestText) {
  Md5Hash hash;
  // With a single-byte ANSI code page every byte is one character, and the
  // characters below 128 are the bytes below 128: the bytes of 128 or more
  // become question marks without the text being converted at all, block by
  // block as the digest takes them (a request of megabytes is not copied).
  CPINFO codePage{};
  if (::GetCPInfo(CP_ACP, &codePage) && codePage.MaxCharSize == 1) {
    constexpr size_t kBlock = 64 * 1024;
    char block[kBlock];
    for (size_t at = 0; at < requestText.size(); at += kBlock) {
      const size_t n = std::min(kBlock, requestText.size() - at);
      for (size_t i = 0; i < n; ++i) {
        const char c = requestText[at + i];
        block[i] = static_cast<unsigned char>(c) >= 128 ? '?' : c;
      }
      hash.Add(std::string_view(block, n));
    }
  } else {
    hash.Add(DigestBytes(AnsiToWide(requestText)));
  }
  const auto digest = hash.Finish();
  return HexDigits<wchar_t>(digest.data(), digest.size());
}

}  // namespace qav
