#include "Counting.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace dududura_extract {

namespace {

// A batch is handed over once it holds this many features, or texts of this
// many bytes.
constexpr size_t kBatchFeatures = 16384;
constexpr size_t kBatchTextBytes = size_t{1} << 20;

// Makes `items` hold `needed` items at least. The room grows by doubling,
// but only the items needed are written: the pages of the room beyond them
// are not taken until they are needed.
template <typename Items>
void GrowTo(Items& items, size_t needed) {
  if (items.size() >= needed) return;
  if (items.capacity() < needed) {
    items.reserve(std::max(needed, 2 * items.capacity()));
  }
  items.resize(needed);
}

// What a feature counts by: a discrete value its string hash, another feature
// its bucket.
[[gnu::always_inline]] inline uint64_t KeyOf(
    const tamsel::RecordReport::Feature& feature, const uint8_t* discrete) {
  return discrete[feature.slot] != 0 ? static_cast<uint64_t>(feature.value_hash)
                                     : static_cast<uint64_t>(feature.bucket);
}

// Offers `key`, of a feature that only the stats want, to the filter of
// recent keys, `per_slot` places a slot from `recent_keys` on: writes it to
// `kept` and returns 1 to keep it, 0 if it is the recent key of its place,
// which most such keys are. Written in any case, and counted without a
// branch on the lookup, so that the lookups overlap.
[[gnu::always_inline]] inline uint32_t OfferKey(
    uint64_t* recent_keys, size_t per_slot, uint64_t key,
    const tamsel::RecordReport::Feature& feature, FeatureBatch::Key& kept) {
  uint64_t& recent =
      recent_keys[size_t{feature.slot} * per_slot + (key & (per_slot - 1))];
  const uint64_t before = recent;
  recent = key;
  kept.key = key;
  kept.slot = feature.slot;
  kept.bucket = feature.bucket;
  // The key 0 marks a free place of the filter: always kept.
  return uint32_t{key == 0} | uint32_t{before != key};
}

}  // namespace

TallyCounter::TallyCounter(const tamsel::FeaHash& schema, TallyWants wants,
                           int threads, size_t max_waiting)
    : tally_(std::make_unique<Tally>(schema, wants)),
      max_waiting_(max_waiting),
      parts_(static_cast<size_t>(std::max(threads, 1))),
      parts_in_use_(wants.vocab ? parts_.size() : 1) {
  for (Part& part : parts_) {
    part.thread = std::thread([this, &part] { CountAll(part); });
  }
}

TallyCounter::~TallyCounter() { Stop(); }

std::unique_ptr<FeatureBatch> TallyCounter::Hand(
    size_t at, std::unique_ptr<FeatureBatch> batch) {
  Part& part = parts_[at];
  std::unique_lock<std::mutex> lock(mutex_);
  // A full queue: if one thread counts every slot, it has fallen behind, and
  // the slots are shared out among all the threads; the workers fill their
  // batches for them from their next record on. This batch still waits for
  // room.
  if (part.waiting.size() >= max_waiting_) ShareOut();
  room_changed_.wait(lock, [&] {
    return part.waiting.size() < max_waiting_ || failure_ != nullptr;
  });
  // After a failure the counts are lost anyway: the batch is dropped.
  if (failure_ == nullptr && !batch->Empty()) {
    part.waiting.push_back(std::move(batch));
    part.work_changed.notify_one();
  } else {
    batch->Clear();
    spare_.push_back(std::move(batch));
  }
  if (spare_.empty()) return std::make_unique<FeatureBatch>();
  std::unique_ptr<FeatureBatch> empty = std::move(spare_.back());
  spare_.pop_back();
  return empty;
}

void TallyCounter::CountAll(Part& part) {
  for (;;) {
    std::unique_ptr<FeatureBatch> batch;
    bool was_full = false;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      part.work_changed.wait(lock,
                             [&] { return closing_ || !part.waiting.empty(); });
      if (part.waiting.empty()) return;  // closing, and all is counted
      was_full = part.waiting.size() >= max_waiting_;
      batch = std::move(part.waiting.front());
      part.waiting.pop_front();
    }
    // Only a full queue keeps a worker waiting.
    if (was_full) room_changed_.notify_all();
    try {
      Count(part, *batch);
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (failure_ == nullptr) failure_ = std::current_exception();
      for (Part& any : parts_) any.waiting.clear();
      room_changed_.notify_all();
      return;
    }
    batch->Clear();
    std::lock_guard<std::mutex> lock(mutex_);
    spare_.push_back(std::move(batch));
  }
}

