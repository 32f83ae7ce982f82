// The ceiling that the extractor's fast road is measured against: parses
// every line of a JSON-lines file with simdjson's DOM parser, as the fast road
// does (the line copied into a reused padded buffer, one parser reused from
// line to line), and touches every field: each key, each number, each string's
// bytes and each array element.
//
//   simdjson_floor FILE [REPEAT]
//
// The file is read into memory first; each of REPEAT passes (default 3) parses
// every non-empty line, and the fastest pass is reported as
//   records=N seconds=S cpu_seconds=C records_per_second=R checksum=X
// (S wall and C CPU seconds of that pass).
#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// Adds something of every value to `sum`, so that nothing is skipped.
void Touch(element value, size_t* sum) {
  switch (value.type()) {
    case element_type::OBJECT: {
      const simdjson::dom::object object = value.get_object().value_unsafe();
      for (const simdjson::dom::key_value_pair field : object) {
        *sum += field.key.size();
        Touch(field.value, sum);
      }
      return;
    }
    case element_type::ARRAY: {
      const simdjson::dom::array array = value.get_array().value_unsafe();
      for (const element item : array) Touch(item, sum);
      return;
    }
    case element_type::STRING: {
      const std::string_view text = value.get_string().value_unsafe();
      *sum += text.size() +
              (text.empty() ? 0 : static_cast<unsigned char>(text[0]));
      return;
    }
    case element_type::INT64:
      *sum += static_cast<size_t>(value.get_int64().value_unsafe());
      return;
    case element_type::UINT64:
      *sum += static_cast<size_t>(value.get_uint64().value_unsafe());
      return;
    case element_type::DOUBLE:
      *sum += static_cast<size_t>(value.get_double().value_unsafe() * 8);
      return;
    case element_type::BOOL:
      *sum += value.get_bool().value_unsafe() ? 1 : 0;
      return;
    case element_type::NULL_VALUE:
      return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: simdjson_floor FILE [REPEAT]\n";
    return 2;
  }
  const int repeat = argc == 3 ? std::atoi(argv[2]) : 3;
  if (repeat < 1) {
    std::cerr << "simdjson_floor: REPEAT must be 1 or more\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::cerr << "simdjson_floor: cannot open " << argv[1] << "\n";
    return 1;
  }
  std::vector<std::string> lines;
  size_t longest = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    longest = std::max(longest, line.size());
    lines.push_back(std::move(line));
  }

  simdjson::dom::parser parser;
  std::unique_ptr<char[]> padded(
      new char[longest + simdjson::SIMDJSON_PADDING]);
  double best = 0;
  double best_cpu = 0;
  size_t checksum = 0;
  for (int pass = 0; pass < repeat; ++pass) {
    const std::clock_t cpu_start = std::clock();
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& line : lines) {
      std::memcpy(padded.get(), line.data(), line.size());
      std::memset(padded.get() + line.size(), 0, simdjson::SIMDJSON_PADDING);
      const auto parsed = parser.parse(padded.get(), line.size(), false);
      if (parsed.error() != simdjson::SUCCESS) {
        std::cerr << "simdjson_floor: "
                  << simdjson::error_message(parsed.error()) << "\n";
        return 1;
      }
      Touch(parsed.value_unsafe(), &checksum);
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
