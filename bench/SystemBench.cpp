// The bridge's programs against limits measured in the same run on the same
// machine, under the same Wine: every start-up beside the empty program
// (bench/EmptyProgram.cpp: GUI, user32, the same frame or message, none of
// the project's code). Each row: median of its runs with min and max, the
// goal it serves, and whether the goal is met. Prints markdown; asserts
// nothing.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/Files.h"
#include "platform/Handle.h"
#include "platform/RequestLog.h"
#include "platform/Tarnwick.h"
#include "platform/Text.h"
#include "queueadd/CookieRules.h"
#include "queueadd/QAVCookies.h"
#include "tools/harness/Harness.h"

using namespace qav;
using namespace qav::test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRuns = 15;
constexpr int kBatchRuns = 9;  // each moves 4 MiB three times
constexpr DWORD kSettleMs = 300;
constexpr int kLogRuns = 31;  // a cost of a few milliseconds beside a spread of tens
constexpr double kPauseMs = kHandOverPauseMs;  // the host's required pause, taken off its figures

struct Stats {
  double median = 0, low = 0, high = 0;
};
Stats Summarise(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

// Every timed run starts on a quiet machine: what the last run left to do
// (a server logging the message it took, a process being taken down) would
// otherwise fall into the next program's start, whichever program that is.
void Settle() { ::Sleep(kSettleMs); }

double Ms(unsigned long long from, unsigned long long to) { return (static_cast<double>(to) - from) / 10000.0; }

// A Markdown table's head: each column's title and width.
struct Column {
  const char* title;
  int width;
};
void PrintTableHead(std::initializer_list<Column> columns) {
  std::string head = "\n|", rule = "|";
  for (const Column& c : columns) {
    char cell[128];
    std::snprintf(cell, sizeof cell, " %-*s |", c.width, c.title);
    head += cell;
    rule += std::string(static_cast<size_t>(c.width) + 2, '-') + "|";
  }
  std::printf("%s\n%s\n", head.c_str(), rule.c_str());
}

void TableHeader(const char* title) {
  PrintTableHead({{title, 46}, {"measured (min-max)", 22}, {"limit (min-max)", 22}, {"ratio", 5}, {"goal", 18}, {"met", 4}});
}

std::string Cell(const Stats& s, const char* unit) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f %s (%.1f-%.1f)", s.median, unit, s.low, s.high);
  return text;
}

// ratio = measured / limit; met when ratio <= most. A row with no goal
// (most 0) only shows the ratio.
void Row(const std::string& what, const Stats& measured, const Stats& limit, const char* unit, double most) {
  const double ratio = limit.median > 0 ? measured.median / limit.median : 0;
  char goal[32] = "-";
  if (most > 0) std::snprintf(goal, sizeof goal, "<= %.2f x limit", most);
  std::printf("| %-46s | %-22s | %-22s | %5.2f | %-18s | %4s |\n", what.c_str(), Cell(measured, unit).c_str(),
              Cell(limit, unit).c_str(), ratio, goal, most <= 0 ? "-" : ratio <= most ? "yes" : "no");
}

// An installation of stand-ins in a folder of its own (main program 3.0), so
// the host takes the path that starts a companion.
struct StandInInstallation {
  TempDir dir;
  std::wstring install = dir / L"install\\", temp = dir / L"temp\\", log = dir / L"log\\";
  std::unique_ptr<InstallLocationScope> registry;
  StandInInstallation() {
    for (auto& f : {install, temp, log}) ::CreateDirectoryW(f.c_str(), nullptr);
    CopyProgram(L"standin_v3_0.exe", install + L"qav.exe");
    CopyProgram(L"standin_v3_0.exe", install + L"qavqueueaddurl.exe");
    registry = std::make_unique<InstallLocationScope>(install);
  }
  RunOptions Options(const std::string& input) const {
    RunOptions o;
    o.input = input;
    o.env = {{L"TEMP", temp}, {L"TMP", temp}, {L"QAV_STANDIN_LOG", log}, {L"LOCALAPPDATA", dir / L"appdata"}};
    return o;
  }
};

std::string HostFrame(size_t bytes, int i) {
  std::string text = "QAVQueue Parameter File%0D%0Ahttp://bench.example.com/" + std::to_string(i) + "%0D%0Apagetitle=";
  text += std::string(bytes > text.size() + 11 ? bytes - text.size() - 11 : 0, 't');
  return Frame("{\"text\":\"" + text + "\"}");
}

RunResult RunEmpty(const std::wstring& arguments, const RunOptions& o) {
  return RunProgram(L"\"" + BinDir() + L"emptyprogram.exe\" " + arguments, o);
}

