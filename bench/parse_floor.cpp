// The floor of the extractor's own work: parses every line of a JSON-lines file
// with nlohmann::json::parse as LibsvmExtractor::Extract does (no callback,
// exceptions on, comments not allowed), and nothing else.
//
//   parse_floor FILE [REPEAT]
//
// The file is read into memory first; each of REPEAT passes (default 3) parses
// every non-empty line, and the fastest pass is reported as
//   records=N seconds=S cpu_seconds=C records_per_second=R checksum=X
// (S wall and C CPU seconds of that pass).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: parse_floor FILE [REPEAT]\n";
    return 2;
  }
  const int repeat = argc == 3 ? std::atoi(argv[2]) : 3;
  if (repeat < 1) {
    std::cerr << "parse_floor: REPEAT must be 1 or more\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::cerr << "parse_floor: cannot open " << argv[1] << "\n";
    return 1;
  }
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(std::move(line));
  }

  double best = 0;
  double best_cpu = 0;
  size_t checksum = 0;
  for (int pass = 0; pass < repeat; ++pass) {
    const std::clock_t cpu_start = std::clock();
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& line : lines) {
      const nlohmann::json record =
          nlohmann::json::parse(line, nullptr, true, false);
      // Keeps the parse from being optimised away.
      checksum += record.size();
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
