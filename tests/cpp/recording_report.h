// A FeatureSink that lists what it holds, for comparing what two roads
// report for one record, in the C++ tests and in the fuzz target.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tamsel/FeatureSink.h"

namespace tamsel_test {

class RecordingReport : public tamsel::FeatureSink {
 public:
  // Holds a stale feature until a road begins the record. `list_fields`:
  // whether Events() lists the record's fields.
  explicit RecordingReport(bool list_fields = true) {
    wanted.assign(kStaleSlot + 1, 1);
    if (list_fields) {
      has_field.assign(kStaleSlot + 1, 0);
      has_field[kStaleSlot] = 1;
    }
    Add(kStaleSlot, "stale", 0, 0, 0);
  }

  // What the sink holds, in a fixed order: the roads meet the slots in
  // different orders.
  std::vector<std::string> Events() const {
    std::vector<std::string> events;
    for (size_t slot = 0; slot < has_field.size(); ++slot) {
      if (has_field[slot] != 0) {
        events.push_back("field " + std::to_string(slot));
      }
    }
    for (const Feature& feature : features) {
      events.push_back("feature " + std::to_string(feature.slot) + " '" +
                       texts.substr(feature.text_begin, feature.text_size) +
                       "' " + std::to_string(feature.value_hash) + " " +
                       std::to_string(feature.bucket) + " " +
                       std::to_string(feature.id));
    }
    std::sort(events.begin(), events.end());
    return events;
  }
  // Whether a road began the record.
  bool Begun() const {
    return features.empty() || features.front().slot != kStaleSlot;
  }
  // Wants none of the features of the slot at `slot`.
  void Decline(size_t slot) { wanted.at(slot) = 0; }

 private:
  static constexpr uint32_t kStaleSlot = 127;  // no schema of the tests has it
};

}  // namespace tamsel_test
