#pragma once
// Loading a text file as lines.
#include <string>
#include <string_view>
#include <vector>

namespace qav {

// How a file's bytes were read.
enum class TextEncoding { Ansi, Utf8, Utf8WithMark, Utf16Le, Utf16Be };

struct TextLines {
  std::vector<std::wstring> lines;
  TextEncoding encoding = TextEncoding::Ansi;
};

// Decodes a file's bytes by its byte-order mark (UTF-8 EF BB BF, UTF-16 LE
// FF FE, UTF-16 BE FE FF; the mark is not part of the text). Without a mark
// the bytes are read as UTF-8 when they are valid UTF-8, else in the system
// ANSI code page: browsers hand over UTF-8 without a mark. Lines end at CR
// LF, a lone CR or a lone LF; a break at the very end adds no empty line.
TextLines DecodeLines(std::string_view bytes);

// Opens the file for reading while others may read but not write it, and
// returns its lines. A file that cannot be opened or read raises AppError.
TextLines LoadTextLines(const std::wstring& path);

}  // namespace qav
