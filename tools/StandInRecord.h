#pragma once
// How a stand-in companion program records that it was started.
namespace qav::test {
// Set, a lingering stand-in ends at once (tools/StandIn.cpp).
inline constexpr wchar_t kStandInReleaseEvent[] = L"QAVStandInRelease";
// Records the command line, the parsed arguments, whether the process runs in
// a job and, when the first argument names a file, that file's bytes, in the
// folder that QAV_STANDIN_LOG names (nothing when it is unset). Records:
// <name>.<pid>.args (one argument a line, UTF-8), .ansiargs (the same as a
// program reading its command line through the ANSI API splits it), .param, .job ("1" or "0"),
// .time (when it started: a FILETIME in 100 ns units, precise), and last .cmdline (the raw command line, UTF-8), which marks it complete.
void RecordStandInStart();
}  // namespace qav::test
