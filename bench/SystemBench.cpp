// The bridge's programs against limits measured in the same run on the same
// machine, under the same Wine: every start-up beside the empty program
// (bench/EmptyProgram.cpp: GUI, user32, the same frame or message, none of
// the project's code). Each row: median of its runs with min and max, the
// goal it serves, and whether the goal is met; growth tables give each size
// beside its limit, with the cost of what the size adds, and the programs'
// own step times from their request log. Prints markdown; asserts nothing.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/Md5Limit.h"
#include "bench/Summary.h"
#include "platform/Files.h"
#include "platform/Handle.h"
#include "platform/Window.h"
#include "rules/bridge/LogRules.h"
#include "bridge/RequestLog.h"
#include "bridge/Tarnwick.h"
#include "platform/Text.h"
#include "rules/queueadd/CookieRules.h"
#include "queueadd/QAVCookies.h"
#include "tools/harness/Harness.h"

using namespace qav;
using namespace qav::test;
using Clock = std::chrono::steady_clock;
using bench::PrintTableHead;
using bench::Stats;
using bench::Summarise;

namespace {

constexpr int kRuns = 15;
constexpr int kHostGrowthRuns = 11;  // each takes the host's pause of a second
constexpr int kBatchRuns = 9;        // each moves up to 4 MiB four times
constexpr DWORD kSettleMs = 300;
constexpr int kLogRuns = 31;  // a cost of a few milliseconds beside a spread of tens
constexpr double kPauseMs = kHandOverPauseMs;  // the host's required pause, taken off its figures


// Every timed run starts on a quiet machine: what the last run left to do
// (a server logging the message it took, a process being taken down) would
// otherwise fall into the next program's start, whichever program that is.
void Settle() { ::Sleep(kSettleMs); }

double Ms(unsigned long long from, unsigned long long to) { return (static_cast<double>(to) - from) / 10000.0; }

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

// The step times one program logged, per run: each run's steps in order.
using StepRun = std::vector<std::pair<std::string, double>>;

struct Pair {
  Stats measured, limit;
  size_t peak = 0, limitPeak = 0;
  // A limit that also does work the design cannot skip: for the host,
  // starting the companion; for the queue-add program, flushing after each
  // packet, and also reporting each packet to a window thread.
  Stats fullerLimit, fullestLimit;
  std::vector<StepRun> steps;  // from the program's request log
};

// The step times in the "event" lines that `program` wrote to the request
// log under `localAppData`, one run per line.
std::vector<StepRun> LoggedSteps(const std::wstring& localAppData, const std::string& program, const std::string& event) {
  std::vector<StepRun> runs;
  const std::string text = ReadFileBytes(localAppData + L"\\Tarnwick\\" + kLogFileName).value_or("");
  for (const RequestTrace& trace : ReadTraces(text))  // a run is a request
    for (const LogLine& line : trace.lines)
      if (line.program == program && line.event == event) runs.push_back(ParseStepTimes(line.detail));
  return runs;
}

// The host fed as the browser feeds it, beside the empty program answering
// the same frame: spawn to exit, the host's pause taken off.
Pair HostStart(size_t frameBytes, int runs) {
  StandInInstallation inst;
  std::vector<double> host, empty, companion, digest;
  Pair p;
  const std::wstring companionTail = L" \"" + inst.install + L"qavqueueaddurl.exe\" \"" + inst.temp + L"qavparams-limit.$$$\"";
  const std::wstring companionArgs = L"--companion" + companionTail, digestArgs = L"--companion-md5" + companionTail;
  for (int i = 0; i < runs; ++i) {
    RunOptions o = inst.Options(HostFrame(frameBytes, i));
    o.sampleMemory = i == 0;
    o.timeoutMs = 120000;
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
    Settle();
    digest.push_back(static_cast<double>(RunEmpty(digestArgs, o).elapsed.count()));
    // Each run starts on a quiet machine: the companions of this one have ended.
    WaitForStandIns(inst.log, 3 * (i + 1), 60000);
  }
  p.measured = Summarise(host);
  p.limit = Summarise(empty);
  p.fullerLimit = Summarise(companion);
  p.fullestLimit = Summarise(digest);
  p.steps = LoggedSteps(inst.dir / L"appdata", "qavchromemsghost", "reply");
  return p;
}

// The queue-add program from its start to the stand-in queue manager holding
// the message, beside the empty program writing the same bytes to the same
// pipe with its own start. With `protocol` the empty program also runs
// flushing after every packet, as the queue manager's protocol has every
// client do, and reporting each packet to a window thread after its flush,
// as the bridge's pipe worker does.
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
  std::vector<double> ours, limit, flushLimit, reportLimit;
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
    if (protocol) {
      timeToHeld(empty + L" each", o, flushLimit, unsampled);
      timeToHeld(empty + L" report", o, reportLimit, unsampled);
    }
  }
  p.measured = Summarise(ours);
  p.limit = Summarise(limit);
  p.fullerLimit = Summarise(flushLimit);
  p.fullestLimit = Summarise(reportLimit);
  p.steps = LoggedSteps(dir / L"appdata", "qavqueueaddurl", "read");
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
Stats LogCostInProcess(bool logOn) {
  TempDir dir;
  ::SetEnvironmentVariableW(L"LOCALAPPDATA", dir.path().c_str());
  DWORD value = logOn ? 1 : 0;
  ::RegSetKeyValueW(HKEY_CURRENT_USER, kTarnwickKey, kLogSwitchValue, REG_DWORD, &value, sizeof value);
  constexpr int kRequests = 201;
  std::vector<double> ms;
  for (int i = 0; i < kRequests; ++i) {
    const auto t0 = Clock::now();
    RequestLog log("qavchromemsghost");
    log.Event("frame", "length=1024");
    log.Event("request", "kind=qavqueueaddurl.exe url=http://bench.example.com/" + std::to_string(i));
    log.Event("started", "program=qavqueueaddurl.exe pid=1234 job=outside");
    log.Event("reply", log.StepTimes());
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kTarnwickKey, kLogSwitchValue);
  ::SetEnvironmentVariableW(L"LOCALAPPDATA", nullptr);
  return Summarise(ms);
}

