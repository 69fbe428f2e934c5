#pragma once
// The host's rules on request texts, free of system calls.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rules/bridge/ProgramNames.h"

namespace qav {

struct ProgramSelection {
  std::wstring programFile;  // empty when no header matched
  std::string request;       // the request text after the header edit
};

// Picks the companion program by the request's header and rewrites the
// header to "QAV Parameter File" (exact, case-sensitive byte comparison).
ProgramSelection SelectProgram(std::string request);

// Every "%0D%0A" (exactly so) becomes CR LF; all other bytes stay. The text
// is changed in its own buffer (a text moved in is not copied).
std::string ExpandLineBreaks(std::string text);

// The bytes the digest is taken of: every UTF-16 unit below 128 as itself,
// every other one as a question mark.
std::string DigestBytes(std::wstring_view text);

// "program" "argument": the quoted program path, a blank, the quoted argument.
std::wstring CompanionCommandLine(const std::wstring& program, const std::wstring& argument);

// The second line of a text (the URL of a request), lines ending at CR LF, a
// lone CR or a lone LF; empty when there is none.
std::string_view SecondLine(std::string_view text);

// What an older link explorer gets instead of the parameter file's path: the
// second line of the file (the URL), when the file has two lines or more.
std::optional<std::string> UrlLineForOlderLinkExplorer(std::string_view fileContents);

}  // namespace qav
