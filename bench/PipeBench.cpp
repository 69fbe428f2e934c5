// The pipe client beside its limits (bench/PipeLimits): messages of 64 B,
// 64 KiB and 16 MiB written through TPipeClient until the reader has read the
// last packet, and the same packets written (a) by a plain blocking WriteFile
// loop, (b) the same with a flush after each packet, (c) by the design's
// floor: a worker that writes and flushes each packet and reports it
// synchronously to its owner's window. The writers alternate run by run;
// medians with their range. Prints a table; asserts nothing.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/PipeLimits.h"
#include "bench/Summary.h"
#include "pipes/Pipes.h"

using qav::pipes::TPipeClient;
using Clock = std::chrono::steady_clock;
using bench::PrintTableHead;
using bench::Stats;
using bench::Summarise;

namespace {

constexpr int kRuns = 9;

struct ClientTimes {
  double total;  // seconds until the reader has read the last packet
  double queue;  // seconds spent in Write: copying and queueing the messages
};

ClientTimes ClientRun(const std::wstring& pipe, size_t size, size_t count) {
  TPipeClient c;
  c.SetPipeName(pipe);
  c.Connect(3000, true);
  const std::string data(size, 'x');
  const auto t0 = Clock::now();
  for (size_t i = 0; i < count; ++i) c.Write(data.data(), static_cast<int32_t>(size));
  const auto queued = Clock::now();
  c.WaitForSent(60000);  // every packet read by the reader
  const auto t1 = Clock::now();
  return {std::chrono::duration<double>(t1 - t0).count(), std::chrono::duration<double>(queued - t0).count()};
}

// The goal holds for the client's rows only: at least 0.9 of the speed of
// (c), the limit that works as the pipe worker must.
constexpr double kGoal = 0.9;

std::string Range(double low, double high, const char* format) {
  char text[64];
  std::snprintf(text, sizeof text, format, low, high);
  return text;
}

// One row: messages a second (median and spread over the runs) and the
// median of the run-by-run ratios to (c) and (a), with their spread.
void Row(const std::string& label, const std::vector<double>& rates, const std::vector<double>& floorRates,
         const std::vector<double>& plainRates, size_t size, bool goal = false) {
  std::vector<double> toFloor, toPlain;
  for (size_t i = 0; i < rates.size(); ++i) {
    toFloor.push_back(rates[i] / floorRates[i]);
    toPlain.push_back(rates[i] / plainRates[i]);
  }
  const Stats r = Summarise(rates), f = Summarise(toFloor), a = Summarise(toPlain);
  std::printf("| %-34s | %8.1f | %10.0f | %15s | %6.2f | %11s | %6.2f | %-13s | %4s |\n", label.c_str(),
              r.median * size / (1 << 20), r.median, Range(r.low, r.high, "%.0f-%.0f").c_str(), f.median,
              Range(f.low, f.high, "%.2f-%.2f").c_str(), a.median, goal ? ">= 0.90 x (c)" : "-",
              goal ? (f.median >= kGoal ? "yes" : "no") : "-");
}

}  // namespace

int main() {
  const std::wstring pipe = L"qavbench-" + std::to_wstring(::GetCurrentProcessId());
  bench::PacketReader reader(pipe);
  struct Case { const char* name; size_t size, count; };
  const Case cases[] = {{"64 B", 64, 3000}, {"64 KiB", 64 << 10, 600}, {"16 MiB", 16 << 20, 6}};
  PrintTableHead({{"pipe unit, same pipe and reader", 34}, {"MB/s", 8}, {"messages/s", 10}, {"messages/s range", 15},
                  {"to (c)", 6}, {"to (c) range", 11}, {"to (a)", 6}, {"goal", 13}, {"met", 4}});
  std::vector<std::string> steps;
  for (const Case& c : cases) {
    // Run by run, the four writers one after the other, their order turned
    // each run, so that a slow moment of the machine falls on all of them.
    std::vector<double> plain, flushed, floor, client, queueMs, sendMs;
    for (int run = 0; run < kRuns; ++run) {
      auto limit = [&](bench::Limit l) { return c.count / bench::RunLimit(l, pipe, c.size, c.count); };
      auto ours = [&] {
        const ClientTimes t = ClientRun(pipe, c.size, c.count);
        queueMs.push_back(t.queue * 1000);
        sendMs.push_back((t.total - t.queue) * 1000);
        return c.count / t.total;
      };
      if (run % 2 == 0) {
        plain.push_back(limit(bench::Limit::PlainWrite));
        flushed.push_back(limit(bench::Limit::WriteAndFlush));
        floor.push_back(limit(bench::Limit::WorkerReportsToOwner));
        client.push_back(ours());
      } else {
        client.push_back(ours());
        floor.push_back(limit(bench::Limit::WorkerReportsToOwner));
        flushed.push_back(limit(bench::Limit::WriteAndFlush));
        plain.push_back(limit(bench::Limit::PlainWrite));
      }
    }
    Row(std::string(c.name) + ": (a) plain WriteFile", plain, floor, plain, c.size);
    Row(std::string(c.name) + ": (b) WriteFile + flush", flushed, floor, plain, c.size);
    Row(std::string(c.name) + ": (c) worker reports each", floor, floor, plain, c.size);
    Row(std::string(c.name) + ": TPipeClient", client, floor, plain, c.size, true);
    const Stats q = Summarise(queueMs), w = Summarise(sendMs), f = Summarise([&] {
      std::vector<double> ms;
      for (double rate : floor) ms.push_back(c.count / rate * 1000);
      return ms;
    }());
    char line[256];
    std::snprintf(line, sizeof line,
                  "- %s, %zu messages: TPipeClient's Write calls (copy and queue) %.1f ms (%.1f-%.1f), then the worker "
                  "until the last is read %.1f ms (%.1f-%.1f); (c) in all %.1f ms (%.1f-%.1f)",
                  c.name, c.count, q.median, q.low, q.high, w.median, w.low, w.high, f.median, f.low, f.high);
    steps.emplace_back(line);
  }
  std::printf("\n%d runs of each writer, alternating run by run; ratios are the median of the run-by-run ratios, with\n"
              "their range. A message of more than 65534 bytes travels as 16-byte start and end packets around chunks\n"
              "of 65534 bytes, in the limits as in the client. Goal: TPipeClient at 0.9 of the speed of (c), the limit\n"
              "whose writer reports each packet to its owner's window, as the pipe worker must.\n\nStep times (medians):\n",
              kRuns);
  for (const std::string& line : steps) std::printf("%s\n", line.c_str());
  return 0;
}
