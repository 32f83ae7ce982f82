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

void KeySet::Insert(uint64_t key) {
  if (key == 0) {
    size_ += has_zero_ ? 0 : 1;
    has_zero_ = true;
    return;
  }
  const size_t mask = places_.size() - 1;
  for (size_t place = PlaceOf(key);; place = (place + 1) & mask) {
    if (places_[place] == key) return;
    if (places_[place] == 0) {
      places_[place] = key;
      if (++size_ * 2 > places_.size()) Grow();
      return;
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

Tally::Tally(const tamsel::FeaHash& schema, TallyWants wants) : wants_(wants) {
  for (const tamsel::FeaSlot* slot : schema.GetSlotsInOrder()) {
    slots_.emplace_back();
    Slot& tally = slots_.back();
    tally.slot = slot;
    tally.discrete = slot->GetType() == tamsel::kDiscreteSlot;
    const int32_t buckets = slot->GetLargestBucketID() + 1;
    if (!tally.discrete && buckets <= (1 << 24)) {
      tally.bucket_bits.assign((static_cast<size_t>(buckets) + 63) / 64, 0);
    }
  }
}

void Tally::BeginRecord() {
  fields_.clear();
  heard_.clear();
  texts_.clear();
}

void Tally::OnField(size_t slot) {
  fields_.push_back(static_cast<uint32_t>(slot));
}

void Tally::OnFeature(size_t slot, std::string_view text, int64_t value_hash,
                      int32_t bucket, int64_t id) {
  const Slot& tally = slots_[slot];
  const bool vocab = wants_.vocab && tally.discrete;
  if (!vocab && (!wants_.stats || tally.KnownBucket(bucket))) return;
  // The places the record will count in are fetched now, while the
  // extractor goes on with the record.
  if (wants_.stats) {
    tally.seen.Prefetch(tally.discrete ? static_cast<uint64_t>(value_hash)
                                       : static_cast<uint64_t>(bucket));
  }
  if (vocab) tally.vocab.Prefetch(static_cast<uint64_t>(value_hash));
  const auto text_begin = static_cast<uint32_t>(texts_.size());
  if (vocab) texts_.append(text.data(), text.size());
  heard_.push_back({static_cast<uint32_t>(slot), bucket, value_hash, id,
                    text_begin,
                    vocab ? static_cast<uint32_t>(text.size()) : 0});
}

void Tally::CommitRecord() {
  ++records_;
  for (const uint32_t field : fields_) ++slots_[field].records;
  for (const Heard& heard : heard_) {
    Slot& slot = slots_[heard.slot];
    // A discrete value counts by its hash, another feature by its bucket.
    const auto hash = static_cast<uint64_t>(heard.value_hash);
    if (wants_.stats) {
      slot.seen.Insert(slot.discrete ? hash
                                     : static_cast<uint64_t>(heard.bucket));
      const auto bucket = static_cast<size_t>(heard.bucket);
      if (bucket / 64 < slot.bucket_bits.size()) {
        slot.bucket_bits[bucket / 64] |= uint64_t{1} << (bucket % 64);
      }
    }
    if (wants_.vocab && slot.discrete) {
      slot.vocab.Add(
          std::string_view(texts_.data() + heard.text_begin, heard.text_size),
          hash, heard.id, heard.bucket, 1);
    }
  }
  BeginRecord();
}

void Tally::Merge(Tally&& other) {
  records_ += other.records_;
  for (size_t i = 0; i < slots_.size(); ++i) {
    Slot& slot = slots_[i];
    Slot& more = other.slots_[i];
    slot.records += more.records;
    if (slot.seen.size() < more.seen.size()) std::swap(slot.seen, more.seen);
    more.seen.ForEach([&](uint64_t key) { slot.seen.Insert(key); });
    more.seen = KeySet();
    if (slot.vocab.size() < more.vocab.size()) {
      std::swap(slot.vocab, more.vocab);
    }
    more.vocab.SettleCounts();
    for (const VocabValue& value : more.vocab.Values()) {
      slot.vocab.Add(value.text, value.hash, value.id, value.bucket,
                     value.count);
    }
    more.vocab = Vocabulary();
  }
}

void Tally::Settle() {
  for (Slot& slot : slots_) slot.vocab.SettleCounts();
}

}  // namespace dududura_extract
