#pragma once
// What the benchmarks share: a figure's median and range over its runs, and
// the head of a Markdown table.
#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

namespace bench {

struct Stats {
  double median = 0, low = 0, high = 0;
};

inline Stats Summarise(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

// A Markdown table's head: each column's title and width.
struct Column {
  const char* title;
  int width;
};

inline void PrintTableHead(std::initializer_list<Column> columns) {
  std::string head = "\n|", rule = "|";
  for (const Column& c : columns) {
    char cell[128];
    std::snprintf(cell, sizeof cell, " %-*s |", c.width, c.title);
    head += cell;
    rule += std::string(static_cast<size_t>(c.width) + 2, '-') + "|";
  }
  std::printf("%s\n%s\n", head.c_str(), rule.c_str());
}

}  // namespace bench
