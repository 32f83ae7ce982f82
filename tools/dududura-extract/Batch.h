// A run of consecutive input lines of one input file, the unit that the
// reader hands to the workers and the workers hand to the in-order writer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dududura_extract {

// A record that could not be converted: its place in the batch and the text
// of the exception it raised.
struct RecordFailure {
  size_t line = 0;
  std::string message;
};

// A log line that the library wrote while a worker converted a record: held
// back so that it comes out in input order, tagged with the record's place.
struct HeldLog {
  size_t line = 0;  // the record's place in the batch
  int level = 0;    // spdlog's level
  std::chrono::system_clock::time_point time;
  std::string text;
};

struct Batch {
  // Filled by the reader.
  uint64_t sequence = 0;     // position of the batch in the whole run
  size_t input = 0;          // index of the input file the lines come from
  uint64_t first_line = 1;   // line number of line 0 within that input
  std::string text;          // the lines one after another, without '\n'
  std::vector<size_t> ends;  // end offset in `text` of each line

  // Filled by a worker.
  std::string output;  // the converted lines, each ending with '\n'
  uint64_t written = 0;
  uint64_t blank = 0;
  std::vector<RecordFailure> failures;  // in line order
  std::vector<HeldLog> logs;            // in line order

  size_t LineCount() const { return ends.size(); }
  std::string_view Line(size_t i) const {
    const size_t begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(text).substr(begin, ends[i] - begin);
  }
};

}  // namespace dududura_extract