void TallyCounter::Count(Part& part, const FeatureBatch& batch) {
  // The threads count slots of their own: no two touch the same counts. A
  // batch filled before the slots were shared out among all the threads may
  // hold any slot: thread 0 counts it holding every thread's slots, in the
  // threads' order.
  if (batch.parts == parts_.size()) {
    std::lock_guard<std::mutex> hold(part.counting);
    tally_->Count(batch);
    return;
  }
  std::vector<std::unique_lock<std::mutex>> held;
  for (Part& any : parts_) held.emplace_back(any.counting);
  tally_->Count(batch);
}

void TallyCounter::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
  }
  for (Part& part : parts_) part.work_changed.notify_one();
  for (Part& part : parts_) {
    if (part.thread.joinable()) part.thread.join();
  }
}

std::unique_ptr<Tally> TallyCounter::Finish() {
  Stop();
  if (failure_ != nullptr) std::rethrow_exception(failure_);
  return std::move(tally_);
}

TallyFeed::TallyFeed(TallyCounter& counter, size_t gathered_per_slot)
    : counter_(counter),
      // The texts are for the vocabulary, the fields for the stats.
      report_(counter.Counts().WantedSlots(), counter.Counts().Wants().vocab,
              counter.Counts().Wants().stats),
      recent_per_slot_(RecentKeysPerSlot(counter.Counts().Slots().size())),
      fields_held_(counter.Counts().Slots().size(), 0),
      planes_((fields_held_.size() + 63) / 64 * kPlanes, 0) {
  const std::vector<Tally::Slot>& slots = counter.Counts().Slots();
  const TallyWants wants = counter.Counts().Wants();
  parts_ = counter.Parts();
  if (wants.stats) recent_.assign(slots.size() * recent_per_slot_, 0);
  count_fields_ = wants.stats;
  // Only the slots whose every value the vocabulary counts gather values.
  std::vector<size_t> gathering;
  for (size_t i = 0; i < slots.size(); ++i) {
    discrete_.push_back(slots[i].discrete ? 1 : 0);
    every_value_.push_back(slots[i].discrete && wants.vocab ? 1 : 0);
    part_of_.push_back(static_cast<uint32_t>(TallyCounter::PartOf(i, parts_)));
    if (every_value_.back() != 0) gathering.push_back(i);
    hands_values_ = hands_values_ || every_value_.back() != 0;
    hands_keys_ = hands_keys_ || (wants.stats && every_value_.back() == 0);
  }
  if (gathered_per_slot != 0 && !gathering.empty()) {
    recent_values_per_slot_ =
        RecentValuesPerSlot(gathering.size(), gathered_per_slot);
  }
  if (recent_values_per_slot_ != 0) {
    recent_values_.assign(gathering.size() * recent_values_per_slot_,
                          RecentValue{});
    gathered_at_.assign(slots.size(), 0);
    for (size_t at = 0; at < gathering.size(); ++at) {
      gathered_at_[gathering[at]] =
          static_cast<uint32_t>(at * recent_values_per_slot_);
      for (size_t place = 0; place < recent_values_per_slot_; ++place) {
        recent_values_[at * recent_values_per_slot_ + place].slot =
            static_cast<uint32_t>(gathering[at]);
      }
    }
  }
  for (size_t part = 0; part < counter.Threads(); ++part) {
    batches_.push_back(std::make_unique<FeatureBatch>());
  }
}

size_t TallyFeed::RecentKeysPerSlot(size_t slots) {
  size_t keys = 1024;
  while (keys > 16 && keys * slots > 65536) keys /= 2;
  return keys;
}

void TallyFeed::CommitRecord() {
  ++batches_[0]->records;
  // Only the stats tell how many records hold each field.
  if (count_fields_) CountFields();
  const std::vector<tamsel::RecordReport::Feature>& features =
      report_.Features();
  MakeRoom(features.size(), report_.Texts().size());
  if (hands_values_) {
    CommitValues(features);
  } else {
    CommitKeys(features);
  }
  for (size_t part = 0; part < parts_; ++part) {
    const FeatureBatch& batch = *batches_[part];
    if (batch.Size() >= kBatchFeatures || batch.text_bytes >= kBatchTextBytes) {
      HandOver(part);
    }
  }
  if (counter_.Parts() != parts_) Repartition();
}

void TallyFeed::HandOver(size_t part) {
  batches_[part]->parts = parts_;
  batches_[part] = counter_.Hand(part, std::move(batches_[part]));
}

void TallyFeed::Repartition() {
  for (size_t part = 0; part < parts_; ++part) {
    if (!batches_[part]->Empty()) HandOver(part);
  }
  parts_ = counter_.Parts();
  for (size_t slot = 0; slot < part_of_.size(); ++slot) {
    part_of_[slot] = static_cast<uint32_t>(TallyCounter::PartOf(slot, parts_));
  }
}

