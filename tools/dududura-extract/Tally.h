// What the hashing did to the values of a run, counted in the same pass as the
// conversion: per slot, the records holding its field, the distinct values and
// the buckets they fall into (for --stats), and every distinct discrete value
// with its id and count (for --vocab).
//
// One Tally holds the counts of the whole run. Counting threads fill it, each
// the slots that are its own, with the batches of values that the workers
// hand over (see Counting.h).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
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

// Whether the first `size` bytes at `a` and at `b` are equal, `size` being
// at most 16, when 16 bytes can be read at both: two words each, the bytes
// past the size masked off, without a call, as most values are short.
inline bool SameShortText(const char* a, const char* b, size_t size) {
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
                "the first byte of a word must be its lowest");
  const auto word = [](const char* at) {
    uint64_t bytes;
    std::memcpy(&bytes, at, sizeof bytes);
    return bytes;
  };
  // The bytes below `bytes`, of a word.
  const auto low = [](size_t bytes) {
    return bytes >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * bytes)) - 1;
  };
  const uint64_t head = (word(a) ^ word(b)) & low(size);
  const uint64_t tail =
      (word(a + 8) ^ word(b + 8)) & low(size < 8 ? 0 : size - 8);
  return (head | tail) == 0;
}

// Copies the `size` bytes at `text`, `size` being at most 16, to `out`, and
// zeros after them to 16 bytes: in a few loads that may overlap, without a
// call, and reading none of the bytes after the text.
inline void LoadShortText(const char* text, size_t size, char out[16]) {
  const auto load = [](const char* at, auto bytes) {
    std::memcpy(&bytes, at, sizeof bytes);
    return static_cast<uint64_t>(bytes);
  };
  uint64_t head = 0;
  uint64_t tail = 0;
  if (size > 8) {
    head = load(text, uint64_t{0});
    tail = load(text + size - 8, uint64_t{0}) >> (8 * (16 - size));
  } else if (size >= 4) {
    head = load(text, uint32_t{0}) | load(text + size - 4, uint32_t{0})
                                         << (8 * (size - 4));
  } else if (size > 0) {
    head = uint64_t{static_cast<uint8_t>(text[0])} |
           uint64_t{static_cast<uint8_t>(text[size / 2])} << (8 * (size / 2)) |
           uint64_t{static_cast<uint8_t>(text[size - 1])} << (8 * (size - 1));
  }
  std::memcpy(out, &head, 8);
  std::memcpy(out + 8, &tail, 8);
}

// A value of a slot met `count` times, as a worker hands it over: 48 bytes.
struct CountedValue {
  static constexpr size_t kShortText = 16;  // bytes

  // The string hash of a discrete value, or the bucket of another feature:
  // what the stats tell values apart by.
  uint64_t key;
  int64_t id;
  int32_t bucket;
  uint32_t slot;  // in schema order
  uint32_t count;
  // The text of a discrete value, for the vocabulary: in `text` when it is
  // short; else in the batch's texts, where it starts written in `text`.
  uint32_t text_size;
  char text[kShortText];

  void SetTextBegin(size_t begin) { std::memcpy(text, &begin, sizeof begin); }
  std::string_view Text(std::string_view batch_texts) const {
    if (text_size <= kShortText) return std::string_view(text, text_size);
    size_t begin;
    std::memcpy(&begin, text, sizeof begin);
    return batch_texts.substr(begin, text_size);
  }
};
static_assert(sizeof(CountedValue) == 48);

// A value that the stats alone count, as a worker hands it over: under a
// third of the size of a CountedValue, as most values of a run for the stats
// alone are such.
struct CountedKey {
  uint64_t key;  // as CountedValue::key
  int32_t bucket;
  uint32_t slot;  // in schema order
};

// What a worker hands to one counting thread at once: values of the slots
// that thread counts.
struct FeatureBatch {
  // The values and the keys: the first `value_count` of `values` and the
  // first `key_count` of `keys`, which may be longer, so that a worker can
  // write one in the place after them and count it only if it keeps it,
  // without a branch on whether it does.
  std::vector<CountedValue> values;
  size_t value_count = 0;
  std::vector<CountedKey> keys;
  // 32 bits, so that the compiler need not take the 64-bit keys written
  // between for it and load it again.
  uint32_t key_count = 0;
  std::string texts;
  // The records the worker converted, and the records holding the field of
  // each slot in schema order (0 for the slots of other threads): handed
  // over with the worker's last batches, 0 and empty before.
  uint64_t records = 0;
  std::vector<uint64_t> field_counts;

