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
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tamsel/FeaHash.h"
#include "tamsel/ShortText.h"

namespace dududura_extract {

// What to count.
struct TallyWants {
  bool stats = false;
  bool vocab = false;
  bool Any() const { return stats || vocab; }
};

// A set of 64-bit keys (string hashes, or bucket numbers) in one open-
// addressing table, at most three quarters full: 11 to 21 bytes per key. A
// key is compared in its place, so the longer runs of a fuller table cost
// less than the cache misses of a larger one.
class KeySet {
 public:
  KeySet();
  // Fetches the place of `key` into the cache. (Inlined by force, as all
  // the prefetching functions here: GCC drops the calls to a function that
  // only prefetches.)
  [[gnu::always_inline]] void Prefetch(uint64_t key) const {
    __builtin_prefetch(&places_[PlaceOf(key)]);
  }
  // Returns whether the set did not hold `key` yet.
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

// An array that grows a chunk at a time, each twice the one before: what it
// holds never moves, growing never needs the old and the new array at once,
// and a small one stays small.
template <typename Item>
class ChunkedArray {
 public:
  Item& operator[](size_t at) {
    const Where where = Locate(at);
    return chunks_[where.chunk][where.offset];
  }
  const Item& operator[](size_t at) const {
    const Where where = Locate(at);
    return chunks_[where.chunk][where.offset];
  }
  void push_back(const Item& item) {
    if (size_ == capacity_) {
      const size_t items = size_t{1} << (kFirstBits + chunks_.size());
      // Left uninitialized: the pages of a chunk are taken as it fills.
      chunks_.emplace_back(new Item[items]);
      capacity_ += items;
    }
    (*this)[size_++] = item;
  }
  size_t size() const { return size_; }

 private:
  // Chunk k holds 2^(kFirstBits + k) items.
  static constexpr int kFirstBits = 4;
  struct Where {
    size_t chunk;
    size_t offset;
  };
  static Where Locate(size_t at) {
    // The highest bit of at + 2^kFirstBits names the chunk.
    const size_t shifted = at + (size_t{1} << kFirstBits);
    const int high = 63 - __builtin_clzll(shifted);
    return {static_cast<size_t>(high - kFirstBits),
            shifted - (size_t{1} << high)};
  }

  std::vector<std::unique_ptr<Item[]>> chunks_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Which buckets of a slot its distinct values fall into: a bit per bucket for
// "holds a value" and one for "holds another", their words in pairs, so that
// the two bits of a bucket share a cache line.
class BucketMarks {
 public:
  bool empty() const { return words_.empty(); }
  // Marks for `buckets` buckets, none marked.
  void Start(size_t buckets) { words_.assign((buckets + 63) / 64 * 2, 0); }
  void Mark(size_t bucket) {
    uint64_t* const pair = &words_[bucket / 64 * 2];
    const uint64_t bit = uint64_t{1} << (bucket % 64);
    pair[1] |= pair[0] & bit;
    pair[0] |= bit;
  }
  // The buckets that hold a value, and those that hold more than one.
  size_t Used() const { return Count(0); }
  size_t Shared() const { return Count(1); }

 private:
  size_t Count(size_t half) const {
    size_t count = 0;
    for (size_t i = half; i < words_.size(); i += 2) {
      count += static_cast<size_t>(__builtin_popcountll(words_[i]));
    }
    return count;
  }
  std::vector<uint64_t> words_;
};

// Keeps texts, one after another in large chunks, at addresses that never
// change.
class TextArena {
 public:
  // A copy of `text`, kept as long as the arena.
  const char* Keep(std::string_view text);

 private:
  std::vector<std::unique_ptr<char[]>> chunks_;
  std::vector<std::unique_ptr<char[]>> own_;  // a large text each
  char* free_ = nullptr;                      // in the last chunk
  size_t room_ = 0;                           // from `free_` on
  size_t next_chunk_ = 4096;                  // bytes, doubling
};

// The distinct values of one slot and their counts.
//
// A value is found by its string hash in an open-addressing table of 8-byte
// places, each the hash's low half and the value's position in the order the
// values were first seen. What is looked at on each occurrence, the count
// and the text, sits apart from what is written once (id, bucket, hash): the
// frequent values, seen first, lie together, and the table is small enough
// to stay mostly in the cache. Values whose hashes are equal sit in places of
// their own.
class Vocabulary {
 public:
  Vocabulary();
  [[gnu::always_inline]] void Prefetch(uint64_t hash) const {
    __builtin_prefetch(&places_[PlaceOf(hash)]);
  }
  // Fetches the count and text of the value whose string hash is `hash`,
  // if its place, fetched before, names one.
  [[gnu::always_inline]] void PrefetchSeen(uint64_t hash) const {
    const uint64_t place = places_[PlaceOf(hash)];
    if (place != 0) __builtin_prefetch(&seen_[PositionIn(place)]);
  }
  // Counts `count` occurrences of `text`, whose string hash is `hash`.
  void Add(std::string_view text, uint64_t hash, int64_t id, int32_t bucket,
           uint32_t count);

