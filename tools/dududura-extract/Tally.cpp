/*
 * Counts the distinct values of each slot, and how often the discrete ones occur, from the batches
 * given to Tally::Count. For the stats, a key goes through CountStat into the slot's KeySet, and
 * only a new one goes on to the bucket marks; for the vocabulary, Vocabulary::Add finds or inserts
 * the text. Both tables have a power of two of places, and `shift_` must stay 64 minus that power.
 * Nothing here locks, so threads must keep to slots of their own.
 */
#include "Tally.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace dududura_extract {

namespace {

// Tables start with 2^kFirstBits places.
constexpr int kFirstBits = 6;

}  // namespace

KeySet::KeySet() : places_(size_t{1} << kFirstBits), shift_(64 - kFirstBits) {}

// Zero marks a free place, so the key 0 lives in a flag, though `size_` includes it. Other keys
// probe onward from their home place; the search ends because Grow always leaves places free.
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
      // The 49th key doubles a table of 64: 49 * 4 = 196 exceeds 64 * 3 = 192.
      if (++size_ * 4 > places_.size() * 3) Grow();
      return true;
    }
  }
}

void KeySet::Grow() {
  std::vector<uint64_t> old(places_.size() * 2, 0);
  old.swap(places_);
  // PlaceOf must yield one more bit for the doubled table before the keys are placed again.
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
    // A text may exceed the next chunk: with 4096 due, one of 10000 bytes gets a chunk of 10000,
    // and 8192 is due next. What was left of the previous chunk stays unused.
    const size_t bytes = std::max(next_chunk_, text.size());
    chunks_.emplace_back(new char[bytes]);
    free_ = chunks_.back().get();
    room_ = bytes;
    next_chunk_ = std::min(next_chunk_ * 2, kLargestChunk);
  }
  char* const kept = free_;
  // An empty text may come before the first chunk, when `free_` is null, which memcpy must not be
  // given.
  if (!text.empty()) std::memcpy(kept, text.data(), text.size());
  free_ += text.size();
  room_ -= text.size();
  return kept;
}

Vocabulary::Vocabulary()
    : places_(size_t{1} << kFirstBits, 0), shift_(64 - kFirstBits) {}

// The id and the bucket are kept from the first occurrence only. A text of up to 12 bytes must
// have 16 readable bytes at its start, as SameShortText loads whole words.
void Vocabulary::Add(std::string_view text, uint64_t hash, int64_t id,
                     int32_t bucket, uint64_t count) {
  const size_t mask = places_.size() - 1;
  const auto tag = static_cast<uint32_t>(hash);
  for (size_t at = PlaceOf(hash);; at = (at + 1) & mask) {
    const uint64_t place = places_[at];
    if (place == 0) {
      Insert(at, text, hash, id, bucket, count);
      return;
    }
    // The tag is the low half of the hash, while the home place comes from its high bits, so it
    // rules out most neighbours without touching `seen_`.
    if (static_cast<uint32_t>(place >> 32) != tag) continue;
    Seen& seen = seen_[PositionIn(place)];
    const bool same =
        seen.size == text.size() &&
        (text.size() <= Seen::kInline
             ? SameShortText(seen.inline_text, text.data(), text.size())
             : std::memcmp(seen.text, text.data(), text.size()) == 0);
    if (same) {
      seen.count += count;
      return;
    }
  }
}

void Vocabulary::Insert(size_t at, std::string_view text, uint64_t hash,
                        int64_t id, int32_t bucket, uint64_t count) {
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
    seen.text = long_texts_.Keep(text);
  }
  seen_.push_back(seen);
  // Pushed in step with `seen_`, so one position names both halves of a value; Grow below reads
  // the hash from here.
  found_.push_back({hash, id, bucket});
  lowest_id_ = std::min(lowest_id_, id);
  highest_id_ = std::max(highest_id_, id);
  places_[at] = PlaceFor(hash, position);
  if (seen_.size() * 2 > places_.size()) Grow();
}

