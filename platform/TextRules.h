#pragma once
// Text rules shared by both programs, free of system calls.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace qav {

namespace detail {

// Eight bytes of text at once, for the long runs of plain text a request of
// megabytes is made of.
inline uint64_t LoadEight(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline constexpr uint64_t kHighBits = 0x8080808080808080ull;
inline constexpr uint64_t kLowBits = 0x0101010101010101ull;
// Whether any of the eight bytes is below `limit` (at most 0x80). Exact: a
// byte below the limit borrows into its high bit, which it did not have.
inline bool HasByteBelow(uint64_t v, unsigned char limit) {
  return ((v - kLowBits * limit) & ~v & kHighBits) != 0;
}
// Whether any of the eight bytes is `byte`: such a byte is 0 after the XOR.
inline bool HasByte(uint64_t v, unsigned char byte) { return HasByteBelow(v ^ (kLowBits * byte), 1); }

// Where `c` first stands in the text at or after `from`, or npos: eight bytes
// at a time over the runs without it (the C library's search may take them
// one by one). A start at or past the end finds nothing.
inline size_t FindByte(std::string_view text, char c, size_t from) {
  if (from >= text.size()) return std::string_view::npos;
  size_t i = from;
  for (; text.size() - i >= 8; i += 8)
    if (HasByte(LoadEight(text.data() + i), static_cast<unsigned char>(c))) break;
  for (; i < text.size(); ++i)
    if (text[i] == c) return i;
  return std::string_view::npos;
}

}  // namespace detail

namespace detail {
// Every code page the programs convert with (UTF-8 and the ANSI code pages)
// keeps the 128 ASCII characters as they are, so text made of them only is
// widened or narrowed unit by unit: a request of many megabytes is mostly
// such text, and the system's conversion takes several times as long.
// Each unit is copied to `out` (room for text.size() units) while the bits of
// all of them are gathered, in one pass with no early way out (the compiler
// turns it into wide vector operations); true when they were all ASCII.
// Otherwise what was copied means nothing and the caller converts again.
template <typename From, typename To>
bool CopyIfAscii(std::basic_string_view<From> text, To* out) {
  std::make_unsigned_t<From> bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto unit = static_cast<std::make_unsigned_t<From>>(text[i]);
    bits |= unit;
    out[i] = static_cast<To>(unit);
  }
  return bits < 0x80;
}
}  // namespace detail

// Lines end at CR LF, a lone CR or a lone LF; a break at the very end adds
// no empty line; nothing is trimmed. The views point into the text.
template <typename CharT>
std::vector<std::basic_string_view<CharT>> SplitLineViews(std::basic_string_view<CharT> text) {
  std::vector<std::basic_string_view<CharT>> lines;
  size_t start = 0, i = 0;
  while (i < text.size()) {
    if constexpr (sizeof(CharT) == 1) {
      if (i + 8 <= text.size()) {
        const uint64_t v = detail::LoadEight(reinterpret_cast<const char*>(text.data()) + i);
        if (!detail::HasByteBelow(v, '\r' + 1)) {  // no CR, no LF, nor any other byte up to CR
          i += 8;
          continue;
        }
      }
    }
    CharT c = text[i];
    if (c == CharT('\r') || c == CharT('\n')) {
      lines.push_back(text.substr(start, i - start));
      i += (c == CharT('\r') && i + 1 < text.size() && text[i + 1] == CharT('\n')) ? 2 : 1;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

template <typename CharT>
std::vector<std::basic_string<CharT>> SplitLines(std::basic_string_view<CharT> text) {
  std::vector<std::basic_string<CharT>> lines;
  for (std::basic_string_view<CharT> line : SplitLineViews(text)) lines.emplace_back(line);
  return lines;
}

// Removes every character up to U+0020 (the blank and all control
// characters) from both ends; the view's form points into the same text.
inline std::wstring_view TrimControlView(std::wstring_view s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] <= L' ') ++b;
  while (e > b && s[e - 1] <= L' ') --e;
  return s.substr(b, e - b);
}
inline std::wstring TrimControl(std::wstring_view s) { return std::wstring(TrimControlView(s)); }

// Equal but for the case of the ASCII letters A to Z.
inline bool SameTextAscii(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c + 32) : c; };
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Lines of tab-separated fields (the request log, the recording desktop's
// records): a tab, line break or backslash inside a field is escaped as
// \t, \r, \n or \\, so a line stays one line and its fields stay apart.
template <typename Char>
std::basic_string<Char> EscapeField(std::basic_string_view<Char> field) {
  std::basic_string<Char> out;
  out.reserve(field.size());
  for (Char c : field) {
    switch (c) {
      case Char('\\'): out += Char('\\'); out += Char('\\'); break;
      case Char('\t'): out += Char('\\'); out += Char('t'); break;
      case Char('\r'): out += Char('\\'); out += Char('r'); break;
      case Char('\n'): out += Char('\\'); out += Char('n'); break;
      default: out += c;
    }
  }
  return out;
}

// A line's fields, split at its tabs and unescaped. Only the escapes
// EscapeField makes are escapes; a backslash before anything else (a tab
// included) is the backslash itself.
template <typename Char>
std::vector<std::basic_string<Char>> SplitFields(std::basic_string_view<Char> line) {
  std::vector<std::basic_string<Char>> fields(1);
  for (size_t i = 0; i < line.size(); ++i) {
    const Char c = line[i];
    if (c == Char('\t')) {
      fields.emplace_back();
      continue;
    }
    if (c == Char('\\') && i + 1 < line.size()) {
      const Char e = line[i + 1];
      const Char unescaped = e == Char('t')    ? Char('\t')
                             : e == Char('r')  ? Char('\r')
                             : e == Char('n')  ? Char('\n')
                             : e == Char('\\') ? Char('\\')
                                               : Char(0);
      if (unescaped != Char(0)) {
        fields.back() += unescaped;
        ++i;
        continue;
      }
    }
    fields.back() += c;
  }
  return fields;
}

// Two hexadecimal digits a byte, high nibble first: upper-case letters
// unless `lower` is asked for.
template <typename Char = char>
std::basic_string<Char> HexDigits(const unsigned char* bytes, size_t n, bool lower = false) {
  const char* digits = lower ? "0123456789abcdef" : "0123456789ABCDEF";
  std::basic_string<Char> out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out += static_cast<Char>(digits[bytes[i] >> 4]);
    out += static_cast<Char>(digits[bytes[i] & 15]);
  }
  return out;
}

