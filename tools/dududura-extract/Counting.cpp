#include "Counting.h"

#include <algorithm>
#include <utility>

namespace dududura_extract {

namespace {

// A batch is handed over once it holds this many features, or texts of this
// many bytes.
constexpr size_t kBatchFeatures = 16384;
constexpr size_t kBatchTextBytes = size_t{1} << 20;

// Adds a feature to `features`, written in place: a copy of a feature built
// apart would be read back before its parts are written, and wait for them.
void AddFeature(std::vector<FeatureBatch::Feature>& features, uint64_t key,
                const tamsel::RecordReport::Feature& heard,
                uint32_t text_begin) {
  FeatureBatch::Feature& feature = features.emplace_back();
  feature.key = key;
  feature.id = heard.id;
  feature.bucket = heard.bucket;
  feature.slot = heard.slot;
  feature.text_begin = text_begin;
  feature.text_size = heard.text_size;
}

}  // namespace

TallyCounter::TallyCounter(const tamsel::FeaHash& schema, TallyWants wants,
                           int threads, size_t max_waiting)
    : tally_(std::make_unique<Tally>(schema, wants)),
      max_waiting_(max_waiting),
      parts_(static_cast<size_t>(std::max(threads, 1))) {
  for (Part& part : parts_) {
    part.thread = std::thread([this, &part] { CountAll(part); });
  }
}

TallyCounter::~TallyCounter() { Stop(); }

std::unique_ptr<FeatureBatch> TallyCounter::Hand(
    size_t at, std::unique_ptr<FeatureBatch> batch) {
  Part& part = parts_[at];
  std::unique_lock<std::mutex> lock(mutex_);
  waiting_changed_.wait(lock, [&] {
    return part.waiting.size() < max_waiting_ || failure_ != nullptr;
  });
  // After a failure the counts are lost anyway: the batch is dropped.
  if (failure_ == nullptr && !batch->Empty()) {
    part.waiting.push_back(std::move(batch));
    waiting_changed_.notify_all();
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
    {
      std::unique_lock<std::mutex> lock(mutex_);
      waiting_changed_.wait(lock,
                            [&] { return closing_ || !part.waiting.empty(); });
      if (part.waiting.empty()) return;  // closing, and all is counted
      batch = std::move(part.waiting.front());
      part.waiting.pop_front();
    }
    waiting_changed_.notify_all();
    try {
      // The threads count slots of their own: no two touch the same counts.
      tally_->Count(*batch);
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (failure_ == nullptr) failure_ = std::current_exception();
      for (Part& any : parts_) any.waiting.clear();
      waiting_changed_.notify_all();
      return;
    }
    batch->Clear();
    std::lock_guard<std::mutex> lock(mutex_);
    spare_.push_back(std::move(batch));
  }
}

void TallyCounter::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
  }
  waiting_changed_.notify_all();
  for (Part& part : parts_) {
    if (part.thread.joinable()) part.thread.join();
  }
}

std::unique_ptr<Tally> TallyCounter::Finish() {
  Stop();
  if (failure_ != nullptr) std::rethrow_exception(failure_);
  return std::move(tally_);
}

TallyFeed::TallyFeed(TallyCounter& counter)
    : counter_(counter),
      // The texts are for the vocabulary.
      report_(counter.Counts().HearsFlags(), counter.Counts().Wants().vocab),
      recent_per_slot_(RecentKeysPerSlot(counter.Counts().Slots().size())),
      fields_held_(counter.Counts().Slots().size(), 0),
      planes_((fields_held_.size() + 63) / 64 * kPlanes, 0) {
  const std::vector<Tally::Slot>& slots = counter.Counts().Slots();
  const TallyWants wants = counter.Counts().Wants();
  if (wants.stats) recent_.assign(slots.size() * recent_per_slot_, 0);
  for (size_t i = 0; i < slots.size(); ++i) {
    discrete_.push_back(slots[i].discrete ? 1 : 0);
    every_value_.push_back(slots[i].discrete && wants.vocab ? 1 : 0);
    part_of_.push_back(static_cast<uint32_t>(counter.PartOf(i)));
  }
  for (size_t part = 0; part < counter.Parts(); ++part) {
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
  CountFields();
  const std::vector<tamsel::RecordReport::Feature>& features =
      report_.Features();
  MakeRoomForKeys(features.size());
  for (const tamsel::RecordReport::Feature& heard : features) {
    const size_t slot = heard.slot;
    // A discrete value counts by its hash, another feature by its bucket.
    const uint64_t key = discrete_[slot] != 0
                             ? static_cast<uint64_t>(heard.value_hash)
                             : static_cast<uint64_t>(heard.bucket);
    FeatureBatch& batch = BatchOf(slot);
    if (every_value_[slot] == 0) {
      // Only the stats hear it: kept unless it is among the recent keys,
      // which most such features are. Written in any case, and counted
      // without a branch on the lookup, so that the lookups overlap.
      uint64_t& recent = RecentPlace(slot, key);
      const uint64_t before = recent;
      recent = key;
      FeatureBatch::Key& kept = batch.keys[batch.key_count];
      kept.key = key;
      kept.slot = heard.slot;
      kept.bucket = heard.bucket;
      // The key 0 marks a free place of the filter: always kept.
      batch.key_count += uint32_t{key == 0} | uint32_t{before != key};
      continue;
    }
    AddFeature(batch.features, key, heard,
               static_cast<uint32_t>(batch.texts.size()));
    const std::string_view text = report_.Text(heard);
    batch.texts.append(text.data(), text.size());
  }
  for (size_t part = 0; part < batches_.size(); ++part) {
    const FeatureBatch& batch = *batches_[part];
    if (batch.Size() >= kBatchFeatures ||
        batch.texts.size() >= kBatchTextBytes) {
      batches_[part] = counter_.Hand(part, std::move(batches_[part]));
    }
  }
}

void TallyFeed::MakeRoomForKeys(size_t features) {
  for (const std::unique_ptr<FeatureBatch>& batch : batches_) {
    const size_t needed = batch->key_count + features;
    if (batch->keys.size() < needed) {
      batch->keys.resize(std::max(needed, 2 * batch->keys.size()));
    }
  }
}

void TallyFeed::CountFields() {
  // The roads meet the fields by schema order or by id, mostly a word's
  // slots together; a word met again adds other bits, as a record holds
  // each field once.
  size_t word = 0;
  uint64_t bits = 0;
  for (const uint32_t slot : report_.Fields()) {
    if (slot / 64 != word) {
      if (bits != 0) AddFields(word, bits);
      word = slot / 64;
      bits = 0;
    }
    bits |= uint64_t{1} << (slot % 64);
  }
  if (bits != 0) AddFields(word, bits);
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
  for (size_t part = 0; part < batches_.size(); ++part) {
    std::vector<uint64_t>& counts = batches_[part]->field_counts;
    counts.assign(fields_held_.size(), 0);
    for (size_t slot = 0; slot < fields_held_.size(); ++slot) {
      if (part_of_[slot] == part) counts[slot] = fields_held_[slot];
    }
    batches_[part] = counter_.Hand(part, std::move(batches_[part]));
  }
  std::fill(fields_held_.begin(), fields_held_.end(), 0);
}

}  // namespace dududura_extract
