#include "Tally.h"

#include <absl/strings/string_view.h>

#include <utility>

namespace dududura_extract {

uint32_t Vocabulary::Add(std::string_view text, uint64_t hash, int64_t id,
                         int32_t bucket, uint64_t count) {
  Recent& recent = recent_[hash & (recent_.size() - 1)];
  if (recent.position == kNoValue || recent.hash != hash ||
      values_[recent.position].text != text) {
    recent = {hash, Find(text, hash, id, bucket)};
  }
  values_[recent.position].count += count;
  return recent.position;
}

uint32_t Vocabulary::Find(std::string_view text, uint64_t hash, int64_t id,
                          int32_t bucket) {
  const auto next = static_cast<uint32_t>(values_.size());
  const auto [place, added] = by_hash_.try_emplace(hash, next);
  if (!added && values_[place->second].text == text) return place->second;
  if (!added) {
    // Another text has this hash: such values are kept by their text.
    const auto [shared, new_text] = shared_hash_.try_emplace(
        absl::string_view(text.data(), text.size()), next);
    if (!new_text) return shared->second;
  }
  values_.push_back({std::string(text), hash, id, bucket, 0});
  return next;
}

Tally::Tally(const tamsel::FeaHash& schema, TallyWants wants) : wants_(wants) {
  for (const tamsel::FeaSlot* slot : schema.GetSlotsInOrder()) {
    slots_.emplace_back();
    Slot& tally = slots_.back();
    tally.slot = slot;
    tally.discrete = slot->GetType() == tamsel::kDiscreteSlot;
    // An empty place holds a key whose low bits name another place.
    for (size_t place = 0; place < tally.recent.size(); ++place) {
      tally.recent[place] = ~static_cast<uint64_t>(place);
    }
  }
}

bool Tally::Slot::See(uint64_t key) {
  recent[key & (recent.size() - 1)] = key;
  return seen.insert(key).second;
}

void Tally::Slot::Forget(uint64_t key) {
  seen.erase(key);
  uint64_t& place = recent[key & (recent.size() - 1)];
  if (place == key) place = ~(key & (recent.size() - 1));
}

void Tally::BeginRecord() {
  // A road that declined the record may have reported part of it.
  DropRecord();
}

void Tally::OnField(size_t slot) {
  ++slots_[slot].records;
  fields_.push_back(static_cast<uint32_t>(slot));
}

void Tally::OnFeature(size_t slot, std::string_view text, int64_t value_hash,
                      int32_t bucket, int64_t id) {
  Slot& tally = slots_[slot];
  const auto index = static_cast<uint32_t>(slot);
  if (wants_.stats) {
    // A discrete value counts by its hash, another feature by its bucket.
    const uint64_t key = tally.discrete ? static_cast<uint64_t>(value_hash)
                                        : static_cast<uint64_t>(bucket);
    if (!tally.Known(key) && tally.See(key)) {
      counted_.push_back({index, false, key});
    }
  }
  if (wants_.vocab && tally.discrete) {
    const uint32_t position =
        tally.vocab.Add(text, static_cast<uint64_t>(value_hash), id, bucket, 1);
    counted_.push_back({index, true, position});
  }
}

void Tally::CommitRecord() {
  ++records_;
  fields_.clear();
  counted_.clear();
}

void Tally::DropRecord() {
  for (const uint32_t slot : fields_) --slots_[slot].records;
  for (const Counted& counted : counted_) {
    Slot& slot = slots_[counted.slot];
    if (counted.vocab) {
      slot.vocab.Uncount(static_cast<uint32_t>(counted.key));
    } else {
      slot.Forget(counted.key);
    }
  }
  fields_.clear();
  counted_.clear();
}

void Tally::Merge(Tally&& other) {
  records_ += other.records_;
  for (size_t i = 0; i < slots_.size(); ++i) {
    Slot& slot = slots_[i];
    Slot& more = other.slots_[i];
    slot.records += more.records;
    if (slot.seen.size() < more.seen.size()) std::swap(slot.seen, more.seen);
    slot.seen.insert(more.seen.begin(), more.seen.end());
    more.seen = {};
    if (slot.vocab.size() < more.vocab.size()) {
      std::swap(slot.vocab, more.vocab);
    }
    for (const VocabValue& value : more.vocab.Values()) {
      slot.vocab.Add(value.text, value.hash, value.id, value.bucket,
                     value.count);
    }
    more.vocab = {};
  }
}

}  // namespace dududura_extract