namespace detail {
// The length of the well-formed UTF-8 sequence at s[i] (no overlong form,
// surrogate or value past U+10FFFF), or 0 when there is none.
inline size_t Utf8SequenceAt(std::string_view s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  size_t n;
  uint32_t cp;
  if ((c & 0xE0) == 0xC0) n = 1, cp = c & 0x1F;
  else if ((c & 0xF0) == 0xE0) n = 2, cp = c & 0x0F;
  else if ((c & 0xF8) == 0xF0) n = 3, cp = c & 0x07;
  else return 0;
  if (i + n >= s.size()) return 0;  // the sequence runs past the end
  for (size_t k = 1; k <= n; ++k) {
    const unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n + 1;
}
}  // namespace detail

// Well-formed UTF-8: no overlong forms, surrogates or values past U+10FFFF.
inline bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (i + 8 <= s.size() && !(detail::LoadEight(s.data() + i) & detail::kHighBits)) {
      i += 8;  // eight ASCII characters
      continue;
    }
    const size_t n = detail::Utf8SequenceAt(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// The text with every byte that starts no well-formed UTF-8 sequence
// replaced by U+FFFD.
inline std::string ReplaceInvalidUtf8(std::string_view s) {
  if (IsValidUtf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    const size_t n = detail::Utf8SequenceAt(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// The longest start of the text, at most `bytes` long, that cuts no UTF-8
// sequence in two.
inline std::string_view Utf8Prefix(std::string_view s, size_t bytes) {
  if (s.size() <= bytes) return s;
  size_t cut = bytes;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

// A NUL ends a command line or a C string early: in a URL it is written %00
// (the same address), in other text it becomes a blank. The text is changed
// in place, and only when it holds one.
// Whether the text holds a NUL: one pass with no early way out, which the
// compiler turns into wide vector operations (a URL may be megabytes long).
inline bool HoldsNul(std::wstring_view text) {
  uint16_t allNonZero = 0xFFFF;  // all ones while no unit is 0
  for (wchar_t c : text) allNonZero &= static_cast<uint16_t>(-static_cast<int>(c != L'\0'));
  return allNonZero == 0;
}
inline void EncodeNulInUrl(std::wstring& url) {
  if (!HoldsNul(url)) return;
  for (size_t at = url.find(L'\0'); at != std::wstring::npos; at = url.find(L'\0', at + 3)) url.replace(at, 1, L"%00");
}
inline void BlankNulInText(std::wstring& text) {
  for (wchar_t& c : text)
    if (c == L'\0') c = L' ';
}

// Command lines. A program that reads its command line through the ANSI API
// sees it converted to the ANSI code page with best fit, so more characters
// than the double quote itself can end a quoted argument there: the caller
// says which (the system's own conversion decides; see AnsiTurnsIntoQuote).
using QuoteTest = bool (*)(wchar_t);
inline bool IsAsciiQuote(wchar_t c) { return c == L'"'; }

// Every character that becomes a double quote is replaced by `replacement`.
inline std::wstring ReplaceQuotes(std::wstring_view text, std::wstring_view replacement, QuoteTest turnsIntoQuote) {
  std::wstring out;
  out.reserve(text.size());
  for (wchar_t c : text) {
    if (turnsIntoQuote(c)) out.append(replacement);
    else out.push_back(c);
  }
  return out;
}

// The host a URL's authority names, the host the link really goes to: user
// info ends at its last "@" (it may hold ":" and "@" of its own); then the
// port goes. A bracketed IPv6 address keeps its colons.
template <typename CharT>
std::basic_string_view<CharT> AuthorityHost(std::basic_string_view<CharT> authority) {
  constexpr size_t npos = std::basic_string_view<CharT>::npos;
  if (size_t at = authority.rfind(CharT('@')); at != npos) authority.remove_prefix(at + 1);
  size_t port = authority.find(CharT(':'));
  if (!authority.empty() && authority.front() == CharT('[')) {
    const size_t close = authority.find(CharT(']'));
    port = close == npos ? npos : authority.find(CharT(':'), close);
  }
  return authority.substr(0, port);
}

// In a URL a quote becomes %22, the same address.
inline std::wstring PercentEncodeQuotes(std::wstring_view url, QuoteTest turnsIntoQuote = IsAsciiQuote) {
  return ReplaceQuotes(url, L"%22", turnsIntoQuote);
}

// The longest command line the system starts a program with: 32,767
// characters with its terminating zero.
inline constexpr size_t kMaxCommandLine = 32766;

// The length of the command line "program" argument.
inline constexpr size_t CommandLineLength(size_t programLength, size_t argumentLength) {
  return 1 + programLength + 2 + argumentLength;
}

}  // namespace qav
