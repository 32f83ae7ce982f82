// What the hashing did to the values of a run, counted in the same pass as the
// conversion: per slot, the records holding its field, the distinct values and
// the buckets they fall into (for --stats), and every distinct discrete value
// with its id and count (for --vocab).
//
// Each worker thread keeps its own Tally. A record's features are counted as
// the extractor reports them, and taken back when the record fails or a road
// that declined it starts over, so that failed and rejected records count
// for nothing. The tallies are merged at the end, which makes the result
// independent of the number of workers.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "tamsel/ExtractObserver.h"
#include "tamsel/FeaHash.h"

namespace dududura_extract {

// What to count.
struct TallyWants {
  bool stats = false;
  bool vocab = false;
  bool Any() const { return stats || vocab; }
};

// One distinct discrete value of a slot in the vocabulary.
struct VocabValue {
  std::string text;
  uint64_t hash = 0;  // the string hash of `text`
  int64_t id = 0;
  int32_t bucket = 0;
  uint64_t count = 0;
};

// The distinct values of one slot, in the order they were first seen (so
// that the frequent ones sit together), found by their string hash; values
// whose hash another value already has are found by their text.
class Vocabulary {
 public:
  // Adds `count` occurrences of `text`, whose string hash is `hash`; returns
  // the value's position in Values(). A value can end with count 0 when the
  // records that had it failed.
  uint32_t Add(std::string_view text, uint64_t hash, int64_t id, int32_t bucket,
               uint64_t count);
  // Takes back one occurrence of the value at `position`.
  void Uncount(uint32_t position) { --values_[position].count; }
  const std::deque<VocabValue>& Values() const { return values_; }
  size_t size() const { return values_.size(); }

 private:
  static constexpr uint32_t kNoValue = UINT32_MAX;
  // The value last added at each of a few places (the hash's low bits): a
  // frequent value is mostly found here, without a look into the maps.
  struct Recent {
    uint64_t hash = 0;
    uint32_t position = kNoValue;
  };

  uint32_t Find(std::string_view text, uint64_t hash, int64_t id,
                int32_t bucket);

  std::array<Recent, 512> recent_{};
  absl::flat_hash_map<uint64_t, uint32_t> by_hash_;
  absl::flat_hash_map<std::string, uint32_t> shared_hash_;  // rare
  // A deque grows without copying what it holds (a vector's growth would
  // need the old and the new array at once).
  std::deque<VocabValue> values_;
};

class Tally final : public tamsel::ExtractObserver {
 public:
  struct Slot {
    const tamsel::FeaSlot* slot = nullptr;
    bool discrete = false;
    uint64_t records = 0;  // records holding the field
    // Stats: the string hashes of the distinct values of a discrete slot,
    // or the buckets used by a slot of another type.
    absl::flat_hash_set<uint64_t> seen;
    // Vocabulary: the distinct values of a discrete slot.
    Vocabulary vocab;
    // The last key put into `seen` at each of a few places (the key's low
    // bits), so that a value seen again is mostly known at once.
    std::array<uint64_t, 512> recent;

    bool Known(uint64_t key) const {
      return recent[key & (recent.size() - 1)] == key;
    }
    // Puts `key` into `seen`; true when it was not there.
    bool See(uint64_t key);
    // Takes `key` out of `seen` again.
    void Forget(uint64_t key);
  };

  // Counts for the slots of `schema` in schema order, which must outlive it.
  Tally(const tamsel::FeaHash& schema, TallyWants wants);

  // What the extractor reports, counted at once for the current record.
  void BeginRecord() override;
  void OnField(size_t slot) override;
  void OnFeature(size_t slot, std::string_view text, int64_t value_hash,
                 int32_t bucket, int64_t id) override;
  // The current record has converted: its counts stay.
  void CommitRecord();
  // The current record has failed: takes back what it counted.
  void DropRecord();

  // Adds the counts of `other`, a tally of the same schema.
  void Merge(Tally&& other);

  uint64_t Records() const { return records_; }
  const std::vector<Slot>& Slots() const { return slots_; }

 private:
  // What the current record counted, to take it back.
  struct Counted {
    uint32_t slot;
    bool vocab;    // a value's occurrence, else a key new to `seen`
    uint64_t key;  // the value's position in the vocabulary, or the key
  };

  const TallyWants wants_;
  uint64_t records_ = 0;
  std::vector<Slot> slots_;
  // The current record.
  std::vector<uint32_t> fields_;
  std::vector<Counted> counted_;
};

}  // namespace dududura_extract