  // The values by position, in the order they were first seen.
  size_t size() const { return seen_.size(); }
  std::string_view Text(size_t at) const {
    return std::string_view(seen_[at].Text(), seen_[at].size);
  }
  uint64_t Count(size_t at) const { return seen_[at].count; }
  int64_t Id(size_t at) const { return found_[at].id; }
  // The lowest and the highest id of the values; max and min when none.
  int64_t LowestId() const { return lowest_id_; }
  int64_t HighestId() const { return highest_id_; }
  int32_t Bucket(size_t at) const { return found_[at].bucket; }
  // Fetches what the value at `at` keeps into the cache; its text once
  // that is there.
  [[gnu::always_inline]] void PrefetchValue(size_t at) const {
    __builtin_prefetch(&seen_[at]);
    __builtin_prefetch(&found_[at]);
  }
  [[gnu::always_inline]] void PrefetchText(size_t at) const {
    __builtin_prefetch(seen_[at].Text());
  }

 private:
  // What each occurrence of a value reads: 32 bytes, the text within them
  // when it is short.
  struct Seen {
    static constexpr size_t kInline = 12;
    const char* Text() const { return size <= kInline ? inline_text : text; }
    uint64_t count;
    uint32_t size;
    char inline_text[kInline];
    const char* text;  // in `texts_`, when longer
  };
  // What is written once, when a value is first seen.
  struct Found {
    uint64_t hash;
    int64_t id;
    int32_t bucket;
  };

  size_t PlaceOf(uint64_t hash) const {
    return static_cast<size_t>(hash >> shift_);
  }
  // A place: the low half of the hash, and the position plus one (0 where
  // free).
  static uint64_t PlaceFor(uint64_t hash, size_t position) {
    return (hash << 32) | (position + 1);
  }
  static size_t PositionIn(uint64_t place) {
    return static_cast<uint32_t>(place) - size_t{1};
  }
  // Whether `seen` is the value of `text`, whose size is its size.
  static bool SameText(const Seen& seen, std::string_view text);
  void Insert(size_t at, std::string_view text, uint64_t hash, int64_t id,
              int32_t bucket, uint32_t count);
  void Grow();

  std::vector<uint64_t> places_;
  int shift_ = 0;
  ChunkedArray<Seen> seen_;
  ChunkedArray<Found> found_;
  TextArena texts_;
  int64_t lowest_id_ = std::numeric_limits<int64_t>::max();
  int64_t highest_id_ = std::numeric_limits<int64_t>::min();
};

// The features of converted records, handed from a worker to the counting
// thread in one piece.
struct FeatureBatch {
  // One occurrence of a value.
  struct Feature {
    // The string hash of a discrete value, or the bucket of another feature.
    uint64_t key;
    int64_t id;
    int32_t bucket;
    uint32_t slot;
    uint32_t text_begin;  // in `texts`, for the vocabulary
    uint32_t text_size;
  };

  // A short discrete value with the occurrences a worker gathered of it
  // (see TallyFeed), handed over whole: one copy, where a feature takes a
  // write for each of its parts and its text.
  struct Gathered {
    uint64_t hash;  // the string hash of its text
    int64_t id;
    int32_t bucket;
    uint32_t count;  // 0 in a worker's free place
    uint32_t size;
    uint32_t slot;
    char text[tamsel::kShortText];
  };

  // A feature that only the stats want: its key and where it falls.
  struct Key {
    uint64_t key;  // as in Feature
    uint32_t slot;
    int32_t bucket;
  };

  bool Empty() const {
    return records == 0 && field_counts.empty() && feature_count == 0 &&
           gathered_count == 0 && key_count == 0;
  }
  void Clear() {
    records = 0;
    field_counts.clear();
    feature_count = 0;
    text_bytes = 0;
    gathered_count = 0;
    key_count = 0;
  }
  size_t Size() const { return feature_count + gathered_count + key_count; }

