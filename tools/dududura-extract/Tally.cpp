#include "Tally.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace dududura_extract {

namespace {

// Tables start with 2^kFirstBits places.
constexpr int kFirstBits = 6;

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
      if (++size_ * 2 > places_.size()) Grow();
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

Vocabulary::Vocabulary()
    : places_(size_t{1} << kFirstBits), shift_(64 - kFirstBits) {}

bool Vocabulary::Holds(const Place& place, std::string_view text) const {
  if (place.length != kLongText) {
    return place.length == text.size() &&
           std::memcmp(place.text, text.data(), text.size()) == 0;
  }
  return values_[place.value].text == text;
}

void Vocabulary::Add(std::string_view text, uint64_t hash, int64_t id,
                     int32_t bucket, uint64_t count) {
  const size_t mask = places_.size() - 1;
  for (size_t at = PlaceOf(hash);; at = (at + 1) & mask) {
    Place& place = places_[at];
    if (place.value == kFree) {
      place.hash = hash;
      place.count = count;
      place.value = static_cast<uint32_t>(values_.size());
      if (text.size() <= sizeof place.text) {
        place.length = static_cast<uint8_t>(text.size());
        std::memcpy(place.text, text.data(), text.size());
      } else {
        place.length = kLongText;
      }
      values_.push_back({std::string(text), hash, id, bucket, 0});
      if (++used_ * 2 > places_.size()) Grow();
      return;
    }
    if (place.hash == hash && Holds(place, text)) {
      place.count += count;
      return;
    }
  }
}

void Vocabulary::Grow() {
  std::vector<Place> old(places_.size() * 2);
  old.swap(places_);
  --shift_;
  const size_t mask = places_.size() - 1;
  for (const Place& place : old) {
    if (place.value == kFree) continue;
    size_t at = PlaceOf(place.hash);
    while (places_[at].value != kFree) at = (at + 1) & mask;
    places_[at] = place;
  }
}

void Vocabulary::SettleCounts() {
  for (const Place& place : places_) {
    if (place.value != kFree) values_[place.value].count = place.count;
  }
}

Tally::Tally(const tamsel::FeaHash& schema, TallyWants wants)
    : wants_(wants),
      hears_(new std::atomic<bool>[schema.GetSlotsInOrder().size()]) {
  for (const tamsel::FeaSlot* slot : schema.GetSlotsInOrder()) {
    slots_.emplace_back();
    Slot& tally = slots_.back();
    tally.slot = slot;
    tally.discrete = slot->GetType() == tamsel::kDiscreteSlot;
    hears_[slots_.size() - 1] = tally.discrete || wants.stats;
    const auto buckets = static_cast<size_t>(slot->GetLargestBucketID()) + 1;
    if (!tally.discrete && buckets <= (size_t{1} << 24)) {
      tally.bucket_bits.assign((buckets + 63) / 64, 0);
      tally.buckets = tally.buckets_unseen = buckets;
    }
  }
}

void Tally::Count(const FeatureBatch& batch) {
  records_ += batch.records;
  for (size_t slot = 0; slot < batch.field_counts.size(); ++slot) {
    // Slots of other threads' batches are not even written.
    if (batch.field_counts[slot] != 0) {
      slots_[slot].records += batch.field_counts[slot];
    }
  }
  // The places of the features a few ahead are fetched, so that the misses
  // of tables larger than the cache overlap.
  constexpr size_t kAhead = 8;
  const std::vector<FeatureBatch::Feature>& features = batch.features;
  for (size_t i = 0; i < features.size(); ++i) {
    if (i + kAhead < features.size()) Fetch(features[i + kAhead]);
    Count(features[i], batch.texts);
  }
}

void Tally::Fetch(const FeatureBatch::Feature& feature) const {
  const Slot& slot = slots_[feature.slot];
  if (wants_.stats && slot.bucket_bits.empty()) {
    slot.seen.Prefetch(feature.key);
  }
  if (wants_.vocab && slot.discrete) slot.vocab.Prefetch(feature.key);
}

void Tally::Count(const FeatureBatch::Feature& feature,
                  const std::string& texts) {
  Slot& slot = slots_[feature.slot];
  if (wants_.stats) {
    if (slot.bucket_bits.empty()) {
      slot.seen.Insert(feature.key);
    } else {
      NoteBucket(feature.slot, feature.bucket);
    }
  }
  if (wants_.vocab && slot.discrete) {
    slot.vocab.Add(
        std::string_view(texts.data() + feature.text_begin, feature.text_size),
        feature.key, feature.id, feature.bucket, 1);
  }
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
    hears_[at].store(false, std::memory_order_relaxed);
  }
}

void Tally::Settle() {
  for (Slot& slot : slots_) slot.vocab.SettleCounts();
}

}  // namespace dududura_extract
