#include "Tally.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "tamsel/ShortText.h"

namespace dududura_extract {

namespace {

// Tables start with 2^kFirstBits places.
constexpr int kFirstBits = 6;

// What a value is counted by: for a feature its key, for a gathered value its
// string hash; and the occurrences it stands for.
uint64_t Key(const FeatureBatch::Feature& feature) { return feature.key; }
uint64_t Key(const FeatureBatch::Gathered& value) { return value.hash; }
uint32_t Occurrences(const FeatureBatch::Feature&) { return 1; }
uint32_t Occurrences(const FeatureBatch::Gathered& value) {
  return value.count;
}

}  // namespace

KeySet::KeySet() : places_(size_t{1} << kFirstBits), shift_(64 - kFirstBits) {}

bool KeySet::Insert(uint64_t key) {
  if (key == 0) {
    const bool added = !has_zero_;
    size_ += added ? 1 : 0;
    has_zero_ = true;
    return added;
  }
  const size_t mask = places_.size() - 1;
  for (size_t place = PlaceOf(key);; place = (place + 1) & mask) {
    if (places_[place] == key) return false;
    if (places_[place] == 0) {
      places_[place] = key;
      if (++size_ * 4 > places_.size() * 3) Grow();
      return true;
    }
  }
}

void KeySet::Grow() {
  std::vector<uint64_t> old(places_.size() * 2, 0);
  old.swap(places_);
  --shift_;
  const size_t mask = places_.size() - 1;
  for (const uint64_t key : old) {
    if (key == 0) continue;
    size_t place = PlaceOf(key);
    while (places_[place] != 0) place = (place + 1) & mask;
    places_[place] = key;
  }
}

const char* TextArena::Keep(std::string_view text) {
  constexpr size_t kLargestChunk = size_t{1} << 20;
  if (text.size() > kLargestChunk / 4) {
    // A large text gets a chunk of its own; the last chunk keeps its room.
    own_.emplace_back(new char[text.size()]);
    std::memcpy(own_.back().get(), text.data(), text.size());
    return own_.back().get();
  }
  if (text.size() > room_) {
    const size_t bytes = std::max(next_chunk_, text.size());
    chunks_.emplace_back(new char[bytes]);
    free_ = chunks_.back().get();
    room_ = bytes;
    next_chunk_ = std::min(next_chunk_ * 2, kLargestChunk);
  }
  char* const kept = free_;
  if (!text.empty()) std::memcpy(kept, text.data(), text.size());
  free_ += text.size();
  room_ -= text.size();
  return kept;
}

Vocabulary::Vocabulary()
    : places_(size_t{1} << kFirstBits, 0), shift_(64 - kFirstBits) {}

void Vocabulary::Add(std::string_view text, uint64_t hash, int64_t id,
                     int32_t bucket, uint32_t count) {
  const size_t mask = places_.size() - 1;
  const auto tag = static_cast<uint32_t>(hash);
  for (size_t at = PlaceOf(hash);; at = (at + 1) & mask) {
    const uint64_t place = places_[at];
    if (place == 0) {
      Insert(at, text, hash, id, bucket, count);
      return;
    }
    if (static_cast<uint32_t>(place >> 32) != tag) continue;
    Seen& seen = seen_[PositionIn(place)];
    if (seen.size == text.size() && SameText(seen, text)) {
      seen.count += count;
      return;
    }
  }
}

bool Vocabulary::SameText(const Seen& seen, std::string_view text) {
  static_assert(Seen::kInline <= tamsel::kShortText);
  if (text.size() <= Seen::kInline) {
    return tamsel::SameShortText(seen.inline_text, text.data(), text.size());
  }
  return std::memcmp(seen.text, text.data(), text.size()) == 0;
}

void Vocabulary::Insert(size_t at, std::string_view text, uint64_t hash,
                        int64_t id, int32_t bucket, uint32_t count) {
  const size_t position = seen_.size();
  // A place holds the position plus one in 32 bits.
  if (position >= UINT32_MAX - 1) {
    throw std::length_error("more than 4294967294 distinct values in one slot");
  }
  Seen seen{};
  seen.count = count;
  seen.size = static_cast<uint32_t>(text.size());
  if (text.size() <= Seen::kInline) {
    std::memcpy(seen.inline_text, text.data(), text.size());
  } else {
    seen.text = texts_.Keep(text);
  }
  seen_.push_back(seen);
  found_.push_back({hash, id, bucket});
  lowest_id_ = std::min(lowest_id_, id);
  highest_id_ = std::max(highest_id_, id);
  places_[at] = PlaceFor(hash, position);
  if (seen_.size() * 2 > places_.size()) Grow();
}

void Vocabulary::Grow() {
  places_.assign(places_.size() * 2, 0);
  --shift_;
  const size_t mask = places_.size() - 1;
  for (size_t position = 0; position < found_.size(); ++position) {
    const uint64_t hash = found_[position].hash;
    size_t at = PlaceOf(hash);
    while (places_[at] != 0) at = (at + 1) & mask;
    places_[at] = PlaceFor(hash, position);
  }
}

Tally::Tally(const tamsel::FeaHash& schema, TallyWants wants)
    : wants_(wants),
      wanted_slots_(new std::atomic<bool>[schema.GetSlots()->size()]) {
  for (const tamsel::FeaSlot* slot : *schema.GetSlots()) {
    slots_.emplace_back();
    Slot& tally = slots_.back();
    tally.slot = slot;
    tally.discrete = slot->GetType() == tamsel::kDiscreteSlot;
    wanted_slots_[slots_.size() - 1] = tally.discrete || wants.stats;
    tally.buckets = static_cast<size_t>(slot->GetLargestBucketID()) + 1;
    if (!tally.discrete && tally.buckets <= (size_t{1} << 24)) {
      tally.bucket_bits.assign((tally.buckets + 63) / 64, 0);
      tally.buckets_unseen = tally.buckets;
    }
  }
}

// The prefetching functions are all inlined by force: GCC takes a function
// that does nothing but prefetch for one without effect and drops the calls
// to it, and with them the prefetches.
__attribute__((always_inline)) inline void Tally::FetchStat(
    size_t slot, uint64_t key) const {
  const Slot& counts = slots_[slot];
  if (counts.bucket_bits.empty()) counts.seen.Prefetch(key);
}

__attribute__((always_inline)) inline void Tally::Fetch(size_t slot,
                                                        uint64_t key) const {
  if (wants_.stats) FetchStat(slot, key);
  const Slot& counts = slots_[slot];
  if (wants_.vocab && counts.discrete) counts.vocab.Prefetch(key);
}

__attribute__((always_inline)) inline void Tally::FetchSeen(
    size_t slot, uint64_t key) const {
  const Slot& counts = slots_[slot];
  if (wants_.vocab && counts.discrete) counts.vocab.PrefetchSeen(key);
}

void Tally::CountStat(size_t slot, uint64_t key, int32_t bucket) {
  Slot& counts = slots_[slot];
  if (!counts.bucket_bits.empty()) {
    NoteBucket(slot, bucket);
  } else if (counts.seen.Insert(key) && counts.discrete) {
    if (counts.value_buckets.empty()) {
      StartMarkingValueBuckets(slot);
    } else {
      counts.value_buckets.Mark(static_cast<size_t>(bucket));
    }
  }
}

template <typename Item, typename TextOf>
void Tally::CountValues(const Item* const items, const size_t count,
                        TextOf text_of) {
  // The places of the values a few ahead are fetched, and then the counts
  // those places name, so that the misses of tables larger than the cache
  // overlap.
  constexpr size_t kAhead = 16;
  constexpr size_t kSeenAhead = 8;
  for (size_t i = 0; i < count; ++i) {
    if (i + kAhead < count) {
      Fetch(items[i + kAhead].slot, Key(items[i + kAhead]));
    }
    if (i + kSeenAhead < count) {
      FetchSeen(items[i + kSeenAhead].slot, Key(items[i + kSeenAhead]));
    }
    const Item& item = items[i];
    CountValue(item.slot, Key(item), item.id, item.bucket, text_of(item),
               Occurrences(item));
  }
}

void Tally::Count(const FeatureBatch& batch) {
  // Written only by the thread given the records: an addition of 0 by
  // another thread would still write the count, and could undo one made at
  // the same time.
  if (batch.records != 0) records_ += batch.records;
  for (size_t slot = 0; slot < batch.field_counts.size(); ++slot) {
    // Slots of other threads' batches are not even written.
    if (batch.field_counts[slot] != 0) {
      slots_[slot].records += batch.field_counts[slot];
    }
  }
  CountValues(batch.features.data(), batch.feature_count,
              [&](const FeatureBatch::Feature& feature) {
                return std::string_view(batch.texts.data() + feature.text_begin,
                                        feature.text_size);
              });
  CountValues(batch.gathered.data(), batch.gathered_count,
              [](const FeatureBatch::Gathered& value) {
                return std::string_view(value.text, value.size);
              });
  CountKeys(batch);
}

void Tally::CountKeys(const FeatureBatch& batch) {
  constexpr size_t kAhead = 16;
  const FeatureBatch::Key* const keys = batch.keys.data();
  const size_t count = batch.key_count;
  for (size_t i = 0; i < count; ++i) {
    if (i + kAhead < count) {
      FetchStat(keys[i + kAhead].slot, keys[i + kAhead].key);
    }
    CountStat(keys[i].slot, keys[i].key, keys[i].bucket);
  }
}

void Tally::CountValue(size_t slot, uint64_t key, int64_t id, int32_t bucket,
                       std::string_view text, uint32_t count) {
  if (wants_.stats) CountStat(slot, key, bucket);
  Slot& counts = slots_[slot];
  if (wants_.vocab && counts.discrete) {
    counts.vocab.Add(text, key, id, bucket, count);
  }
}

void Tally::StartMarkingValueBuckets(size_t at) {
  Slot& slot = slots_[at];
  // Two bits a bucket cost at most 4 bytes a value once the values are a
  // 16th of the buckets: till then the summary finds the values' buckets.
  if (slot.seen.size() * 16 < slot.buckets) return;
  slot.value_buckets.Start(slot.buckets);
  slot.seen.ForEach(
      [&](uint64_t hash) { slot.value_buckets.Mark(slot.BucketOf(hash)); });
}

void Tally::NoteBucket(size_t at, int32_t bucket_id) {
  Slot& slot = slots_[at];
  const auto bucket = static_cast<size_t>(bucket_id);
  if (bucket >= slot.buckets) return;  // beyond the schema: never
  uint64_t& bits = slot.bucket_bits[bucket / 64];
  const uint64_t bit = uint64_t{1} << (bucket % 64);
  if ((bits & bit) != 0) return;
  bits |= bit;
  if (--slot.buckets_unseen == 0) {
    wanted_slots_[at].store(false, std::memory_order_relaxed);
  }
}

}  // namespace dududura_extract
