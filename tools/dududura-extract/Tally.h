// What the hashing did to the values of a run, counted in the same pass as the
// conversion: per slot, the records holding its field, the distinct values and
// the buckets they fall into (for --stats), and every distinct discrete value
// with its id and count (for --vocab).
//
// One Tally holds the counts of the whole run; counting threads fill it,
// each its own share of the slots, with the features of converted records,
// which the workers hand over in batches (see Counting.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tamsel/FeaHash.h"

namespace dududura_extract {

// What to count.
struct TallyWants {
  bool stats = false;
  bool vocab = false;
  bool Any() const { return stats || vocab; }
};

// A set of 64-bit keys (string hashes, or bucket numbers) in one open-
// addressing table, at most half full: 16 to 32 bytes per key.
class KeySet {
 public:
  KeySet();
  // Fetches the place of `key` into the cache.
  void Prefetch(uint64_t key) const {
    __builtin_prefetch(&places_[PlaceOf(key)]);
  }
  // Adds `key`; whether it was not there yet.
  bool Insert(uint64_t key);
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

  std::vector<uint64_t> places_;  // 0 where free
  bool has_zero_ = false;         // the key 0, which cannot sit in a place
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

// The features of converted records, handed from a worker to the counting
// thread in one piece.
struct FeatureBatch {
  struct Feature {
    // The string hash of a discrete value, or the bucket of another feature.
    uint64_t key;
    int64_t id;
    int32_t bucket;
    uint32_t slot;
    uint32_t text_begin;  // in `texts`, for the vocabulary
    uint32_t text_size;
  };

  bool Empty() const {
    return records == 0 && field_counts.empty() && features.empty();
  }
  void Clear() {
    records = 0;
    field_counts.clear();
    features.clear();
    texts.clear();
  }

  // The records converted; counted in one of the batches handed over
  // together, 0 in the others.
  uint64_t records = 0;
  // The records holding the field of each slot in schema order, 0 for the
  // slots of other batches; empty but in a worker's last batches.
  std::vector<uint64_t> field_counts;
  std::vector<Feature> features;
  std::string texts;
};

class Tally {
 public:
  struct Slot {
    const tamsel::FeaSlot* slot = nullptr;
    bool discrete = false;
    uint64_t records = 0;  // records holding the field
    // Stats: the string hashes of the distinct values of a discrete slot.
    // The buckets used by a slot of another type: a bit per bucket when the
    // bucket size allows, so that the slot is known to be done once all are
    // seen, else their numbers.
    KeySet seen;
    std::vector<uint64_t> bucket_bits;
    size_t buckets = 0;         // with bucket bits
    size_t buckets_unseen = 0;  // with bucket bits

    size_t BucketsUsed() const {
      return bucket_bits.empty() ? seen.size() : buckets - buckets_unseen;
    }
    // Vocabulary: the distinct values of a discrete slot.
    Vocabulary vocab;
  };

  // Counts for the slots of `schema` in schema order, which must outlive it.
  Tally(const tamsel::FeaHash& schema, TallyWants wants);

  TallyWants Wants() const { return wants_; }
  // Whether the features of the slot at `slot` can still change the counts:
  // those of a slot of another type no longer can once all its buckets are
  // seen. Safe to ask from any thread.
  bool Hears(size_t slot) const {
    return hears_[slot].load(std::memory_order_relaxed);
  }

  // Counts what `batch` holds. Threads may count batches at once as long as
  // no two hold fields or features of one slot, and one alone holds records.
  void Count(const FeatureBatch& batch);
  // Makes the vocabulary's counts final, after the last batch.
  void Settle();

  uint64_t Records() const { return records_; }
  const std::vector<Slot>& Slots() const { return slots_; }

 private:
  void Fetch(const FeatureBatch::Feature& feature) const;
  void Count(const FeatureBatch::Feature& feature, const std::string& texts);
  void NoteBucket(size_t slot, int32_t bucket);

  const TallyWants wants_;
  uint64_t records_ = 0;
  std::vector<Slot> slots_;
  std::unique_ptr<std::atomic<bool>[]> hears_;
};

}  // namespace dududura_extract