struct Pair {
  Stats measured, limit;
  size_t peak = 0, limitPeak = 0;
  // A limit that also does work the design cannot skip: for the host,
  // starting the companion; for the batch, flushing after each packet.
  Stats fullerLimit;
};

// The host fed as the browser feeds it, beside the empty program answering
// the same frame: spawn to exit, the host's pause taken off.
Pair HostStart(size_t frameBytes) {
  StandInInstallation inst;
  std::vector<double> host, empty, companion;
  Pair p;
  const std::wstring companionArgs =
      L"--companion \"" + inst.install + L"qavqueueaddurl.exe\" \"" + inst.temp + L"qavparams-limit.$$$\"";
  for (int i = 0; i < kRuns; ++i) {
    RunOptions o = inst.Options(HostFrame(frameBytes, i));
    o.sampleMemory = i == 0;
    Settle();
    RunResult r = RunProgram(L"\"" + BinDir() + L"qavchromemsghost.exe\"", o);
    host.push_back(static_cast<double>(r.elapsed.count()) - kPauseMs);
    p.peak = std::max(p.peak, r.peakWorkingSet);
    Settle();
    RunResult e = RunEmpty(L"", o);
    empty.push_back(static_cast<double>(e.elapsed.count()));
    p.limitPeak = std::max(p.limitPeak, e.peakWorkingSet);
    o.sampleMemory = false;
    Settle();
    companion.push_back(static_cast<double>(RunEmpty(companionArgs, o).elapsed.count()));
    // Each run starts on a quiet machine: the companions of this one have ended.
    WaitForStandIns(inst.log, 2 * (i + 1));
  }
  p.measured = Summarise(host);
  p.limit = Summarise(empty);
  p.fullerLimit = Summarise(companion);
  return p;
}

// The queue-add program from its start to the stand-in queue manager holding
// the message, beside the empty program writing the same bytes to the same
// pipe with its own start. With `protocol` the empty program also runs
// flushing after every packet, as the queue manager's protocol has every
// client do.
Pair QueueAddStart(const std::string& paramFile, const std::string& message, int runs, bool protocol = false) {
  TempDir dir;
  const std::wstring install = dir / L"install\\", temp = dir / L"temp\\";
  for (auto& f : {install, temp}) ::CreateDirectoryW(f.c_str(), nullptr);
  CopyProgram(L"qavqueueaddurl.exe", install + L"qavqueueaddurl.exe");
  WriteFileBytes(temp + L"message.bin", message);
  PipeServerProcess queueManager(L"--window", L"QAVQueueURLPipeServer");
  size_t held = 0;
  // From a settled start to the queue manager holding the run's message; the
  // run's peak working set is kept in `peak`.
  auto timeToHeld = [&](const std::wstring& commandLine, const RunOptions& o, std::vector<double>& times, size_t& peak) {
    Settle();
    const unsigned long long t0 = PreciseNow();
    peak = std::max(peak, RunProgram(commandLine, o).peakWorkingSet);
    auto lines = WaitForLines(queueManager.log(L"times.log"), ++held, 60000);
    const unsigned long long at =
        lines.size() >= held ? std::stoull(lines[held - 1].substr(lines[held - 1].rfind(' ') + 1)) : 0ull;
    times.push_back(Ms(t0, at));
  };
  const std::wstring empty = L"\"" + BinDir() + L"emptyprogram.exe\" QAVQueueURLPipeServer \"" + temp + L"message.bin\"";
  std::vector<double> ours, limit, protocolLimit;
  Pair p;
  size_t unsampled = 0;
  for (int i = 0; i < runs; ++i) {
    WriteFileBytes(temp + L"p.$$$", paramFile);
    RunOptions o;
    o.env = {{L"TEMP", temp}, {L"TMP", temp}, {L"LOCALAPPDATA", dir / L"appdata"}};
    o.sampleMemory = i == 0;
    o.timeoutMs = 120000;
    timeToHeld(L"\"" + install + L"qavqueueaddurl.exe\" \"" + temp + L"p.$$$\"", o, ours, p.peak);
    timeToHeld(empty, o, limit, p.limitPeak);
    o.sampleMemory = false;
    if (protocol) timeToHeld(empty + L" each", o, protocolLimit, unsampled);
  }
  p.measured = Summarise(ours);
  p.limit = Summarise(limit);
  p.fullerLimit = Summarise(protocolLimit);
  return p;
}

