// The system against its limits, each figure beside the limit measured in
// the same run on the same machine (under the same Wine):
//   host: frame written -> companion started, and -> reply, for 1 KiB and
//         1 MiB messages, beside the start of an empty program;
//   queue-add: start -> the queue manager holds the message, beside an empty
//         program start plus one raw pipe write;
//   cookie store: lists of 1, 100 and 10,000 entries normalised and written,
//         beside writing the same bytes with one WriteFile;
//   peak working set of each program for its largest case.
// Prints markdown tables; asserts nothing.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/Files.h"
#include "platform/Handle.h"
#include "platform/Text.h"
#include "queueadd/CookieRules.h"
#include "queueadd/QAVCookies.h"
#include "tools/harness/Harness.h"

using namespace qav;
using namespace qav::test;
using Clock = std::chrono::steady_clock;

namespace {

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double Ms(unsigned long long from, unsigned long long to) { return (static_cast<double>(to) - from) / 10000.0; }

void Header(const char* title) {
  std::printf("\n| %-58s | %11s | %11s | %7s |\n", title, "measured", "limit", "ratio");
  std::printf("|%s|%s|%s|%s|\n", std::string(60, '-').c_str(), std::string(13, '-').c_str(),
              std::string(13, '-').c_str(), std::string(9, '-').c_str());
}

void Row(const std::string& what, double value, double limit, const char* unit) {
  char a[32], b[32];
  std::snprintf(a, sizeof a, "%.1f %s", value, unit);
  std::snprintf(b, sizeof b, "%.1f %s", limit, unit);
  std::printf("| %-58s | %11s | %11s | %7.2f |\n", what.c_str(), a, b, limit > 0 ? value / limit : 0.0);
}

// An empty program: the stand-in without a record folder starts and ends.
// With input, a program that only reads its standard input to the end.
double EmptyProgramStartMs(int runs, const std::string& input = "") {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    RunOptions o;
    o.env = {{L"QAV_STANDIN_LOG", L""}};
    o.input = input;
    auto t0 = Clock::now();
    RunProgram(L"\"" + BinDir() + (input.empty() ? L"standin_nover.exe\"" : L"framesink.exe\""), o);
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return Median(times);
}

struct HostFigures { double toCompanion, toReply, empty; size_t peak; };

HostFigures HostRun(size_t messageBytes, int runs, bool sampleMemory = false) {
  TempDir dir;
  std::wstring install = dir / L"install\\", temp = dir / L"temp\\", log = dir / L"log\\";
  for (auto& f : {install, temp, log}) ::CreateDirectoryW(f.c_str(), nullptr);
  CopyProgram(L"standin_v3_0.exe", install + L"qav.exe");
  CopyProgram(L"standin_v3_0.exe", install + L"qavqueueaddurl.exe");
  InstallLocationScope registry(install);
  std::vector<double> toCompanion, toReply, empty;
  size_t peak = 0;
  for (int i = 0; i < runs; ++i) {
    RemoveTree(log);
    ::CreateDirectoryW(log.c_str(), nullptr);
    std::string text = "QAVQueue Parameter File%0D%0Ahttp://bench.example.com/" + std::to_string(i) +
                       "%0D%0Apagetitle=";
    text += std::string(messageBytes > text.size() + 11 ? messageBytes - text.size() - 11 : 0, 't');
    RunOptions o;
    o.input = Frame("{\"text\":\"" + text + "\"}");
    empty.push_back(EmptyProgramStartMs(3, o.input));  // the limit, measured between the runs
    o.env = {{L"TEMP", temp}, {L"TMP", temp}, {L"QAV_STANDIN_LOG", log}, {L"QAV_DESKTOP_RECORD", dir / L"d.txt"}};
    o.sampleMemory = sampleMemory;
    unsigned long long t0 = PreciseNow();
    RunResult r = RunProgram(L"\"" + BinDir() + L"qavchromemsghost.exe\"", o);
    auto started = WaitForStandIns(log, 1);
    if (!started.empty()) toCompanion.push_back(Ms(t0, started[0].startTime));
    toReply.push_back(static_cast<double>(r.elapsed.count()) - 1000.0);  // less the required pause
    peak = std::max(peak, r.peakWorkingSet);
  }
  return {Median(toCompanion), Median(toReply), Median(empty), peak};
}

struct QueueAddFigures { double toMessage, rawWrite, empty; size_t peak; };

QueueAddFigures QueueAddRun(int runs, size_t titleBytes, bool sampleMemory = false) {
  TempDir dir;
  std::wstring install = dir / L"install\\", temp = dir / L"temp\\";
  for (auto& f : {install, temp}) ::CreateDirectoryW(f.c_str(), nullptr);
  CopyProgram(L"qavqueueaddurl.exe", install + L"qavqueueaddurl.exe");
  PipeServerProcess queueManager(L"--window", L"QAVQueueURLPipeServer");
  auto messageTime = [&](size_t n) {
    auto lines = WaitForLines(queueManager.log(L"times.log"), n);
    return lines.size() >= n ? std::stoull(lines[n - 1].substr(lines[n - 1].rfind(' ') + 1)) : 0ull;
  };
  std::vector<double> toMessage, raw, empty;
  size_t peak = 0, count = 0;
  for (int i = 0; i < runs; ++i) {
    empty.push_back(EmptyProgramStartMs(3));
    RunOptions o;
    o.env = {{L"TEMP", temp}, {L"TMP", temp}};
    o.sampleMemory = sampleMemory;
    std::wstring args = L"http://bench.example.com/" + std::to_wstring(i) + L" pagetitle=T";
    if (titleBytes) {
      WriteFileBytes(temp + L"p.$$$", "QAV Parameter File\r\nhttp://big/\r\npagetitle=" + std::string(titleBytes, 't'));
      args = L"\"" + temp + L"p.$$$\"";
    }
    unsigned long long t0 = PreciseNow();
    RunResult r = RunProgram(L"\"" + install + L"qavqueueaddurl.exe\" " + args, o);
    toMessage.push_back(Ms(t0, messageTime(++count)));
    peak = std::max(peak, r.peakWorkingSet);
    // One raw pipe write of a short message, from this process.
    t0 = PreciseNow();
    UniqueHandle pipe(::CreateFileW(L"\\\\.\\pipe\\QAVQueueURLPipeServer", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, 0, nullptr));
    DWORD mode = PIPE_READMODE_MESSAGE, wrote = 0;
    ::SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr);
    ::WriteFile(pipe.get(), "ADDURL:http://raw/", 18, &wrote, nullptr);
    raw.push_back(Ms(t0, messageTime(++count)));
  }
  return {Median(toMessage), Median(raw), Median(empty), peak};
}

