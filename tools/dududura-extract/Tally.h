// What the hashing did to the values of a run, counted in the same pass as the
// conversion: per slot, the records holding its field, the distinct values and
// the buckets they fall into (for --stats), and every distinct discrete value
// with its id and count (for --vocab).
//
// Each worker thread keeps its own Tally; a record's features are held until
// the record has converted, so that failed and rejected records count for
// nothing. The tallies are merged at the end, which makes the result
// independent of the number of workers.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <array>
#include <cstddef>
#include <cstdint>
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
struct VocabEntry {
  int64_t id = 0;
  int32_t bucket = 0;
  uint64_t count = 0;
};

class Tally : public tamsel::ExtractObserver {
 public:
  struct Slot {
    const tamsel::FeaSlot* slot = nullptr;
    bool discrete = false;
    uint64_t records = 0;  // records holding the field
    // Stats: the string hashes of the distinct values of a discrete slot,
    // or the buckets used by a slot of another type.
    absl::flat_hash_set<uint64_t> seen;
    // Vocabulary: the distinct values of a discrete slot by their text.
    absl::flat_hash_map<std::string, VocabEntry> vocab;
    // The last key put into `seen` at each of a few places (the key's low
    // bits), so that a value seen again mostly skips the set.
    std::array<uint64_t, 256> recent;
  };

  // Counts for the slots of `schema` in schema order, which must outlive it.
  Tally(const tamsel::FeaHash& schema, TallyWants wants);

  // What the extractor reports, held for the current record.
  void BeginRecord() override;
  void OnField(size_t slot) override;
  void OnFeature(size_t slot, std::string_view text, int64_t value_hash,
                 int32_t bucket, int64_t id) override;
  // The current record has converted: counts what it reported.
  void CommitRecord();

  // Adds the counts of `other`, a tally of the same schema.
  void Merge(Tally&& other);

  uint64_t Records() const { return records_; }
  const std::vector<Slot>& Slots() const { return slots_; }

 private:
  struct Heard {
    uint32_t slot;
    int32_t bucket;
    int64_t value_hash;
    int64_t id;
    size_t text_begin;  // in `texts_`
    size_t text_size;
  };

  static void Note(Slot& slot, uint64_t key);

  const TallyWants wants_;
  uint64_t records_ = 0;
  std::vector<Slot> slots_;
  // The current record.
  std::vector<uint32_t> fields_;
  std::vector<Heard> heard_;
  std::string texts_;  // the discrete texts heard, for the vocabulary
};

}  // namespace dududura_extract