// What the request log costs the host: the same request with the log on and
// off, alternating, each run timed from start to exit less the pause.
Pair LogCost() {
  StandInInstallation inst;
  std::vector<double> on, off;
  for (int i = 0; i < 2 * kLogRuns; ++i) {
    const bool logOn = i % 2 == 0;
    DWORD value = logOn ? 1 : 0;
    ::RegSetKeyValueW(HKEY_CURRENT_USER, kTarnwickKey, kLogSwitchValue, REG_DWORD, &value, sizeof value);
    Settle();
    RunResult r = RunProgram(L"\"" + BinDir() + L"qavchromemsghost.exe\"", inst.Options(HostFrame(1024, i)));
    (logOn ? on : off).push_back(static_cast<double>(r.elapsed.count()) - kPauseMs);
  }
  ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kTarnwickKey, kLogSwitchValue);
  Pair p;
  p.measured = Summarise(on);
  p.limit = Summarise(off);
  return p;
}

// The log's own cost in process, free of the spread of program starts: a
// log opened and given the events the host writes for one request, in
// milliseconds a request, with the log on or switched off.
double LogCostInProcess(bool logOn) {
  TempDir dir;
  ::SetEnvironmentVariableW(L"LOCALAPPDATA", dir.path().c_str());
  DWORD value = logOn ? 1 : 0;
  ::RegSetKeyValueW(HKEY_CURRENT_USER, kTarnwickKey, kLogSwitchValue, REG_DWORD, &value, sizeof value);
  constexpr int kRequests = 200;
  const auto t0 = Clock::now();
  for (int i = 0; i < kRequests; ++i) {
    RequestLog log("qavchromemsghost");
    log.Event("frame", "length=1024");
    log.Event("request", "kind=qavqueueaddurl.exe url=http://bench.example.com/" + std::to_string(i));
    log.Event("started", "program=qavqueueaddurl.exe pid=1234 job=outside");
    log.Event("reply");
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / kRequests;
  ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kTarnwickKey, kLogSwitchValue);
  ::SetEnvironmentVariableW(L"LOCALAPPDATA", nullptr);
  return ms;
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

double MiB(size_t bytes) { return bytes / 1048576.0; }

void MemoryRow(const char* what, size_t peak, size_t emptyPeak, size_t largestMessage) {
  const double allowed = MiB(emptyPeak) + 2 * MiB(largestMessage) + 4;
  std::printf("| %-46s | %8.1f MiB | %8.1f MiB | %8.1f MiB | %4s |\n", what, MiB(peak), MiB(emptyPeak), allowed,
              MiB(peak) <= allowed ? "yes" : "no");
}

// What the parts measure, for the memory table that follows them.
struct Figures {
  std::optional<Pair> small, large, one, batch;
  std::string urls;  // 100,000 URLs, the batch's request
};

void HostPart(Figures& f) {
  TableHeader("host, fed as the browser feeds it");
  f.small = HostStart(1 << 10);
  f.large = HostStart(1 << 20);
  Row("1 KiB frame: spawn to reply, less the pause", f.small->measured, f.small->limit, "ms", 1.2);
  Row("  the same, limit also starting the companion", f.small->measured, f.small->fullerLimit, "ms", 0);
  Row("1 MiB frame: spawn to reply, less the pause", f.large->measured, f.large->limit, "ms", 1.2);
  Row("  the same, limit also starting the companion", f.large->measured, f.large->fullerLimit, "ms", 0);
  std::printf("\nThe host starts a companion (a stand-in installation, main program 3.0); its required pause of\n"
              "1000 ms is taken off. The limit is the empty program reading the same frame and writing the reply;\n"
              "in the second row of each size it also writes the frame to a file and starts the same companion\n"
              "with it, as the host must.\n");
}

void QueueAddPart(Figures& f) {
  TableHeader("queue-add program");
  f.one = QueueAddStart("QAV Parameter File\r\nhttp://bench.example.com/one\r\npagetitle=T\r\n",
                        "ADDURL:http://bench.example.com/one[<{(T)}>]", kRuns);
  Row("start -> the queue manager holds the message", f.one->measured, f.one->limit, "ms", 1.3);
}

void BatchPart(Figures& f) {
  if (!f.one) TableHeader("queue-add program");
  f.batch = QueueAddStart("QAV Parameter File\r\n" + f.urls + "\r\n", "ADDURL:" + f.urls, kBatchRuns, true);
  Row("100,000 URLs (" + std::to_string(f.urls.size() >> 20) + " MiB): start -> held", f.batch->measured,
      f.batch->limit, "ms", 1.25);
  Row("  the same, limit flushing after each packet", f.batch->measured, f.batch->fullerLimit, "ms", 0);
}

void QueueAddNote() {
  std::printf("\nThe limit is the empty program writing the same bytes to the same pipe, framed the same way, with\n"
              "its own start. A batch on the command line (qavqueue=) cannot carry 100,000 URLs: a command line holds\n"
              "32,767 characters. The 100,000 URLs travel as the URL line of a parameter file instead, the same pipe\n"
              "path with the same multi-packet framing (median of 9 runs). Its goal, at least 0.8 of the limit's\n"
              "speed, is a ratio of at most 1.25 here. The queue-add program sends during its required pause, so\n"
              "the whole message arrives within it and nothing is taken off. The protocol has a client flush the\n"
              "pipe after every packet (the next one goes once the queue manager has read it); the second row's\n"
              "limit does that too, and shows what is left to the program itself.\n");
}

// After the queue-add rows: what they mean, then the memory of every
// program that ran.
void MemoryPart(Figures& f) {
  if (f.one || f.batch) QueueAddNote();
  if (!f.large && !f.one && !f.batch) return;
  PrintTableHead({{"peak working set", 46}, {"program", 12}, {"empty program", 12}, {"goal (at most)", 12}, {"met", 4}});
  if (f.large) MemoryRow("qavchromemsghost, 1 MiB frame", f.large->peak, f.large->limitPeak, 1 << 20);
  if (f.one) MemoryRow("qavqueueaddurl, short request", f.one->peak, f.one->limitPeak, 64);
  if (f.batch) MemoryRow("qavqueueaddurl, 100,000 URLs", f.batch->peak, f.batch->limitPeak, f.urls.size() + 7);
  std::printf("\nSampled every 5 ms while each program runs; the goal is the empty program's peak, twice the largest\n"
              "message and 4 MiB.\n");
}

void LogPart(Figures&) {
  const Pair logCost = LogCost();
  const double cost = logCost.measured.median - logCost.limit.median;
  PrintTableHead({{"request log (host, 1 KiB, companion started)", 46}, {"log on", 22}, {"log off", 22}, {"cost", 8}, {"met", 4}});
  std::printf("| %-46s | %-22s | %-22s | %5.1f ms | %4s |\n", "spawn to reply, less the pause",
              Cell(logCost.measured, "ms").c_str(), Cell(logCost.limit, "ms").c_str(), cost,
              cost < 2.0 || cost < 0.05 * logCost.limit.median ? "yes" : "no");
  const double inProcessOn = LogCostInProcess(true), inProcessOff = LogCostInProcess(false);
  const double inProcess = inProcessOn - inProcessOff;
  std::printf("| %-46s | %-22s | %-22s | %5.2f ms | %4s |\n", "in process: one request's four events",
              (std::to_string(inProcessOn).substr(0, 5) + " ms").c_str(),
              (std::to_string(inProcessOff).substr(0, 5) + " ms").c_str(), inProcess, inProcess < 2.0 ? "yes" : "no");
  std::printf("\nGoal: under 2 ms, or under 5 %% of the host's run less its pause; %d runs each, alternating. In\n"
              "process: the mean of 200 requests, each opening the log and writing the host's events of one\n"
              "request, beside the same with the log switched off.\n", kLogRuns);
}

void CookiesPart(Figures&) {
  PrintTableHead({{"cookie store (in process)", 46}, {"measured", 12}, {"limit", 12}, {"ratio", 5}});
  for (auto [entries, iterations] :
       {std::pair{size_t{1}, 300}, std::pair{size_t{100}, 200}, std::pair{size_t{10000}, 20}}) {
    CookieFigures c = CookieRun(entries, iterations);
    std::printf("| %-46s | %9.1f /s | %9.1f /s | %5.2f |\n",
                (std::to_string(entries) + " entries: lists normalised and written").c_str(), c.storesPerSecond,
                c.writesPerSecond, c.storesPerSecond / c.writesPerSecond);
  }
  std::printf("\nThe limit writes the same bytes with one CreateFile and one WriteFile.\n");
}

struct Part {
  const char* name;  // empty: runs whatever part was asked for
  void (*run)(Figures&);
};
// In the order of the tables.
constexpr Part kParts[] = {
    {"host", HostPart}, {"queueadd", QueueAddPart}, {"batch", BatchPart}, {"", MemoryPart},
    {"log", LogPart},   {"cookies", CookiesPart},
};

}  // namespace

int main(int argc, char** argv) {
  // With an argument only that part runs ("host", "queueadd", "batch", "log" or "cookies"): a quick look at
  // one figure while working on it. The memory table then holds the rows of what ran.
  const std::string only = argc > 1 ? argv[1] : "";
  for (int i = 0; i < 3; ++i) RunEmpty(L"", RunOptions{});  // warm-up: the first starts load what later ones share
  Figures f;
  for (int i = 0; i < 100000; ++i) {
    if (i) f.urls.append("|");
    f.urls.append("https://batch.example.com/files/item").append(std::to_string(i)).append(".zip");
  }
  for (const Part& part : kParts)
    if (only.empty() || !*part.name || only == part.name) part.run(f);
  return 0;
}
