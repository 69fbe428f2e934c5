#pragma once
// The host's rules on request texts, free of system calls.
#include <string>
#include <string_view>
#include <vector>

#include "platform/TextRules.h"

namespace qav {

inline constexpr std::string_view kParameterFileHeader = "QAV Parameter File";
inline constexpr wchar_t kMutexPrefix[] = L"QAVChromeExtMutex_";
inline constexpr wchar_t kMainProgram[] = L"qav.exe";
inline constexpr wchar_t kQueueAddProgram[] = L"qavqueueaddurl.exe";
inline constexpr wchar_t kLinkExplorerProgram[] = L"qavlinkexplorer.exe";

struct ProgramSelection {
  std::wstring programFile;  // empty when no header matched
  std::string request;       // the request text after the header edit
};

// Picks the companion program by the request's header and rewrites the
// header to "QAV Parameter File" (exact, case-sensitive byte comparison).
ProgramSelection SelectProgram(std::string request);

// Every "%0D%0A" (exactly so) becomes CR LF; all other bytes stay.
std::string ExpandLineBreaks(std::string_view text);

// The bytes the digest is taken of: every UTF-16 unit below 128 as itself,
// every other one as a question mark.
std::string DigestBytes(std::wstring_view text);

// 32 upper-case hexadecimal digits, high nibble first.
std::wstring HexUpper(const unsigned char* bytes, size_t n);

// "program" "argument": the quoted program path, a blank, the quoted argument.
std::wstring CompanionCommandLine(const std::wstring& program, const std::wstring& argument);


}  // namespace qav