struct CookieFigures { double storesPerSecond, writesPerSecond; };

CookieFigures CookieRun(size_t entries, int iterations) {
  TempDir dir;
  CookieStore store(dir.path());
  std::wstring list;
  for (size_t i = 0; i < entries; ++i) list += L"name" + std::to_wstring(i) + L"=value" + std::to_wstring(i * 7) + L"; ";
  auto t0 = Clock::now();
  for (int i = 0; i < iterations; ++i) store.StoreCookieList(L"https://www.bench.example.com/", list);
  double stores = iterations / std::chrono::duration<double>(Clock::now() - t0).count();
  const std::string bytes = WideToAnsiExact(NormaliseCookieList(list)) + "\r\n";
  const std::wstring path = dir / L"plain.dat";
  t0 = Clock::now();
  for (int i = 0; i < iterations; ++i) {
    UniqueHandle f(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr));
    DWORD wrote = 0;
    ::WriteFile(f.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &wrote, nullptr);
  }
  double writes = iterations / std::chrono::duration<double>(Clock::now() - t0).count();
  return {stores, writes};
}

}  // namespace

int main() {
  EmptyProgramStartMs(5);  // warm-up: the first starts load what later ones share
  Header("host (median of 5 runs)");
  HostFigures small = HostRun(1 << 10, 5), large = HostRun(1 << 20, 5);
  Row("1 KiB: frame written -> companion started", small.toCompanion, 2 * small.empty, "ms");
  Row("1 KiB: frame written -> reply, less the 1000 ms pause", small.toReply, small.empty, "ms");
  Row("1 MiB: frame written -> companion started", large.toCompanion, 2 * large.empty, "ms");
  Row("1 MiB: frame written -> reply, less the 1000 ms pause", large.toReply, large.empty, "ms");
  std::printf("\nThe limit for the reply is a program that only reads the same frame through the same pipe\n"
              "and ends (median, measured between the runs: %.1f ms for 1 KiB, %.1f ms for 1 MiB); for the\n"
              "companion's start it is twice that, for the host's own start and the companion's. The host's\n"
              "required pause of 1000 ms after starting the companion is not in these figures.\n",
              small.empty, large.empty);

  Header("queue-add (median of 5 runs)");
  QueueAddFigures q = QueueAddRun(5, 0);
  Row("start -> queue manager holds the message", q.toMessage, q.empty + q.rawWrite, "ms");
  std::printf("\nThe limit is an empty program start (%.1f ms) plus one raw pipe write (%.1f ms).\n", q.empty,
              q.rawWrite);
  QueueAddFigures big = QueueAddRun(1, 1 << 20, true), shortRequest = QueueAddRun(1, 0, true);
  HostFigures largest = HostRun(1 << 20, 1, true);

  Header("cookie store (in process)");
  for (auto [entries, iterations] : {std::pair{size_t{1}, 300}, std::pair{size_t{100}, 200}, std::pair{size_t{10000}, 20}}) {
    CookieFigures c = CookieRun(entries, iterations);
    Row(std::to_string(entries) + " entries: lists normalised and written per second", c.storesPerSecond,
        c.writesPerSecond, "/s");
  }
  std::printf("\nThe limit writes the same bytes with one CreateFile and one WriteFile.\n");

  std::printf("\nPeak working sets come from separate runs that sample the program's memory every 5 ms.\n");
  std::printf("\n| %-58s | %11s |\n|%s|%s|\n", "peak working set, largest case", "MiB", std::string(60, '-').c_str(),
              std::string(13, '-').c_str());
  std::printf("| %-58s | %11.1f |\n", "qavchromemsghost, 1 MiB message", largest.peak / 1048576.0);
  std::printf("| %-58s | %11.1f |\n", "qavqueueaddurl, 1 MiB title in its parameter file", big.peak / 1048576.0);
  std::printf("| %-58s | %11.1f |\n", "qavqueueaddurl, short request", shortRequest.peak / 1048576.0);
  return 0;
}
