/*
 * Shows the user's most recent logged requests for qavsetup log. LastRequests joins the old and
 * current log files, drops the set-up tool's own probes through UserRequests, and keeps the newest
 * n. Log reads --last, prints the log path, then one summary line per request.
 */
#include "setup/LogView.h"

#include "platform/Files.h"
#include "bridge/RequestLog.h"
#include "setup/Setup.h"
#include "setup/SetupSystem.h"
#include "platform/Text.h"

namespace qav::setup {
namespace {

constexpr size_t kDefaultLastRequests = 10;
constexpr size_t kMostDigits = 6;  // --last takes at most a six-digit number

}  // namespace

std::vector<RequestTrace> LastRequests(size_t n) {
  const std::wstring folder = LogFolder();
  if (folder.empty()) return {};
  std::vector<RequestTrace> all = UserRequests(
      ReadTraces(ReadFileBytes(folder + kOldLogFileName).value_or("") + ReadFileBytes(folder + kLogFileName).value_or("")));
  // Probes are removed before trimming, so they never take one of the n places.
  if (all.size() > n) all.erase(all.begin(), all.end() - static_cast<std::ptrdiff_t>(n));
  return all;
}

int Log(const std::vector<std::wstring>& args, std::string& out) {
  const std::optional<Options> o = ReadOptions(args, {{"--last", true}}, "", out);
  if (!o) return 2;
  size_t last = kDefaultLastRequests;
  // When --last is repeated, the last value wins; 0 lists nothing.
  for (const std::string& n : o->All("--last")) {
    // Only ASCII digits count: other digits and signs are no number here.
    const std::optional<unsigned long> number = AsciiNumber(n, kMostDigits);
    if (!number) {
      out = "qavsetup: --last takes a number, not \"" + n + "\"\n";
      return 2;
    }
    last = *number;
  }
  out = "log: " + WideToUtf8(LogFolder() + kLogFileName) + "\n";
  const std::vector<RequestTrace> requests = LastRequests(last);
  if (requests.empty()) out += "no requests logged\n";
  for (const RequestTrace& t : requests) out += SummaryLine(t) + "\n";
  return 0;
}

}  // namespace qav::setup
