// The dense numbering of a feature-hash schema written out bucket by bucket:
// the reference that FeaHash's per-slot ranges are compared with, in the C++
// tests and in the fuzz target.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "tamsel/BiDict.h"
#include "tamsel/FeaHash.h"
#include "tamsel/FeaSlot.h"
#include "tamsel/utils.h"

namespace tamsel_test {

// One {feature hash, index} row per bucket of every slot id in a dictionary
// over the columns "fea_hash" and "fea_index", keyed by the hash as hashing
// forms it (through its decimal text), and looked up from "fea_hash" to
// "fea_index". Only for schemas of few buckets.
class PerBucketIndex {
 public:
  // Numbers every bucket of `hash`'s slots by ascending slot id (the slot
  // registered last deciding a shared id's bucket count), then bucket,
  // continuing from the last build. Returns "nothing", or
  // "out_of_range: TEXT" when a hash leaves signed 64 bits.
  std::string Build(const tamsel::FeaHash& hash) {
    std::map<int64_t, int32_t> slot_sorter;
    for (const tamsel::FeaSlot* slot : *hash.GetSlots()) {
      slot_sorter[slot->GetSlotID()] = slot->GetBucketSize();
    }
    const int32_t width = hash.GetFeaBucketCodeLength();
    try {
      for (const auto& entry : slot_sorter) {
        for (int32_t bucket = 0; bucket < entry.second; ++bucket) {
          const int64_t key =
              tamsel::TextToLong(std::to_string(entry.first) +
                                 tamsel::num2str_code(bucket, width));
          dict_.Register({std::to_string(key), std::to_string(next_index_)});
          keys_.push_back(key);
          ++next_index_;
        }
      }
    } catch (const std::out_of_range& error) {
      return std::string("out_of_range: ") + error.what();
    }
    return "nothing";
  }

  // The first index of `fea_hash`, or null after the dictionary has logged
  // its missing-key line.
  const std::string* Find(int64_t fea_hash) const {
    return dict_.MapFirst("fea_hash", "fea_index", std::to_string(fea_hash));
  }

  // What a lookup of a hash without an index throws.
  static std::string MissText(int64_t fea_hash) {
    return "Feature hash " + std::to_string(fea_hash) +
           " has no dense index: no bucket of the schema has this hash.";
  }

  const std::vector<int64_t>& Keys() const { return keys_; }
  int64_t Buckets() const { return next_index_ - 1; }

 private:
  tamsel::BiDict dict_{{"fea_hash", "fea_index"}};
  std::vector<int64_t> keys_;
  int64_t next_index_ = 1;
};

}  // namespace tamsel_test
