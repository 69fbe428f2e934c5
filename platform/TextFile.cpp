#include "platform/TextFile.h"

#include <windows.h>

#include "platform/SystemError.h"
#include "platform/Files.h"
#include "platform/Handle.h"
#include "platform/Text.h"
#include "rules/text/Lines.h"
#include "rules/text/Utf8.h"

namespace qav {

TextLines DecodeLines(std::string_view bytes) {
  TextLines out;
  if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) {
    const bool bigEndian = bytes[0] == '\xFE';
    std::wstring text;
    text.reserve(bytes.size() / 2);
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
      unsigned char a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
      text += static_cast<wchar_t>(bigEndian ? (a << 8 | b) : (b << 8 | a));
    }
    return {SplitLines(std::wstring_view(text)), bigEndian ? TextEncoding::Utf16Be : TextEncoding::Utf16Le};
  }
  // In UTF-8 and in every ANSI code page a CR or LF byte is that character
  // and never part of another, so the bytes are split into lines first and
  // each line decoded into its place: a large request is never held as a
  // whole text beside its lines.
  std::wstring (*decode)(std::string_view) = Utf8ToWide;
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    bytes.remove_prefix(3);
    out.encoding = TextEncoding::Utf8WithMark;
  } else if (IsValidUtf8(bytes)) {
    out.encoding = TextEncoding::Utf8;
  } else {
    out.encoding = TextEncoding::Ansi;
    decode = AnsiToWide;
  }
  const auto views = SplitLineViews(bytes);
  out.lines.reserve(views.size());
  for (std::string_view line : views) out.lines.push_back(decode(line));
  return out;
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
  return DecodeLines(*bytes);
}

}  // namespace qav
