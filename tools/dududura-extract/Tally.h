// What the hashing did to the values of a run, counted in the same pass as the
// conversion: per slot, the records holding its field, the distinct values and
// the buckets they fall into (for --stats), and every distinct discrete value
// with its id and count (for --vocab).
//
// Each worker thread keeps its own Tally. A record's features are held until
// the record has converted, so that failed and rejected records count for
// nothing; the table places they will go to are fetched into the cache as
// they arrive, so that the misses of one record overlap. The tallies are
// merged at the end, which makes the result independent of the number of
// workers.
//
// The extractor is spared what cannot change the counts: the features of a
// slot whose buckets were all seen, and those of a discrete value found
// among the values the stats met last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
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

// Places, at most, in a set's direct-mapped array of the keys inserted last:
// with eight bytes a place, those of a few dozen slots stay in the cache, and
// the frequent values of a column, which make most of it, are found there.
constexpr size_t kRecentPlaces = 1024;

// A set of 64-bit keys (string hashes, or bucket numbers) in one open-
// addressing table, at most half full: 16 to 32 bytes per key.
class KeySet {
 public:
  KeySet();
  // Whether `key` is one of the keys inserted last: a quick look that may
  // miss a key the set holds, never the reverse.
  bool HoldsRecent(uint64_t key) const {
    return key != 0 && recent_[key & recent_mask_] == key;
  }
  // Fetches the place of `key` into the cache.
  void Prefetch(uint64_t key) const {
    __builtin_prefetch(&places_[PlaceOf(key)]);
  }
  void Insert(uint64_t key);
  size_t size() const { return size_; }
  // Calls `visit` with every key.
  template <typename Visit>
  void ForEach(Visit visit) const {
    if (has_zero_) visit(uint64_t{0});
    for (const uint64_t key : places_) {
      if (key != 0) visit(key);
    }
  }

 private:
  size_t PlaceOf(uint64_t key) const {
    // Bucket numbers are no hashes: mix every key.
    return static_cast<size_t>((key * 0x9e3779b97f4a7c15ULL) >> shift_);
  }
  void Grow();
  // Empties the recent keys, sized for the table.
  void ResetRecent();

  std::vector<uint64_t> places_;  // 0 where free
  std::vector<uint64_t> recent_;  // by the key's low bits, 0 where free
  size_t recent_mask_ = 0;
  bool has_zero_ = false;  // the key 0, which cannot sit in a place
  size_t size_ = 0;
  int shift_ = 0;
};

// One distinct discrete value of a slot in the vocabulary.
struct VocabValue {
  std::string text;
  uint64_t hash = 0;  // the string hash of `text`
  int64_t id = 0;
  int32_t bucket = 0;
  uint64_t count = 0;
};

// The distinct values of one slot, found by their string hash in an open-
// addressing table whose places also hold the count and, for texts of up to
// 11 bytes, the text itself: a value seen before is counted without a look
// anywhere else. Values whose hashes are equal sit in places of their own.
class Vocabulary {
 public:
  Vocabulary();
  void Prefetch(uint64_t hash) const {
    __builtin_prefetch(&places_[PlaceOf(hash)]);
  }
  // Adds `count` occurrences of `text`, whose string hash is `hash`.
  void Add(std::string_view text, uint64_t hash, int64_t id, int32_t bucket,
           uint64_t count);
  // Copies the counts, kept in the table, into the values.
  void SettleCounts();
  // The values in the order they were first seen; their counts are those of
  // the last SettleCounts.
  const std::deque<VocabValue>& Values() const { return values_; }
  size_t size() const { return values_.size(); }

 private:
  static constexpr uint32_t kFree = UINT32_MAX;
  static constexpr uint8_t kLongText = UINT8_MAX;
  struct Place {
    uint64_t hash = 0;
    uint64_t count = 0;
    uint32_t value = kFree;  // position in `values_`
    uint8_t length = 0;      // of the text, or kLongText
    char text[11] = {};      // the text, when it has at most 11 bytes
  };

  size_t PlaceOf(uint64_t hash) const {
    return static_cast<size_t>(hash >> shift_);
  }
  bool Holds(const Place& place, std::string_view text) const;
  void Grow();

  std::vector<Place> places_;
  size_t used_ = 0;
  int shift_ = 0;
  // A deque grows without copying what it holds (a vector's growth would
  // need the old and the new array at once).
  std::deque<VocabValue> values_;
};

class Tally final : public tamsel::ExtractObserver {
 public:
  struct Slot {
    const tamsel::FeaSlot* slot = nullptr;
    bool discrete = false;
    // Whether the features of the slot can still change the counts: those
    // of a slot of another type no longer can once all its buckets are seen.
    bool hears = false;
    uint64_t records = 0;  // records holding the field
    // Stats: the string hashes of the distinct values of a discrete slot,
    // or the buckets used by a slot of another type; for the latter, when
    // the bucket size allows, also a bit per bucket, so that a bucket seen
    // before costs one test.
    KeySet seen;
    std::vector<uint64_t> bucket_bits;
    size_t buckets_unseen = 0;  // with bucket bits

    bool KnownBucket(int32_t bucket) const {
      const auto at = static_cast<size_t>(bucket);
      return at / 64 < bucket_bits.size() &&
             (bucket_bits[at / 64] >> (at % 64) & 1) != 0;
    }
    // Vocabulary: the distinct values of a discrete slot.
    Vocabulary vocab;
  };

  // Counts for the slots of `schema` in schema order, which must outlive it.
  Tally(const tamsel::FeaHash& schema, TallyWants wants);

  // What the extractor reports, held for the current record.
  void BeginRecord() override;
  bool OnField(size_t slot) override;
  void OnFeature(size_t slot, std::string_view text, int64_t value_hash,
                 int32_t bucket, int64_t id) override;
  // The current record has converted: counts what it reported.
  void CommitRecord();
  // The current record has failed: forgets what it reported.
  void DropRecord() { BeginRecord(); }

  // The counts of `tallies`, tallies of one schema, in one tally whose
  // vocabulary counts are final, merged by `threads` threads (at least 1).
  static std::unique_ptr<Tally> Merge(
      std::vector<std::unique_ptr<Tally>> tallies, int threads);

  uint64_t Records() const { return records_; }
  const std::vector<Slot>& Slots() const { return slots_; }

 private:
  struct Heard {
    uint32_t slot;
    int32_t bucket;
    int64_t value_hash;
    int64_t id;
    uint32_t text_begin;  // in `texts_`
    uint32_t text_size;
  };

  // Adds the counts of `more`, the same slot of another tally, to `slot`.
  static void MergeSlot(Slot& slot, Slot& more);

  const TallyWants wants_;
  uint64_t records_ = 0;
  std::vector<Slot> slots_;
  // The current record.
  std::vector<uint32_t> fields_;
  std::vector<Heard> heard_;
  std::string texts_;  // the discrete texts heard, for the vocabulary
};

}  // namespace dududura_extract
