// The driver shared by the parse floors: reads the command line
// (`NAME FILE [REPEAT]`) and every non-empty line of FILE into memory, times
// REPEAT passes (default 3) of `parse_line` over all lines, and prints the
// fastest pass as
//   records=N seconds=S cpu_seconds=C records_per_second=R checksum=X
// (S wall and C CPU seconds of that pass).
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

// `make_parse(lines)` returns the per-line work: a callable taking a line and
// a checksum to add to (so that nothing is optimised away), returning false
// after reporting an error on stderr.
template <typename MakeParse>
int RunFloor(const char* name, int argc, char** argv, MakeParse make_parse) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: " << name << " FILE [REPEAT]\n";
    return 2;
  }
  const int repeat = argc == 3 ? std::atoi(argv[2]) : 3;
  if (repeat < 1) {
    std::cerr << name << ": REPEAT must be 1 or more\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::cerr << name << ": cannot open " << argv[1] << "\n";
    return 1;
  }
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(std::move(line));
  }

  auto parse_line = make_parse(lines);
  double best = 0;
  double best_cpu = 0;
  size_t checksum = 0;
  for (int pass = 0; pass < repeat; ++pass) {
    const std::clock_t cpu_start = std::clock();
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& line : lines) {
      if (!parse_line(line, &checksum)) return 1;
    }
    const std::chrono::duration<double> took =
        std::chrono::steady_clock::now() - start;
    const double cpu =
        static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
    if (pass == 0 || took.count() < best) {
      best = took.count();
      best_cpu = cpu;
    }
  }
  std::printf(
      "records=%zu seconds=%.6f cpu_seconds=%.6f records_per_second=%.1f "
      "checksum=%zu\n",
      lines.size(), best, best_cpu, best > 0 ? lines.size() / best : 0.0,
      checksum);
  return 0;
}