// One cookie list stored again and again, each store timed, beside a plain
// write of the same bytes and the same bytes written to a new file and
// renamed over the old one (what keeps a reader from ever seeing half a
// file); and the normalisation alone, in process.
struct CookieFigures {
  Stats store, write, replace, normalise;  // microseconds
};

CookieFigures CookieRun(size_t entries, int iterations) {
  TempDir dir;
  CookieStore store(dir.path());
  std::wstring list;
  for (size_t i = 0; i < entries; ++i) list += L"name" + std::to_wstring(i) + L"=value" + std::to_wstring(i * 7) + L"; ";
  auto micro = [](Clock::time_point from) { return std::chrono::duration<double, std::micro>(Clock::now() - from).count(); };
  std::vector<double> stores, writes, replaces, normalise;
  const std::string bytes = WideToAnsiExact(NormaliseCookieList(list)) + "\r\n";
  const std::wstring path = dir / L"plain.dat";
  for (int i = 0; i < iterations; ++i) {
    auto t0 = Clock::now();
    store.StoreCookieList(L"https://www.bench.example.com/", list);
    stores.push_back(micro(t0));
    t0 = Clock::now();
    {
      UniqueHandle f(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr));
      DWORD wrote = 0;
      ::WriteFile(f.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &wrote, nullptr);
    }
    writes.push_back(micro(t0));
    t0 = Clock::now();
    {
      const std::wstring temp = dir / L"~replace.tmp";
      {
        UniqueHandle f(::CreateFileW(temp.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr));
        DWORD wrote = 0;
        ::WriteFile(f.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &wrote, nullptr);
      }
      ::MoveFileExW(temp.c_str(), (dir / L"replaced.dat").c_str(), MOVEFILE_REPLACE_EXISTING);
    }
    replaces.push_back(micro(t0));
    t0 = Clock::now();
    const std::wstring normalised = NormaliseCookieList(list, SameTextLocale);
    normalise.push_back(micro(t0));
  }
  return {Summarise(stores), Summarise(writes), Summarise(replaces), Summarise(normalise)};
}

double MiB(size_t bytes) { return bytes / 1048576.0; }