// The places can be wiped because `found_` has the full hashes; a place alone lacks the high bits
// that PlaceOf needs.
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
      slots_(schema.GetSlots()->size()),
      wanted_(new std::atomic<bool>[slots_.size()]) {
  size_t i = 0;
  for (const tamsel::FeaSlot* schema_slot : *schema.GetSlots()) {
    Slot& slot = slots_[i];
    slot.slot = schema_slot;
    slot.discrete = slot.slot->GetType() == tamsel::kDiscreteSlot;
    // Bucket ids start at 0, so a largest id of 99 means 100 buckets.
    slot.buckets = static_cast<size_t>(slot.slot->GetLargestBucketID()) + 1;
    // The vocabulary counts discrete values alone.
    wanted_[i++] = slot.discrete || wants.stats;
  }
}

void Tally::Count(const FeatureBatch& batch) {
  // Written only by the thread given the records: an addition of 0 by
  // another thread would still write the count, and could undo one made at
  // the same time.
  if (batch.records != 0) records_ += batch.records;
  for (size_t slot = 0; slot < batch.field_counts.size(); ++slot) {
    if (batch.field_counts[slot] != 0) {
      slots_[slot].records += batch.field_counts[slot];
    }
  }
  // The places of the values some way ahead are fetched first, and then the
  // counts those places name, so that the misses of tables larger than the
  // cache overlap.
  constexpr size_t kAhead = 16;
  constexpr size_t kSeenAhead = 8;
  const CountedValue* const values = batch.values.data();
  const size_t count = batch.value_count;
  for (size_t i = 0; i < count; ++i) {
    if (i + kAhead < count) {
      const CountedValue& ahead = values[i + kAhead];
      const Slot& slot = slots_[ahead.slot];
      if (wants_.stats) slot.keys.Prefetch(ahead.key);
      if (wants_.vocab && slot.discrete) slot.vocab.Prefetch(ahead.key);
    }
    if (wants_.vocab && i + kSeenAhead < count) {
      // PrefetchSeen reads the place itself, which the fetch 16 ahead requested 8 rounds earlier.
      // It looks at the home place alone, so after a collision it may fetch another value, which
      // costs only time.
      const CountedValue& ahead = values[i + kSeenAhead];
      const Slot& slot = slots_[ahead.slot];
      if (slot.discrete) slot.vocab.PrefetchSeen(ahead.key);
    }
    const CountedValue& value = values[i];
    if (wants_.stats) CountStat(value.slot, value.key, value.bucket);
    Slot& slot = slots_[value.slot];
    if (wants_.vocab && slot.discrete) {
      slot.vocab.Add(value.Text(batch.texts), value.key, value.id, value.bucket,
                     value.count);
    }
  }
  CountKeys(batch.keys.data(), batch.key_count);
}

void Tally::CountKeys(const CountedKey* keys, size_t count) {
  constexpr size_t kAhead = 16;
  for (size_t i = 0; i < count; ++i) {
    if (i + kAhead < count) {
      slots_[keys[i + kAhead].slot].keys.Prefetch(keys[i + kAhead].key);
    }
    CountStat(keys[i].slot, keys[i].key, keys[i].bucket);
  }
}

void Tally::CountStat(uint32_t at, uint64_t key, int32_t bucket) {
  Slot& slot = slots_[at];
  // A repeated value must stop here: marking its bucket again would make the bucket look shared.
  if (!slot.keys.Insert(key)) return;
  if (!slot.discrete) {
    // The keys of such a slot are bucket numbers, so as many keys as buckets means that no later
    // value can add one. Relaxed order is enough, as a thread that sees the flag late merely sends
    // repeats.
    if (slot.keys.size() == slot.buckets) {
      wanted_[at].store(false, std::memory_order_relaxed);
    }
  } else if (!slot.value_buckets.empty()) {
    slot.value_buckets.Mark(static_cast<size_t>(bucket));
  } else if (slot.keys.size() * 16 >= slot.buckets) {
    // With 1000000 buckets this happens at the 62500th value. The new key is already in the set
    // and gets marked there, so it must not be marked here too.
    StartMarkingValueBuckets(slot);
  }
}

void Tally::StartMarkingValueBuckets(Slot& slot) {
  // Two bits a bucket cost at most 4 bytes a value once the values are a
  // 16th of the buckets.
  slot.value_buckets.Start(slot.buckets);
  // The set keeps hashes without buckets, so each bucket is worked out again from its hash.
  slot.keys.ForEach(
      [&](uint64_t hash) { slot.value_buckets.Mark(slot.BucketOf(hash)); });
}

}  // namespace dududura_extract
