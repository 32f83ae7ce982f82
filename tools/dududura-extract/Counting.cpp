#include "Counting.h"

#include <utility>

namespace dududura_extract {

namespace {

// A batch is handed over once it holds this many features, or texts of this
// many bytes.
constexpr size_t kBatchFeatures = 16384;
constexpr size_t kBatchTextBytes = size_t{1} << 20;

}  // namespace

TallyCounter::TallyCounter(const tamsel::FeaHash& schema, TallyWants wants,
                           size_t max_waiting)
    : tally_(std::make_unique<Tally>(schema, wants)),
      max_waiting_(max_waiting) {
  thread_ = std::thread([this] { CountAll(); });
}

TallyCounter::~TallyCounter() { Stop(); }

std::unique_ptr<FeatureBatch> TallyCounter::Hand(
    std::unique_ptr<FeatureBatch> batch) {
  std::unique_lock<std::mutex> lock(mutex_);
  waiting_changed_.wait(lock, [&] {
    return waiting_.size() < max_waiting_ || failure_ != nullptr;
  });
  // After a failure the counts are lost anyway: the batch is dropped.
  if (failure_ == nullptr && !batch->Empty()) {
    waiting_.push_back(std::move(batch));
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

void TallyCounter::CountAll() {
  for (;;) {
    std::unique_ptr<FeatureBatch> batch;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      waiting_changed_.wait(lock,
                            [&] { return closing_ || !waiting_.empty(); });
      if (waiting_.empty()) return;  // closing, and all is counted
      batch = std::move(waiting_.front());
      waiting_.pop_front();
    }
    waiting_changed_.notify_all();
    try {
      tally_->Count(*batch);
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      failure_ = std::current_exception();
      waiting_.clear();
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
  if (thread_.joinable()) thread_.join();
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
      batch_(std::make_unique<FeatureBatch>()) {
  for (const Tally::Slot& slot : counts_.Slots()) {
    discrete_.push_back(slot.discrete ? 1 : 0);
  }
}

void TallyFeed::BeginRecord() {
  batch_->fields.resize(fields_before_);
  batch_->features.resize(features_before_);
  batch_->texts.resize(texts_before_);
}

bool TallyFeed::OnField(size_t slot) {
  batch_->fields.push_back(static_cast<uint32_t>(slot));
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
  // Written in place: a copy of a feature built apart would be read back
  // before its parts are written.
  FeatureBatch::Feature& feature = batch_->features.emplace_back();
  feature.key = key;
  feature.id = id;
  feature.bucket = bucket;
  feature.slot = static_cast<uint32_t>(slot);
  feature.text_begin = static_cast<uint32_t>(batch_->texts.size());
  feature.text_size = vocab ? static_cast<uint32_t>(text.size()) : 0;
  if (vocab) batch_->texts.append(text.data(), text.size());
}

void TallyFeed::CommitRecord() {
  ++batch_->records;
  if (wants_.stats) {
    for (size_t i = features_before_; i < batch_->features.size(); ++i) {
      const FeatureBatch::Feature& feature = batch_->features[i];
      recent_[feature.slot * kRecentKeys + feature.key % kRecentKeys] =
          feature.key;
    }
  }
  if (batch_->features.size() >= kBatchFeatures ||
      batch_->texts.size() >= kBatchTextBytes) {
    batch_ = counter_.Hand(std::move(batch_));
  }
  fields_before_ = batch_->fields.size();
  features_before_ = batch_->features.size();
  texts_before_ = batch_->texts.size();
}

void TallyFeed::Flush() {
  batch_ = counter_.Hand(std::move(batch_));
  fields_before_ = features_before_ = texts_before_ = 0;
}

}  // namespace dududura_extract
