#include "platform/TextFile.h"

#include <windows.h>

#include "platform/AppError.h"
#include "platform/Files.h"
#include "platform/Handle.h"
#include "platform/Text.h"
#include "platform/TextRules.h"

namespace qav {

std::wstring DecodeText(std::string_view bytes) {
  auto startsWith = [&](std::string_view mark) { return bytes.substr(0, mark.size()) == mark; };
  if (startsWith("\xEF\xBB\xBF")) return Utf8ToWide(bytes.substr(3));
  if (startsWith("\xFF\xFE") || startsWith("\xFE\xFF")) {
    const bool bigEndian = bytes[0] == '\xFE';
    std::wstring out;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
      unsigned char a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
      out += static_cast<wchar_t>(bigEndian ? (a << 8 | b) : (b << 8 | a));
    }
    return out;
  }
  return IsValidUtf8(bytes) ? Utf8ToWide(bytes) : AnsiToWide(bytes);
}

std::vector<std::wstring> LoadTextLines(const std::wstring& path) {
  UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    DWORD code = ::GetLastError();
    throw AppError("EFOpenError", "Cannot open file \"" + WideToUtf8(path) + "\". " + WideToUtf8(SystemErrorText(code)));
  }
  std::optional<std::string> bytes = ReadAll(file.get());
  if (!bytes) throw AppError("EReadError", "Stream read error");
  return SplitLines(std::wstring_view(DecodeText(*bytes)));
}

}  // namespace qav
