#include "Tally.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <thread>
#include <utility>

namespace dududura_extract {

namespace {

// Tables start with 2^kFirstBits places.
constexpr int kFirstBits = 6;

}  // namespace

KeySet::KeySet() : places_(size_t{1} << kFirstBits), shift_(64 - kFirstBits) {
  ResetRecent();
}

void KeySet::ResetRecent() {
  recent_.assign(std::min(places_.size(), kRecentPlaces), 0);
  recent_mask_ = recent_.size() - 1;
}

void KeySet::Insert(uint64_t key) {
  recent_[key & recent_mask_] = key;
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
  ResetRecent();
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
    tally.hears = tally.discrete || wants.stats;
    const auto buckets = static_cast<size_t>(slot->GetLargestBucketID()) + 1;
    if (!tally.discrete && buckets <= (size_t{1} << 24)) {
      tally.bucket_bits.assign((buckets + 63) / 64, 0);
      tally.buckets_unseen = buckets;
    }
  }
}

void Tally::BeginRecord() {
  fields_.clear();
  heard_.clear();
  texts_.clear();
}

bool Tally::OnField(size_t slot) {
  fields_.push_back(static_cast<uint32_t>(slot));
  return slots_[slot].hears;
}

void Tally::OnFeature(size_t slot, std::string_view text, int64_t value_hash,
                      int32_t bucket, int64_t id) {
  const Slot& tally = slots_[slot];
  const bool vocab = wants_.vocab && tally.discrete;
  // A discrete value counts by its hash, another feature by its bucket.
  const uint64_t key = tally.discrete ? static_cast<uint64_t>(value_hash)
                                      : static_cast<uint64_t>(bucket);
  const bool stats = wants_.stats && !tally.KnownBucket(bucket) &&
                     !tally.seen.HoldsRecent(key);
  if (!stats && !vocab) return;
  // The places the record will count in are fetched now, while the
  // extractor goes on with the record.
  if (stats) tally.seen.Prefetch(key);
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
        uint64_t& bits = slot.bucket_bits[bucket / 64];
        const uint64_t bit = uint64_t{1} << (bucket % 64);
        if ((bits & bit) == 0 && --slot.buckets_unseen == 0) {
          slot.hears = false;
        }
        bits |= bit;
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

void Tally::MergeSlot(Slot& slot, Slot& more) {
  slot.records += more.records;
  if (slot.seen.size() < more.seen.size()) std::swap(slot.seen, more.seen);
  more.seen.ForEach([&](uint64_t key) { slot.seen.Insert(key); });
  more.seen = KeySet();
  if (slot.vocab.size() < more.vocab.size()) std::swap(slot.vocab, more.vocab);
  more.vocab.SettleCounts();
  for (const VocabValue& value : more.vocab.Values()) {
    slot.vocab.Add(value.text, value.hash, value.id, value.bucket, value.count);
  }
  more.vocab = Vocabulary();
}

std::unique_ptr<Tally> Tally::Merge(std::vector<std::unique_ptr<Tally>> tallies,
                                    int threads) {
  std::unique_ptr<Tally> merged = std::move(tallies.at(0));
  for (size_t i = 1; i < tallies.size(); ++i) {
    merged->records_ += tallies[i]->records_;
  }
  // The slots are independent: the threads take them in turn.
  threads = static_cast<int>(std::clamp<size_t>(
      static_cast<size_t>(std::max(threads, 1)), 1, merged->slots_.size()));
  std::atomic<size_t> next_slot{0};
  std::vector<std::exception_ptr> failures(static_cast<size_t>(threads));
  const auto merge_slots = [&](size_t thread) {
    try {
      for (size_t at; (at = next_slot++) < merged->slots_.size();) {
        Slot& slot = merged->slots_[at];
        for (size_t i = 1; i < tallies.size(); ++i) {
          MergeSlot(slot, tallies[i]->slots_[at]);
        }
        slot.vocab.SettleCounts();
      }
    } catch (...) {
      failures[thread] = std::current_exception();
      next_slot = merged->slots_.size();
    }
  };
  std::vector<std::thread> helpers;
  for (int i = 1; i < threads; ++i) {
    helpers.emplace_back(merge_slots, static_cast<size_t>(i));
  }
  merge_slots(0);
  for (std::thread& helper : helpers) helper.join();
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  return merged;
}

}  // namespace dududura_extract