  // Makes room in `items`, of which `count` are held, for `more` after them.
  template <typename Item>
  static void MakeRoom(std::vector<Item>& items, size_t count, size_t more) {
    if (items.size() < count + more) {
      items.resize(std::max(count + more, 2 * items.size()));
    }
  }
  // Adds a value, its parts left for the caller to write.
  CountedValue& Add() {
    MakeRoom(values, value_count, 1);
    return values[value_count++];
  }
  bool Empty() const {
    return value_count == 0 && key_count == 0 && records == 0 &&
           field_counts.empty();
  }
  void Clear() {
    value_count = 0;
    key_count = 0;
    texts.clear();
    records = 0;
    field_counts.clear();
  }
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

// The distinct values of one discrete slot and their counts.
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
  // Fetch into the cache what counting a value whose string hash is `hash`
  // reads: its place; then, once that is there, the count and text the
  // place names. (Inlined by force, as the KeySet's.)
  [[gnu::always_inline]] void Prefetch(uint64_t hash) const {
    __builtin_prefetch(&places_[PlaceOf(hash)]);
  }
  [[gnu::always_inline]] void PrefetchSeen(uint64_t hash) const {
    const uint64_t place = places_[PlaceOf(hash)];
    if (place != 0) __builtin_prefetch(&seen_[PositionIn(place)]);
  }
  // Counts `count` occurrences of `text`, whose string hash is `hash`.
  void Add(std::string_view text, uint64_t hash, int64_t id, int32_t bucket,
           uint64_t count);

  // The values by position, in the order they were first seen.
  size_t size() const { return seen_.size(); }
  std::string_view Text(size_t at) const {
    return std::string_view(seen_[at].Text(), seen_[at].size);
  }
  uint64_t Count(size_t at) const { return seen_[at].count; }
  int64_t Id(size_t at) const { return found_[at].id; }
  int32_t Bucket(size_t at) const { return found_[at].bucket; }
  // Fetch into the cache what the value at `at` keeps; its text once that
  // is there.
  [[gnu::always_inline]] void PrefetchValue(size_t at) const {
    __builtin_prefetch(&seen_[at]);
    __builtin_prefetch(&found_[at]);
  }
  [[gnu::always_inline]] void PrefetchText(size_t at) const {
    __builtin_prefetch(seen_[at].Text());
  }
  // The lowest and the highest id of the values; max and min when none.
  int64_t LowestId() const { return lowest_id_; }
  int64_t HighestId() const { return highest_id_; }

 private:
  // What each occurrence of a value reads: 32 bytes, the text within them
  // when it is short.
  struct Seen {
    static constexpr size_t kInline = 12;
    const char* Text() const { return size <= kInline ? inline_text : text; }
    uint64_t count;
    uint32_t size;
    char inline_text[kInline];
    const char* text;  // in `long_texts_`, when longer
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
  void Insert(size_t at, std::string_view text, uint64_t hash, int64_t id,
              int32_t bucket, uint64_t count);
  void Grow();

  std::vector<uint64_t> places_;  // at most half full
  int shift_ = 0;
  ChunkedArray<Seen> seen_;
  ChunkedArray<Found> found_;
  TextArena long_texts_;
  int64_t lowest_id_ = std::numeric_limits<int64_t>::max();
  int64_t highest_id_ = std::numeric_limits<int64_t>::min();
};

class Tally {
 public:
  struct Slot {
    const tamsel::FeaSlot* slot = nullptr;
    bool discrete = false;
    size_t buckets = 0;    // of the slot, from 0 to its largest
    uint64_t records = 0;  // records holding the field
    // Stats: the string hashes of the distinct values of a discrete slot,
    // the buckets used by a slot of another type.
    KeySet keys;
    // Stats: the buckets of a discrete slot's distinct values, once those are
    // many enough for two bits a bucket to cost little; till then the
    // summary finds the bucket of each value.
    BucketMarks value_buckets;
    // Vocabulary: the distinct values of a discrete slot.
    Vocabulary vocab;

    // The bucket of a discrete value whose string hash is `hash`.
    size_t BucketOf(uint64_t hash) const {
      return static_cast<size_t>(
          slot->Hash2BucketID(static_cast<int64_t>(hash)));
    }
  };

  // Counts for the slots of `schema` in schema order, which must outlive it.
  Tally(const tamsel::FeaHash& schema, TallyWants wants);

  TallyWants Wants() const { return wants_; }
  // Whether the features of the slot at `slot` can still change the counts:
  // those of a slot that is not discrete no longer can once each of its
  // buckets is used. Safe to read from any thread.
  bool Wanted(size_t slot) const {
    return wanted_[slot].load(std::memory_order_relaxed);
  }

  // Counts what `batch` holds. Threads may count batches at once as long as
  // no two hold values or field counts of one slot, and one alone counts
  // records.
  void Count(const FeatureBatch& batch);

  uint64_t Records() const { return records_; }
  const std::vector<Slot>& Slots() const { return slots_; }

 private:
  // Counts a value of the slot at `at` for the stats.
  void CountStat(uint32_t at, uint64_t key, int32_t bucket);
  // Marks the buckets of the distinct values of `slot` from now on.
  static void StartMarkingValueBuckets(Slot& slot);
  void CountKeys(const CountedKey* keys, size_t count);

  const TallyWants wants_;
  uint64_t records_ = 0;
  std::vector<Slot> slots_;
  std::unique_ptr<std::atomic<bool>[]> wanted_;
};

}  // namespace dududura_extract