void MemoryRow(const char* what, size_t peak, size_t emptyPeak, size_t largestMessage) {
  const double allowed = MiB(emptyPeak) + 2 * MiB(largestMessage) + 4;
  std::printf("| %-46s | %8.1f MiB | %8.1f MiB | %8.1f MiB | %4s |\n", what, MiB(peak), MiB(emptyPeak), allowed,
              MiB(peak) <= allowed ? "yes" : "no");
}

// What the parts measure, for the memory table that follows them.
struct Figures {
  std::map<size_t, Pair> host;  // by frame size
  std::optional<Pair> one;
  std::map<size_t, Pair> batch;  // by URL count
  std::map<size_t, std::string> urls;  // the URL line of each count
};

std::string SizeName(size_t bytes) {
  if (bytes >= (1u << 20)) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes >> 10) + " KiB";
}

std::string Count(size_t n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// The cost of what each size adds to the one before: (median at this size
// less median at the one before) / (units added), for the program and its
// limit. Flat from row to row when the cost grows linearly; beside a small
// step, the spread of the program's start can outweigh it.
std::string Marginal(const Stats& at, const Stats& before, double unitsAdded, const char* unit) {
  if (unitsAdded <= 0) return "-";
  char text[48];
  std::snprintf(text, sizeof text, "%.3f %s", (at.median - before.median) / unitsAdded, unit);
  return text;
}

// The rows of a growth table in order of size, each given the cost of what it
// adds to the size before, per `per` units of size, for the program and for
// its limit ("-" in the first row).
template <typename PrintRow>
void GrowthRows(const std::map<size_t, Pair>& sizes, double per, PrintRow printRow) {
  const Pair* before = nullptr;
  size_t beforeSize = 0;
  for (const auto& [size, p] : sizes) {
    const double added = before ? static_cast<double>(size - beforeSize) / per : 0;
    printRow(size, p, Marginal(p.measured, before ? before->measured : p.measured, added, "ms"),
             Marginal(p.limit, before ? before->limit : p.limit, added, "ms"));
    before = &p;
    beforeSize = size;
  }
}

// The medians of each step over the runs, in the order the steps ran.
std::vector<std::pair<std::string, double>> StepMedians(const std::vector<StepRun>& runs) {
  std::vector<std::pair<std::string, double>> out;
  if (runs.empty()) return out;
  for (const auto& [name, ms] : runs.front()) {
    std::vector<double> values;
    for (const StepRun& run : runs)
      for (const auto& [n, v] : run)
        if (n == name) values.push_back(v);
    out.emplace_back(name, Summarise(values).median);
  }
  return out;
}

// One row per size, named by `label`: each step's median, and their sum
// without `leaveOut`.
template <typename Label>
void StepTable(const char* what, const std::map<size_t, Pair>& sizes, Label label, const std::string& leaveOut) {
  if (sizes.empty() || sizes.begin()->second.steps.empty()) return;
  const auto names = StepMedians(sizes.begin()->second.steps);
  std::string head = "\n| " + std::string(what) + " |", rule = "|---|";
  for (const auto& [name, ms] : names) {
    head += " " + name + " |";
    rule += "---:|";
  }
  std::printf("%s sum without %s |\n%s---:|\n", head.c_str(), leaveOut.c_str(), rule.c_str());
  for (const auto& [size, pair] : sizes) {
    double sum = 0;
    std::printf("| %s |", label(size).c_str());
    for (const auto& [name, ms] : StepMedians(pair.steps)) {
      std::printf(" %.2f |", ms);
      if (name != leaveOut) sum += ms;
    }
    std::printf(" %.2f |\n", sum);
  }
}

constexpr size_t kHostSizes[] = {1 << 10, 64 << 10, 1 << 20, 16 << 20};

// The speed of the system's MD5 (Wine's BCrypt, as the host uses it), in
// process over 16 MiB, best of 5; ./bench.sh sets the fastest MD5 this machine
// runs natively beside it.
void Md5Speed() {
  const std::string bytes(16u << 20, 'x');
  double best = 1e9;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = Clock::now();
    bench::Md5Of(bytes);
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::printf("\nMD5 of 16 MiB in process with the system's BCrypt (Wine's): %.1f ms, %.0f MB/s.\n", best,
              16.0 * 1048576 / 1e6 / (best / 1000));
}

void HostTable(Figures& f) {
  PrintTableHead({{"host: frame", 11}, {"measured (min-max)", 22}, {"limit (min-max)", 22}, {"ratio", 5},
                  {"limit + companion", 22}, {"ratio", 5}, {"+ MD5", 22}, {"ratio", 5}, {"per MiB added", 11},
                  {"limit's", 11}, {"goal", 27}, {"met", 4}});
  for (size_t size : kHostSizes) f.host[size] = HostStart(size, kHostGrowthRuns);
  GrowthRows(f.host, 1048576.0, [](size_t size, const Pair& p, const std::string& added, const std::string& limitAdded) {
    // The goal holds at every size, against the limit that also starts the companion.
    const double ratio = p.measured.median / p.limit.median, fuller = p.measured.median / p.fullerLimit.median;
    std::printf("| %-11s | %-22s | %-22s | %5.2f | %-22s | %5.2f | %-22s | %5.2f | %-11s | %-11s | %-27s | %4s |\n",
                SizeName(size).c_str(), Cell(p.measured, "ms").c_str(), Cell(p.limit, "ms").c_str(), ratio,
                Cell(p.fullerLimit, "ms").c_str(), fuller, Cell(p.fullestLimit, "ms").c_str(),
                p.measured.median / p.fullestLimit.median, added.c_str(), limitAdded.c_str(),
                "<= 1.20 x limit + companion", fuller <= 1.2 ? "yes" : "no");
  });
  std::printf("\nSpawn to reply, less the host's required pause of 1000 ms; median of %d runs. The host starts a\n"
              "companion (a stand-in installation, main program 3.0). The limit is the empty program reading the\n"
              "same frame and writing the reply; \"limit + companion\" also writes the frame to a file and starts\n"
              "the same companion with it, as the host must; \"+ MD5\" also takes the MD5 of the frame with the\n"
              "system's BCrypt first, as the host must for its duplicate guard. \"Per MiB added\": the median's\n"
              "growth over the row before for each MiB the frame adds, for the host and for its limit.\n", kHostGrowthRuns);
  Md5Speed();
  StepTable("host's steps (ms)", f.host, SizeName, "pause");
  std::printf("\nThe host's own step times, from the \"reply\" line of its request log (median of the runs): read\n"
              "the frame, cut the request text out of it, digest it for the duplicate guard, select the program,\n"
              "expand %%0D%%0A, write the parameter file, check the installation, start the companion, the pause,\n"
              "write the reply. What the steps leave of the spawn-to-reply figure is the process's own start and end.\n");
}

void QueueAddTable(Figures& f) {
  TableHeader("queue-add program");
  f.one = QueueAddStart("QAV Parameter File\r\nhttp://bench.example.com/one\r\npagetitle=T\r\n",
                        "ADDURL:http://bench.example.com/one[<{(T)}>]", kRuns);
  Row("start -> the queue manager holds the message", f.one->measured, f.one->limit, "ms", 1.3);
  std::printf("\nThe limit is the empty program writing the same bytes to the same pipe with its own start.\n");
}

constexpr size_t kUrlCounts[] = {1, 100, 10000, 100000};

void BatchTable(Figures& f) {
  PrintTableHead({{"queue-add: URLs", 15}, {"measured (min-max)", 22}, {"limit (min-max)", 22}, {"ratio", 5},
                  {"+ flush", 5}, {"+ report", 8}, {"per 1,000 URLs added", 20}, {"limit's", 10}, {"goal", 26}, {"met", 4}});
  for (size_t count : kUrlCounts) {
    const std::string& urls = f.urls[count];
    f.batch[count] = QueueAddStart("QAV Parameter File\r\n" + urls + "\r\n", "ADDURL:" + urls, kBatchRuns, true);
  }
  GrowthRows(f.batch, 1000.0, [&](size_t count, const Pair& p, const std::string& added, const std::string& limitAdded) {
    // The goal holds at every count, against the limit that works as the
    // pipe worker must (flushing and reporting each packet).
    const double ratio = p.measured.median / p.limit.median, reported = p.measured.median / p.fullestLimit.median;
    const size_t bytes = f.urls[count].size();
    std::printf("| %-15s | %-22s | %-22s | %5.2f | %5.2f | %8.2f | %-20s | %-10s | %-26s | %4s |\n",
                (Count(count) + " (" + (bytes >= 1024 ? SizeName(bytes) : std::to_string(bytes) + " B") + ")").c_str(),
                Cell(p.measured, "ms").c_str(), Cell(p.limit, "ms").c_str(), ratio,
                p.measured.median / p.fullerLimit.median, reported, added.c_str(), limitAdded.c_str(),
                "<= 1.25 x limit + report", reported <= 1.25 ? "yes" : "no");
  });
  std::printf("\nStart to the stand-in queue manager holding the message, median of %d runs; the URLs travel as the\n"
              "URL line of a parameter file (a command line holds 32,767 characters), and a message of more than\n"
              "65,534 bytes as start and end packets around chunks of 65,534 bytes. The limit is the empty program\n"
              "writing the same bytes to the same pipe, framed the same way, with its own start. The goal, at least\n"
              "0.8 of the speed of the limit that works as the pipe worker must (\"+ report\"), is a ratio to it\n"
              "of at most 1.25 at every count. \"+ flush\": the ratio to the same limit\n"
              "flushing after each packet, as the queue manager's protocol has every client do (the next packet\n"
              "goes once the queue manager has read this one). \"+ report\": the ratio to the same limit writing\n"
              "from a second thread that, after each flush, reports the packet to a window of the first and waits\n"
              "for it to be handled, as the bridge's pipe worker must. The queue-add program sends during its\n"
              "required pause, so nothing is taken off.\n", kBatchRuns);
  StepTable("queue-add's steps (ms)", f.batch, [](size_t count) { return Count(count) + " URLs"; }, "pause");
  std::printf("\nThe queue-add program's own step times, from the \"read\" line of its request log (median of the\n"
              "runs): start-up to the form, load the parameter file, parse its lines, connect to the pipe, make the\n"
              "message's bytes, queue them, send them (until the queue manager has read the last packet, which the\n"
              "pipe worker reports), and the rest of the required pause.\n");
}

// After the queue-add rows: the memory of every program that ran.
void MemoryTable(Figures& f) {
  const Pair* large = f.host.count(1 << 20) ? &f.host[1 << 20] : nullptr;
  const Pair* batch = f.batch.count(100000) ? &f.batch[100000] : nullptr;
  if (!large && !f.one && !batch) return;
  PrintTableHead({{"peak working set", 46}, {"program", 12}, {"empty program", 12}, {"goal (at most)", 12}, {"met", 4}});
  if (large) MemoryRow("qavchromemsghost, 1 MiB frame", large->peak, large->limitPeak, 1 << 20);
  if (f.one) MemoryRow("qavqueueaddurl, short request", f.one->peak, f.one->limitPeak, 64);
  if (batch) MemoryRow("qavqueueaddurl, 100,000 URLs", batch->peak, batch->limitPeak, f.urls[100000].size() + 7);
  std::printf("\nSampled every 5 ms while each program runs; the goal is the empty program's peak, twice the largest\n"
              "message and 4 MiB.\n");
}

void LogTable(Figures&) {
  const Pair logCost = LogCost();
  const double cost = logCost.measured.median - logCost.limit.median;
  PrintTableHead({{"request log (host, 1 KiB, companion started)", 46}, {"log on", 22}, {"log off", 22}, {"cost", 8}, {"met", 4}});
  std::printf("| %-46s | %-22s | %-22s | %5.1f ms | %4s |\n", "spawn to reply, less the pause",
              Cell(logCost.measured, "ms").c_str(), Cell(logCost.limit, "ms").c_str(), cost,
              cost < 2.0 || cost < 0.05 * logCost.limit.median ? "yes" : "no");
  const Stats inProcessOn = LogCostInProcess(true), inProcessOff = LogCostInProcess(false);
  const double inProcess = inProcessOn.median - inProcessOff.median;
  char on[64], off[64];
  std::snprintf(on, sizeof on, "%.3f ms (%.3f-%.3f)", inProcessOn.median, inProcessOn.low, inProcessOn.high);
  std::snprintf(off, sizeof off, "%.3f ms (%.3f-%.3f)", inProcessOff.median, inProcessOff.low, inProcessOff.high);
  std::printf("| %-46s | %-22s | %-22s | %5.2f ms | %4s |\n", "in process: one request's four events", on, off, inProcess,
              inProcess < 2.0 ? "yes" : "no");
  std::printf("\nGoal: under 2 ms, or under 5 %% of the host's run less its pause; %d runs each, alternating. In\n"
              "process: 201 requests each timed, each opening the log and writing the host's events of one\n"
              "request (its step times included), beside the same with the log switched off.\n", kLogRuns);
}

void CookiesTable(Figures&) {
  PrintTableHead({{"cookie store: cookies", 21}, {"store (min-max)", 26}, {"write + rename (min-max)", 26},
                  {"speed ratio", 11}, {"plain write (min-max)", 26}, {"speed ratio", 11}, {"normalise alone", 15},
                  {"per cookie added", 16}, {"goal", 26}, {"met", 4}});
  std::optional<CookieFigures> before;
  size_t beforeEntries = 0;
  for (auto [entries, iterations] :
       {std::pair{size_t{1}, 301}, std::pair{size_t{100}, 201}, std::pair{size_t{1000}, 101}, std::pair{size_t{10000}, 51}}) {
    const CookieFigures c = CookieRun(entries, iterations);
    const double ratio = c.replace.median / c.store.median;
    std::printf("| %-21s | %-26s | %-26s | %11.2f | %-26s | %11.2f | %12.1f us | %-16s | %-26s | %4s |\n",
                Count(entries).c_str(), Cell(c.store, "us").c_str(), Cell(c.replace, "us").c_str(), ratio,
                Cell(c.write, "us").c_str(), c.write.median / c.store.median, c.normalise.median,
                Marginal(c.store, before ? before->store : c.store, before ? static_cast<double>(entries - beforeEntries) : 0, "us").c_str(),
                ">= 0.8 x write + rename", ratio >= 0.8 ? "yes" : "no");
    before = c;
    beforeEntries = entries;
  }
  std::printf("\nIn process, each store timed on its own (median of its runs): the list normalised, converted and\n"
              "written under a temporary name, then put in place. The limit, \"write + rename\", writes the same\n"
              "bytes to a new file and renames it over the old one (what keeps a reader from ever seeing half a\n"
              "file, as the store must); \"plain write\" writes them with one CreateFile and one WriteFile; speed\n"
              "ratio = limit's time / store's time. \"Normalise alone\": the\n"
              "list's normalisation by itself. \"Per cookie added\": the store's growth over the row before.\n");
}

struct Table {
  const char* name;  // empty: runs whatever table was asked for
  void (*run)(Figures&);
};
// In the order of the tables. The cookie store is measured in process, first:
// the programs' runs leave the disk busy with what they wrote for a while.
constexpr Table kTables[] = {
    {"cookies", CookiesTable}, {"host", HostTable}, {"queueadd", QueueAddTable}, {"batch", BatchTable},
    {"", MemoryTable},         {"log", LogTable},
};

}  // namespace

int main(int argc, char** argv) {
  // With an argument only that table runs ("host", "queueadd", "batch", "log" or "cookies"): a quick look at
  // one figure while working on it. The memory table then holds the rows of what ran.
  const std::string only = argc > 1 ? argv[1] : "";
  // Wine's desktop process ends once no program uses the desktop for a
  // moment, and each GUI program started after that pays for starting it
  // again (tens of milliseconds): this program holds a window for the whole
  // run, as a user's session holds its desktop, so every start is measured
  // alike.
  UniqueWindow desktopUser(::CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr));
  for (int i = 0; i < 3; ++i) RunEmpty(L"", RunOptions{});  // warm-up: the first starts load what later ones share
  Figures f;
  for (size_t count : kUrlCounts) {
    std::string& urls = f.urls[count];
    for (size_t i = 0; i < count; ++i) {
      if (i) urls.append("|");
      urls.append("https://batch.example.com/files/item").append(std::to_string(i)).append(".zip");
    }
  }
  for (const Table& table : kTables)
    if (only.empty() || !*table.name || only == table.name) table.run(f);
  return 0;
}
