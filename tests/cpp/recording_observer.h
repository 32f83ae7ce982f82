// An ExtractObserver that writes down what it hears, for comparing what two
// roads report for one record, in the C++ tests and in the fuzz target.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tamsel/ExtractObserver.h"

namespace tamsel_test {

class RecordingObserver : public tamsel::ExtractObserver {
 public:
  void BeginRecord() override {
    events_.clear();
    ++begun_;
  }
  bool OnField(size_t slot) override {
    events_.push_back("field " + std::to_string(slot));
    return std::find(declined_.begin(), declined_.end(), slot) ==
           declined_.end();
  }
  void OnFeature(size_t slot, std::string_view text, int64_t value_hash,
                 int32_t bucket, int64_t id) override {
    events_.push_back("feature " + std::to_string(slot) + " '" +
                      std::string(text) + "' " + std::to_string(value_hash) +
                      " " + std::to_string(bucket) + " " + std::to_string(id));
  }

  // The events since the last BeginRecord, in a fixed order: the roads
  // report the slots in different orders.
  std::vector<std::string> Events() const {
    std::vector<std::string> sorted = events_;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }
  // How many times a record was begun.
  int Begun() const { return begun_; }
  // Declines to hear the features of the slot at `slot`.
  void Decline(size_t slot) { declined_.push_back(slot); }

 private:
  std::vector<std::string> events_;
  std::vector<size_t> declined_;
  int begun_ = 0;
};

}  // namespace tamsel_test
