#include "Counting.h"

#include <algorithm>
#include <utility>

namespace dududura_extract {

namespace {

// A batch is handed over once it holds this many features, or texts of this
// many bytes.
constexpr size_t kBatchFeatures = 16384;
constexpr size_t kBatchTextBytes = size_t{1} << 20;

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
      counts_(counter.Counts()),
      wants_(counts_.Wants()),
      recent_per_slot_(RecentKeysPerSlot(counts_.Slots().size())),
      recent_(wants_.stats ? counts_.Slots().size() * recent_per_slot_ : 0, 0),
      fields_held_(counts_.Slots().size(), 0),
      filling_(counter.Parts()) {
  for (size_t i = 0; i < counts_.Slots().size(); ++i) {
    const bool discrete = counts_.Slots()[i].discrete;
    discrete_.push_back(discrete ? 1 : 0);
    every_value_.push_back(discrete && wants_.vocab ? 1 : 0);
    part_of_.push_back(static_cast<uint32_t>(counter.PartOf(i)));
  }
  for (Filling& filling : filling_) {
    filling.batch = std::make_unique<FeatureBatch>();
  }
}

size_t TallyFeed::RecentKeysPerSlot(size_t slots) {
  size_t keys = 1024;
  while (keys > 16 && keys * slots > 65536) keys /= 2;
  return keys;
}

void TallyFeed::BeginRecord() {
  // Nothing to forget, but when the extractor begins a record again.
  if (!fields_now_.empty()) ForgetRecord();
}

void TallyFeed::ForgetRecord() {
  for (Filling& filling : filling_) {
    FeatureBatch& batch = *filling.batch;
    batch.features.resize(filling.features_before);
    batch.texts.resize(filling.texts_before);
  }
  fields_now_.clear();
}

bool TallyFeed::OnField(size_t slot) {
  fields_now_.push_back(static_cast<uint32_t>(slot));
  return counts_.Hears(slot);
}

void TallyFeed::OnFeature(size_t slot, std::string_view text,
                          int64_t value_hash, int32_t bucket, int64_t id) {
  const bool discrete = discrete_[slot] != 0;
  const bool vocab = every_value_[slot] != 0;
  FeatureBatch& batch = *filling_[part_of_[slot]].batch;
  // Written in place: a copy of a feature built apart would be read back
  // before its parts are written.
  FeatureBatch::Feature& feature = batch.features.emplace_back();
  // A discrete value counts by its hash, another feature by its bucket.
  feature.key = discrete ? static_cast<uint64_t>(value_hash)
                         : static_cast<uint64_t>(bucket);
  feature.id = id;
  feature.bucket = bucket;
  feature.slot = static_cast<uint32_t>(slot);
  feature.text_begin = static_cast<uint32_t>(batch.texts.size());
  feature.text_size = vocab ? static_cast<uint32_t>(text.size()) : 0;
  if (vocab) batch.texts.append(text.data(), text.size());
  // The key's place in the recent keys is fetched now, so that the record's
  // filtering finds it in the cache.
  if (wants_.stats) {
    __builtin_prefetch(&RecentPlace(slot, feature.key), 1);
  }
}

void TallyFeed::CommitRecord() {
  ++filling_[0].batch->records;
  // The record's own fields only: a wide schema costs no more per record.
  for (const uint32_t slot : fields_now_) ++fields_held_[slot];
  fields_now_.clear();
  for (size_t part = 0; part < filling_.size(); ++part) {
    Filling& filling = filling_[part];
    if (wants_.stats) LeaveOutRecent(filling);
    if (filling.batch->features.size() >= kBatchFeatures ||
        filling.batch->texts.size() >= kBatchTextBytes) {
      filling.batch = counter_.Hand(part, std::move(filling.batch));
    }
    filling.features_before = filling.batch->features.size();
    filling.texts_before = filling.batch->texts.size();
  }
}

void TallyFeed::LeaveOutRecent(Filling& filling) {
  // Done for the whole record at once, and without a branch on the outcome,
  // so that the lookups, which mostly miss the first-level cache, overlap.
  std::vector<FeatureBatch::Feature>& features = filling.batch->features;
  size_t kept = filling.features_before;
  for (size_t i = filling.features_before; i < features.size(); ++i) {
    const uint64_t key = features[i].key;
    const uint32_t slot = features[i].slot;
    uint64_t& recent = RecentPlace(slot, key);
    const uint64_t before = recent;
    recent = key;
    // The vocabulary hears every discrete value; the key 0 marks a free
    // place of the filter. Bitwise, so that no branch waits on the lookup.
    const unsigned keep = unsigned{every_value_[slot]} | unsigned{key == 0} |
                          unsigned{before != key};
    features[kept] = features[i];
    kept += keep;
  }
  features.resize(kept);
}

void TallyFeed::Flush() {
  for (size_t part = 0; part < filling_.size(); ++part) {
    Filling& filling = filling_[part];
    std::vector<uint64_t>& counts = filling.batch->field_counts;
    counts.assign(fields_held_.size(), 0);
    for (size_t slot = 0; slot < fields_held_.size(); ++slot) {
      if (part_of_[slot] == part) counts[slot] = fields_held_[slot];
    }
    filling.batch = counter_.Hand(part, std::move(filling.batch));
    filling.features_before = filling.texts_before = 0;
  }
  std::fill(fields_held_.begin(), fields_held_.end(), 0);
}

}  // namespace dududura_extract
