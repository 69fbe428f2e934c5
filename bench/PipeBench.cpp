// The pipe client beside its limits (bench/PipeLimits): messages of 64 B,
// 64 KiB and 16 MiB written through TPipeClient until the reader has read the
// last packet, and the same packets written (a) by a plain blocking WriteFile
// loop, (b) the same with a flush after each packet, (c) by the design's
// floor: a worker that writes and flushes each packet and reports it
// synchronously to its owner's window. Median of several runs, with the
// spread. Prints a table; asserts nothing.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/PipeLimits.h"
#include "pipes/Pipes.h"

using qav::pipes::TPipeClient;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRuns = 5;

double ClientRun(const std::wstring& pipe, size_t size, size_t count) {
  TPipeClient c;
  c.SetPipeName(pipe);
  c.Connect(3000, true);
  const std::string data(size, 'x');
  const auto t0 = Clock::now();
  for (size_t i = 0; i < count; ++i) c.Write(data.data(), static_cast<int32_t>(size));
  c.WaitForSent(60000);  // every packet read by the reader
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Spread {
  double median, low, high;  // messages per second
};

template <typename Run>
Spread Measure(Run run, size_t count) {
  std::vector<double> rates;
  for (int i = 0; i < kRuns; ++i) rates.push_back(count / run());
  std::sort(rates.begin(), rates.end());
  return {rates[rates.size() / 2], rates.front(), rates.back()};
}

// The goal holds for the client's rows only: at least 0.9 of the speed of
// (c), the limit that works as the pipe worker must.
constexpr double kGoal = 0.9;

void Row(const std::string& label, const Spread& s, size_t size, const Spread& floor, const Spread& plain,
         bool goal = false) {
  const double toFloor = s.median / floor.median;
  std::printf("| %-34s | %10.1f | %10.0f | %17s | %8.2f | %8.2f | %-12s | %4s |\n", label.c_str(),
              s.median * size / (1 << 20), s.median,
              (std::to_string(static_cast<long>(s.low)) + "-" + std::to_string(static_cast<long>(s.high))).c_str(),
              toFloor, s.median / plain.median, goal ? ">= 0.90 x (c)" : "-", goal ? (toFloor >= kGoal ? "yes" : "no") : "-");
}

}  // namespace

int main() {
  const std::wstring pipe = L"qavbench-" + std::to_wstring(::GetCurrentProcessId());
  bench::PacketReader reader(pipe);
  struct Case { const char* name; size_t size, count; };
  const Case cases[] = {{"64 B", 64, 3000}, {"64 KiB", 64 << 10, 600}, {"16 MiB", 16 << 20, 6}};
  std::printf("| %-34s | %10s | %10s | %17s | %8s | %8s | %-12s | %4s |\n", "pipe unit, same pipe and reader", "MB/s",
              "messages/s", "messages/s min-max", "to (c)", "to (a)", "goal", "met");
  std::printf("|%s|%s|%s|%s|%s|%s|%s|%s|\n", std::string(36, '-').c_str(), std::string(12, '-').c_str(),
              std::string(12, '-').c_str(), std::string(19, '-').c_str(), std::string(10, '-').c_str(),
              std::string(10, '-').c_str(), std::string(14, '-').c_str(), std::string(6, '-').c_str());
  for (const Case& c : cases) {
    auto limit = [&](bench::Limit l) { return Measure([&] { return bench::RunLimit(l, pipe, c.size, c.count); }, c.count); };
    const Spread plain = limit(bench::Limit::PlainWrite);
    const Spread flushed = limit(bench::Limit::WriteAndFlush);
    const Spread floor = limit(bench::Limit::WorkerReportsToOwner);
    const Spread client = Measure([&] { return ClientRun(pipe, c.size, c.count); }, c.count);
    Row(std::string(c.name) + ": (a) plain WriteFile", plain, c.size, floor, plain);
    Row(std::string(c.name) + ": (b) WriteFile + flush", flushed, c.size, floor, plain);
    Row(std::string(c.name) + ": (c) worker reports each", floor, c.size, floor, plain);
    Row(std::string(c.name) + ": TPipeClient", client, c.size, floor, plain, true);
  }
  std::printf("\nMedian of %d runs each; a message of more than 65534 bytes travels as 16-byte start and end packets\n"
              "around chunks of 65534 bytes, in the limits as in the client. Goal: TPipeClient at 0.9 of the speed of\n"
              "(c), the limit whose writer reports each packet to its owner's window, as the pipe worker must.\n",
              kRuns);
  return 0;
}
