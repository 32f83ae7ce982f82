#include "Tally.h"

#include <absl/strings/string_view.h>

#include <utility>

namespace dududura_extract {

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
  const size_t text_begin = texts_.size();
  if (wants_.vocab) texts_.append(text);
  heard_.push_back({static_cast<uint32_t>(slot), bucket, value_hash, id,
                    text_begin, texts_.size() - text_begin});
}

void Tally::Note(Slot& slot, uint64_t key) {
  uint64_t& recent = slot.recent[key & (slot.recent.size() - 1)];
  if (recent == key) return;
  recent = key;
  slot.seen.insert(key);
}

void Tally::CommitRecord() {
  ++records_;
  for (const uint32_t field : fields_) ++slots_[field].records;
  for (const Heard& heard : heard_) {
    Slot& slot = slots_[heard.slot];
    if (wants_.stats) {
      Note(slot, slot.discrete ? static_cast<uint64_t>(heard.value_hash)
                               : static_cast<uint64_t>(heard.bucket));
    }
    if (wants_.vocab && slot.discrete) {
      // The map's hash takes Abseil's own string view.
      const absl::string_view text(texts_.data() + heard.text_begin,
                                   heard.text_size);
      VocabEntry& entry = slot.vocab.try_emplace(text).first->second;
      entry.id = heard.id;
      entry.bucket = heard.bucket;
      ++entry.count;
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
    slot.seen.insert(more.seen.begin(), more.seen.end());
    more.seen = {};
    if (slot.vocab.size() < more.vocab.size()) {
      std::swap(slot.vocab, more.vocab);
    }
    for (const auto& [text, entry] : more.vocab) {
      const auto [place, added] = slot.vocab.try_emplace(text, entry);
      if (!added) place->second.count += entry.count;
    }
    more.vocab = {};
  }
}

}  // namespace dududura_extract