void TallyFeed::CommitKeys(
    const std::vector<tamsel::RecordReport::Feature>& features) {
  const uint8_t* const discrete = discrete_.data();
  uint64_t* const recent_keys = recent_.data();
  const size_t recent_per_slot = recent_per_slot_;
  // With one batch the keys go straight into it; with more they are staged,
  // then dealt to their batches once filtered. Either way their count stays
  // in a register: a batch's count, read and written through memory for
  // each feature, held the loop up.
  FeatureBatch& only = *batches_[0];
  const bool direct = parts_ == 1;
  if (!direct && staging_.size() < features.size()) {
    staging_.resize(features.size());
  }
  FeatureBatch::Key* const kept =
      direct ? only.keys.data() + only.key_count : staging_.data();
  uint32_t count = 0;
  for (const tamsel::RecordReport::Feature& feature : features) {
    count += OfferKey(recent_keys, recent_per_slot, KeyOf(feature, discrete),
                      feature, kept[count]);
  }
  if (direct) {
    only.key_count += count;
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    FeatureBatch& batch = BatchOf(kept[i].slot);
    batch.keys[batch.key_count++] = kept[i];
  }
}

void TallyFeed::CommitValues(
    const std::vector<tamsel::RecordReport::Feature>& features) {
  const bool gathering = !recent_values_.empty();
  // What the loops read of the feed, in locals: the texts they write could,
  // for all the compiler knows, be any member, which it would then load
  // again for each feature.
  const uint8_t* const discrete = discrete_.data();
  const uint8_t* const every_value = every_value_.data();
  const uint32_t* const part_of = part_of_.data();
  const std::unique_ptr<FeatureBatch>* const batches = batches_.data();
  uint64_t* const recent_keys = recent_.data();
  const size_t recent_per_slot = recent_per_slot_;
  RecentValue* const recent_values = recent_values_.data();
  const uint32_t* const gathered_at = gathered_at_.data();
  const size_t pair_bits = (recent_values_per_slot_ - 1) & ~size_t{1};
  // The two places a value may take: by the low bits of its hash, the pair
  // of its slot's places it falls into.
  const auto pair_of = [&](size_t slot, uint64_t hash) {
    return &recent_values[gathered_at[slot] + (hash & pair_bits)];
  };
  if (gathering) {
    // The places of the record's values are fetched first, so that their
    // misses overlap.
    for (const tamsel::RecordReport::Feature& feature : features) {
      if (every_value[feature.slot] == 0) continue;
      const RecentValue* const pair =
          pair_of(feature.slot, static_cast<uint64_t>(feature.value_hash));
      __builtin_prefetch(pair);
      __builtin_prefetch(reinterpret_cast<const char*>(pair + 2) - 1);
    }
  }
  const char* const texts = report_.Texts().data();
  for (const tamsel::RecordReport::Feature& feature : features) {
    const size_t slot = feature.slot;
    const uint64_t key = KeyOf(feature, discrete);
    FeatureBatch& batch = *batches[part_of[slot]];
    if (every_value[slot] == 0) {
      // Only the stats want it.
      batch.key_count += OfferKey(recent_keys, recent_per_slot, key, feature,
                                  batch.keys[batch.key_count]);
      continue;
    }
    const char* const text = texts + feature.text_begin;
    if (!gathering || feature.text_size > tamsel::kShortText) {
      AddValueToBatch(slot, key, feature.id, feature.bucket, text,
                      feature.text_size);
      continue;
    }
    GatherValue(feature, key, text, batch, pair_of(slot, key));
  }
}

size_t TallyFeed::RecentValuesPerSlot(size_t slots, size_t wanted) {
  // 8,192 values of 48 bytes in all, in pairs: none for more than 4,096
  // slots.
  size_t values = std::max<size_t>(wanted, 2);
  while (values > 2 && values * slots > 8192) values /= 2;
  return values * slots > 8192 ? 0 : values;
}

// Whether `recent` holds the value of `size` bytes at `text`, whose hash is
// `hash`: without a branch, as nothing predicts it.
bool TallyFeed::Holds(const RecentValue& recent, uint64_t hash,
                      const char* text, uint32_t size) {
  return (recent.hash == hash) & (recent.size == size) & (recent.count != 0) &
         tamsel::SameShortTextInRoom(recent.text, text, size);
}

