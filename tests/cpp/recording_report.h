// A RecordReport that lists what it holds, for comparing what two roads
// report for one record, in the C++ tests and in the fuzz target.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tamsel/RecordReport.h"

namespace tamsel_test {

// Whether each slot is wanted; first, so that it is built before the report
// that reads it.
struct WantedSlots {
  WantedSlots() {
    for (std::atomic<bool>& wanted : flags) wanted = true;
  }
  std::array<std::atomic<bool>, 128> flags;
};

class RecordingReport : private WantedSlots, public tamsel::RecordReport {
 public:
  // Holds a stale feature until a road begins the report.
  explicit RecordingReport(bool keep_fields = true)
      : tamsel::RecordReport(flags.data(), true, keep_fields) {
    Add(kStaleSlot, "stale", 0, 0, 0);
  }

  // What the report holds, in a fixed order: the roads report the slots in
  // different orders.
  std::vector<std::string> Events() const {
    std::vector<std::string> events;
    ForEachField([&](size_t slot) {
      events.push_back("field " + std::to_string(slot));
    });
    for (const Feature& feature : Features()) {
      events.push_back("feature " + std::to_string(feature.slot) + " '" +
                       std::string(Text(feature)) + "' " +
                       std::to_string(feature.value_hash) + " " +
                       std::to_string(feature.bucket) + " " +
                       std::to_string(feature.id));
    }
    std::sort(events.begin(), events.end());
    return events;
  }
  // Whether a road began the report.
  bool Begun() const {
    return Features().empty() || Features().front().slot != kStaleSlot;
  }
  // Declines the features of the slot at `slot`.
  void Decline(size_t slot) { flags.at(slot) = false; }

 private:
  static constexpr uint32_t kStaleSlot = 127;  // no schema of the tests has it
};

}  // namespace tamsel_test