  // Among how many counting threads the slots were shared out when the
  // batch was filled: one filled for fewer than the counter's threads may
  // hold any slot.
  size_t parts = 1;
  // The records converted; counted in one of the batches handed over
  // together, 0 in the others.
  uint64_t records = 0;
  // The records holding the field of each slot in schema order, 0 for the
  // slots of other batches; empty but in a worker's last batches.
  std::vector<uint64_t> field_counts;
  // The features of the slots whose values the vocabulary counts (and the
  // stats, if asked, too) that are not gathered: the first `feature_count`
  // of `features`.
  std::vector<Feature> features;
  size_t feature_count = 0;
  // Their texts: the first `text_bytes` of `texts`, which is longer, as a
  // worker makes room for a record's texts at once and then copies each
  // without a call to append it.
  std::string texts;
  size_t text_bytes = 0;
  // The gathered values of those slots: the first `gathered_count` of
  // `gathered`, which is longer. A worker writes the value a gathered value
  // takes the place of in the place after them, and counts it only if it
  // hands it over.
  std::vector<Gathered> gathered;
  size_t gathered_count = 0;
  // The features only the stats want: the first `key_count` of `keys`. A
  // worker writes each key in the place after them and counts it only if
  // it keeps it, so that no branch waits on whether it does; `keys` is
  // longer than what it holds.
  std::vector<Key> keys;
  // 32 bits, so that the compiler need not take the filter's 64-bit keys,
  // written between, for it and load it again.
  uint32_t key_count = 0;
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
    // The buckets of a discrete slot's distinct values, once they are many
    // enough for two bits a bucket to cost little, so that the summary needs
    // no bucket of each value.
    BucketMarks value_buckets;
    std::vector<uint64_t> bucket_bits;
    size_t buckets = 0;         // of the slot, from 0 to its largest
    size_t buckets_unseen = 0;  // with bucket bits

    // The bucket of a discrete value whose string hash is `hash`.
    size_t BucketOf(uint64_t hash) const {
      return static_cast<size_t>(
          slot->Hash2BucketID(static_cast<int64_t>(hash)));
    }
    size_t BucketsUsed() const {
      return bucket_bits.empty() ? seen.size() : buckets - buckets_unseen;
    }
    // Vocabulary: the distinct values of a discrete slot.
    Vocabulary vocab;
  };

  // Counts for the slots of `schema` in schema order, which must outlive it.
  Tally(const tamsel::FeaHash& schema, TallyWants wants);

  TallyWants Wants() const { return wants_; }
  // Whether the features of each slot in schema order can still change the
  // counts: those of a slot of another type no longer can once all its
  // buckets are seen. Safe to read from any thread.
  const std::atomic<bool>* WantedSlots() const { return wanted_slots_.get(); }

  // Counts what `batch` holds. Threads may count batches at once as long as
  // no two hold fields or features of one slot, and one alone holds records.
  void Count(const FeatureBatch& batch);

  uint64_t Records() const { return records_; }
  const std::vector<Slot>& Slots() const { return slots_; }

 private:
  // The stats of a feature of the slot at `slot`: its key's place, and its
  // count.
  void FetchStat(size_t slot, uint64_t key) const;
  void CountStat(size_t slot, uint64_t key, int32_t bucket);
  // Fetch into the cache what counting a value of the slot at `slot` whose
  // key is `key` reads: its places, then (once those are there) the counts
  // its place names.
  void Fetch(size_t slot, uint64_t key) const;
  void FetchSeen(size_t slot, uint64_t key) const;
  // Counts `count` occurrences of a value of the slot at `slot`.
  void CountValue(size_t slot, uint64_t key, int64_t id, int32_t bucket,
                  std::string_view text, uint32_t count);
  // Counts the `count` items from `items` (features or gathered values),
  // whose text `text_of(item)` gives.
  template <typename Item, typename TextOf>
  void CountValues(const Item* items, size_t count, TextOf text_of);
  void CountKeys(const FeatureBatch& batch);
  void NoteBucket(size_t slot, int32_t bucket);
  // Marks the buckets of the distinct values of the discrete slot at `slot`
  // from now on, if they are many enough.
  void StartMarkingValueBuckets(size_t slot);

  const TallyWants wants_;
  uint64_t records_ = 0;
  std::vector<Slot> slots_;
  std::unique_ptr<std::atomic<bool>[]> wanted_slots_;
};

}  // namespace dududura_extract
