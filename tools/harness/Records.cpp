#include "tools/harness/Harness.h"

// What the programs leave behind: the recording desktop's records, the
// stand-ins' records, lines of the stand-in server's logs.
#include <algorithm>

#include "platform/Files.h"
#include "platform/Text.h"
#include "rules/text/Fields.h"

namespace qav::test {

std::vector<std::vector<std::wstring>> ReadDesktopRecords(const std::wstring& file) {
  std::vector<std::vector<std::wstring>> records;
  auto bytes = ReadFileBytes(file);
  // A missing file gives no records.
  if (!bytes) return records;
  std::wstring text = Utf8ToWide(*bytes);
  size_t start = 0;
  // A final line without '\n' still becomes a record, but a trailing '\n' adds no empty one.
  while (start < text.size()) {
    size_t end = text.find(L'\n', start);
    if (end == std::wstring::npos) end = text.size();
    records.push_back(SplitFields(std::wstring_view(text).substr(start, end - start)));
    start = end + 1;
  }
  return records;
}

std::vector<StandInRecord> WaitForStandIns(const std::wstring& folder, size_t count, DWORD timeoutMs) {
  DWORD start = ::GetTickCount();
  std::vector<std::wstring> names;
  for (;;) {
    names = ListFiles(folder, L"*.cmdline");
    // On time-out the records found so far are returned, which may be fewer than count.
    if (names.size() >= count || ::GetTickCount() - start > timeoutMs) break;
    ::Sleep(20);
  }
  std::vector<StandInRecord> records;
  for (const std::wstring& n : names) {
    std::wstring base = n.substr(0, n.size() - 8);  // without ".cmdline"
    StandInRecord r;
    // Drops the last dot and what follows, so "foo.3" gives "foo"; a base with no dot is kept
    // whole.
    r.program = base.substr(0, base.find_last_of(L'.'));
    r.commandLine = Utf8ToWide(ReadFileBytes(folder + n).value_or(""));
    auto lines = [&](const wchar_t* suffix) {
      std::vector<std::wstring> out;
      std::wstring text = Utf8ToWide(ReadFileBytes(folder + base + suffix).value_or(""));
      // Only lines ending in '\n' are kept; an unterminated tail is dropped.
      for (size_t s = 0, e; (e = text.find(L'\n', s)) != std::wstring::npos; s = e + 1) out.push_back(text.substr(s, e - s));
      return out;
    };
    r.args = lines(L".args");
    r.ansiArgs = lines(L".ansiargs");
    r.param = ReadFileBytes(folder + base + L".param");
    // The run counts as in a job only when the file holds exactly "1".
    r.inJob = ReadFileBytes(folder + base + L".job").value_or("0") == "1";
    // A missing file gives 0; text that isn't a number makes std::stoull throw.
    r.startTime = std::stoull(ReadFileBytes(folder + base + L".time").value_or("0"));
    records.push_back(std::move(r));
  }
  return records;
}

std::vector<std::string> ReadLines(const std::wstring& file) {
  std::vector<std::string> lines;
  std::string text = ReadFileBytes(file).value_or("");
  size_t start = 0;
  // A last piece without '\n' is left out.
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

std::vector<std::string> WaitForLines(const std::wstring& file, size_t n, DWORD timeoutMs) {
  const DWORD start = ::GetTickCount();
  for (;;) {
    auto lines = ReadLines(file);
    // On time-out, whatever lines exist are returned, possibly fewer than n.
    if (lines.size() >= n || ::GetTickCount() - start > timeoutMs) return lines;
    ::Sleep(10);
  }
}

}  // namespace qav::test