void TallyFeed::GatherValue(const tamsel::RecordReport::Feature& feature,
                            uint64_t hash, const char* text,
                            FeatureBatch& batch, RecentValue* pair) {
  const uint32_t size = feature.text_size;
  // The place that holds the value, else a free one, else the one whose
  // value was met less often: the frequent values stay, and the others take
  // turns beside them. Chosen, and the value counted, without a branch on
  // what the places hold.
  const bool in_first = Holds(pair[0], hash, text, size);
  const bool in_second = Holds(pair[1], hash, text, size);
  const bool held = in_first | in_second;
  const size_t way = size_t{in_second} |
                     (size_t{!held} & size_t{pair[1].count < pair[0].count});
  RecentValue& recent = pair[way];
  // The value in the place is copied to the batch in any case, and kept
  // only when it gives up its place.
  batch.gathered[batch.gathered_count] = recent;
  batch.gathered_count += size_t{!held} & size_t{recent.count != 0};
  // What else the place holds is the value's own already when it held it;
  // its slot is the place's.
  recent.hash = hash;
  recent.id = feature.id;
  recent.bucket = feature.bucket;
  recent.size = size;
  std::memcpy(recent.text, text, tamsel::kShortText);
  recent.count = (recent.count & (0 - uint32_t{held})) + 1;
  // Handed over before its count could overflow.
  if (recent.count == UINT32_MAX) {
    AddRecentToBatch(recent);
    recent.count = 0;
  }
}

void TallyFeed::AddRecentToBatch(const RecentValue& recent) {
  FeatureBatch& batch = BatchOf(recent.slot);
  batch.gathered[batch.gathered_count++] = recent;
}

void TallyFeed::AddValueToBatch(size_t slot, uint64_t hash, int64_t id,
                                int32_t bucket, const char* text,
                                uint32_t size) {
  FeatureBatch& batch = BatchOf(slot);
  FeatureBatch::Feature& feature = batch.features[batch.feature_count++];
  feature.key = hash;
  feature.id = id;
  feature.bucket = bucket;
  feature.slot = static_cast<uint32_t>(slot);
  feature.text_begin = static_cast<uint32_t>(batch.text_bytes);
  feature.text_size = size;
  tamsel::CopyText(&batch.texts[batch.text_bytes], text, size);
  batch.text_bytes += size;
}

void TallyFeed::MakeRoom(size_t features, size_t text_bytes) {
  // Only the lists this feed fills, once for each record.
  for (size_t part = 0; part < parts_; ++part) {
    FeatureBatch* const batch = batches_[part].get();
    if (hands_values_) {
      GrowTo(batch->features, batch->feature_count + features);
      GrowTo(batch->texts, batch->text_bytes + text_bytes);
    }
    if (!recent_values_.empty()) {
      // One more, for the place after them (see FeatureBatch::gathered).
      GrowTo(batch->gathered, batch->gathered_count + features + 1);
    }
    if (hands_keys_) GrowTo(batch->keys, batch->key_count + features);
  }
}

void TallyFeed::CountFields() {
  for (const uint32_t word : report_.FieldWords()) {
    AddFields(word, report_.FieldBits(word));
  }
  // A plane's bit overflows at 2^kPlanes records.
  if (++records_in_planes_ == (uint32_t{1} << kPlanes) - 1) SpillPlanes();
}

void TallyFeed::AddFields(size_t word, uint64_t bits) {
  uint64_t* const planes = &planes_[word * kPlanes];
  for (size_t plane = 0; bits != 0; ++plane) {
    const uint64_t carries = planes[plane] & bits;
    planes[plane] ^= bits;
    bits = carries;
  }
}

void TallyFeed::SpillPlanes() {
  for (size_t word = 0; word * 64 < fields_held_.size(); ++word) {
    for (size_t plane = 0; plane < kPlanes; ++plane) {
      uint64_t& bits = planes_[word * kPlanes + plane];
      for (; bits != 0; bits &= bits - 1) {
        const size_t slot =
            word * 64 + static_cast<size_t>(__builtin_ctzll(bits));
        fields_held_[slot] += uint64_t{1} << plane;
      }
    }
  }
  records_in_planes_ = 0;
}

void TallyFeed::Flush() {
  SpillPlanes();
  MakeRoom(recent_values_.size(), 0);
  for (RecentValue& recent : recent_values_) {
    if (recent.count != 0) {
      AddRecentToBatch(recent);
      recent.count = 0;
    }
  }
  for (size_t part = 0; part < parts_; ++part) {
    std::vector<uint64_t>& counts = batches_[part]->field_counts;
    counts.assign(fields_held_.size(), 0);
    for (size_t slot = 0; slot < fields_held_.size(); ++slot) {
      if (part_of_[slot] == part) counts[slot] = fields_held_[slot];
    }
    HandOver(part);
  }
  std::fill(fields_held_.begin(), fields_held_.end(), 0);
}

}  // namespace dududura_extract
