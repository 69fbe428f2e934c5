#include "platform/TextFile.h"

#include <windows.h>

#include "platform/AppError.h"
#include "platform/Files.h"
#include "platform/Handle.h"
#include "platform/Text.h"
#include "platform/TextRules.h"

namespace qav {

DecodedText DecodeText(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return {Utf8ToWide(bytes.substr(3)), TextEncoding::Utf8WithMark};
  if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) {
    const bool bigEndian = bytes[0] == '\xFE';
    std::wstring out;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
      unsigned char a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
      out += static_cast<wchar_t>(bigEndian ? (a << 8 | b) : (b << 8 | a));
    }
    return {std::move(out), bigEndian ? TextEncoding::Utf16Be : TextEncoding::Utf16Le};
  }
  if (IsValidUtf8(bytes)) return {Utf8ToWide(bytes), TextEncoding::Utf8};
  return {AnsiToWide(bytes), TextEncoding::Ansi};
}

TextLines LoadTextLines(const std::wstring& path) {
  UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    DWORD code = ::GetLastError();
    throw AppError("EFOpenError", "Cannot open file \"" + WideToUtf8(path) + "\". " + WideToUtf8(SystemErrorText(code)));
  }
  std::optional<std::string> bytes = ReadAll(file.get());
  if (!bytes) throw AppError("EReadError", "Stream read error");
  DecodedText decoded = DecodeText(*bytes);
  bytes.reset();  // a large request is held once as bytes, then once as text
  return {SplitLines(std::wstring_view(decoded.text)), decoded.encoding};
}

}  // namespace qav
