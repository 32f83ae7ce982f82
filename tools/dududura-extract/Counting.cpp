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
  tally_->Settle();
  return std::move(tally_);
}

TallyFeed::TallyFeed(TallyCounter& counter)
    : counter_(counter),
      counts_(counter.Counts()),
      wants_(counts_.Wants()),
      recent_(wants_.stats ? counts_.Slots().size() * kRecentKeys : 0, 0),
      filling_(counter.Parts()) {
  for (size_t i = 0; i < counts_.Slots().size(); ++i) {
    discrete_.push_back(counts_.Slots()[i].discrete ? 1 : 0);
    part_of_.push_back(static_cast<uint32_t>(counter.PartOf(i)));
  }
  for (Filling& filling : filling_) {
    filling.batch = std::make_unique<FeatureBatch>();
  }
}

void TallyFeed::BeginRecord() {
  for (Filling& filling : filling_) {
    FeatureBatch& batch = *filling.batch;
    batch.fields.resize(filling.fields_before);
    batch.features.resize(filling.features_before);
    batch.texts.resize(filling.texts_before);
  }
}

bool TallyFeed::OnField(size_t slot) {
  filling_[part_of_[slot]].batch->fields.push_back(static_cast<uint32_t>(slot));
  return counts_.Hears(slot);
}

void TallyFeed::OnFeature(size_t slot, std::string_view text,
                          int64_t value_hash, int32_t bucket, int64_t id) {
  const bool discrete = discrete_[slot] != 0;
  const bool vocab = wants_.vocab && discrete;
  // A discrete value counts by its hash, another feature by its bucket.
  const uint64_t key = discrete ? static_cast<uint64_t>(value_hash)
                                : static_cast<uint64_t>(bucket);
  if (!vocab && Recent(slot, key)) return;
  FeatureBatch& batch = *filling_[part_of_[slot]].batch;
  // Written in place: a copy of a feature built apart would be read back
  // before its parts are written.
  FeatureBatch::Feature& feature = batch.features.emplace_back();
  feature.key = key;
  feature.id = id;
  feature.bucket = bucket;
  feature.slot = static_cast<uint32_t>(slot);
  feature.text_begin = static_cast<uint32_t>(batch.texts.size());
  feature.text_size = vocab ? static_cast<uint32_t>(text.size()) : 0;
  if (vocab) batch.texts.append(text.data(), text.size());
}

void TallyFeed::CommitRecord() {
  ++filling_[0].batch->records;
  for (size_t part = 0; part < filling_.size(); ++part) {
    Filling& filling = filling_[part];
    const std::vector<FeatureBatch::Feature>& features =
        filling.batch->features;
    if (wants_.stats) {
      for (size_t i = filling.features_before; i < features.size(); ++i) {
        const FeatureBatch::Feature& feature = features[i];
        recent_[feature.slot * kRecentKeys + feature.key % kRecentKeys] =
            feature.key;
      }
    }
    if (features.size() >= kBatchFeatures ||
        filling.batch->texts.size() >= kBatchTextBytes) {
      filling.batch = counter_.Hand(part, std::move(filling.batch));
    }
    filling.fields_before = filling.batch->fields.size();
    filling.features_before = filling.batch->features.size();
    filling.texts_before = filling.batch->texts.size();
  }
}

void TallyFeed::Flush() {
  for (size_t part = 0; part < filling_.size(); ++part) {
    Filling& filling = filling_[part];
    filling.batch = counter_.Hand(part, std::move(filling.batch));
    filling.fields_before = filling.features_before = filling.texts_before = 0;
  }
}

}  // namespace dududura_extract
