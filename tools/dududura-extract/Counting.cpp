#include "Counting.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace dududura_extract {

namespace {

// A batch is handed over once it holds this many values, or texts of this
// many bytes.
constexpr size_t kBatchValues = 16384;
constexpr size_t kBatchTextBytes = size_t{1} << 20;

// The largest power of two at most `wanted` and at most `total` / `slots`;
// 0 when that is below `least`.
size_t PlacesPerSlot(size_t wanted, size_t total, size_t slots, size_t least) {
  size_t places = wanted;
  while (places >= least && places * slots > total) places /= 2;
  return places >= least ? places : 0;
}

}  // namespace

TallyCounter::TallyCounter(const tamsel::FeaHash& schema, TallyWants wants,
                           int threads, size_t max_waiting)
    : tally_(std::make_unique<Tally>(schema, wants)),
      max_waiting_(max_waiting),
      queues_(static_cast<size_t>(std::max(threads, 1))) {
  for (Queue& queue : queues_) {
    queue.thread = std::thread([this, &queue] { CountAll(queue); });
  }
}

TallyCounter::~TallyCounter() { Stop(); }

std::unique_ptr<FeatureBatch> TallyCounter::Hand(
    size_t thread, std::unique_ptr<FeatureBatch> batch) {
  Queue& queue = queues_[thread];
  std::unique_lock<std::mutex> lock(mutex_);
  room_changed_.wait(lock, [&] {
    return queue.waiting.size() < max_waiting_ || failure_ != nullptr;
  });
  // After a failure the counts are lost anyway: the batch is dropped.
  if (failure_ == nullptr && !batch->Empty()) {
    queue.waiting.push_back(std::move(batch));
    queue.work_changed.notify_one();
  } else {
    batch->Clear();
    spare_.push_back(std::move(batch));
  }
  if (spare_.empty()) return std::make_unique<FeatureBatch>();
  std::unique_ptr<FeatureBatch> empty = std::move(spare_.back());
  spare_.pop_back();
  return empty;
}

void TallyCounter::CountAll(Queue& queue) {
  for (;;) {
    std::unique_ptr<FeatureBatch> batch;
    bool was_full = false;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      queue.work_changed.wait(
          lock, [&] { return closing_ || !queue.waiting.empty(); });
      if (queue.waiting.empty()) return;  // closing, and all is counted
      was_full = queue.waiting.size() >= max_waiting_;
      batch = std::move(queue.waiting.front());
      queue.waiting.pop_front();
    }
    // Only a full queue keeps a worker waiting.
    if (was_full) room_changed_.notify_all();
    try {
      tally_->Count(*batch);
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (failure_ == nullptr) failure_ = std::current_exception();
      for (Queue& any : queues_) any.waiting.clear();
      room_changed_.notify_all();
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
  for (Queue& queue : queues_) queue.work_changed.notify_one();
  for (Queue& queue : queues_) {
    if (queue.thread.joinable()) queue.thread.join();
  }
  if (failure_ != nullptr && tally_ != nullptr) Abandon(std::move(tally_));
}

void TallyCounter::Abandon(std::unique_ptr<Tally> tally) {
  // Kept where the process can reach them, so that no leak checker reports
  // them; without room even for that, dropped.
  static auto* const abandoned = new std::deque<std::unique_ptr<Tally>>();
  try {
    abandoned->push_back(std::move(tally));
  } catch (...) {
    static_cast<void>(tally.release());
  }
}

std::unique_ptr<Tally> TallyCounter::Finish() {
  Stop();
  if (failure_ != nullptr) std::rethrow_exception(failure_);
  return std::move(tally_);
}

TallyFeed::TallyFeed(TallyCounter& counter, size_t gathered_per_slot)
    : counter_(counter) {
  const Tally& tally = counter.Counts();
  const std::vector<Tally::Slot>& slots = tally.Slots();
  const TallyWants wants = tally.Wants();
  // The texts are for the vocabulary, the fields for the stats.
  sink_.keep_texts = wants.vocab;
  if (wants.stats) sink_.has_field.assign(slots.size(), 0);
  sink_.wanted.resize(slots.size());
  ReadWanted();
  field_counts_.assign(slots.size(), 0);
  // Up to 1,024 keys a slot and 64 Ki keys (512 KiB) in all, 16 at least.
  keys_per_slot_ =
      std::max<size_t>(PlacesPerSlot(1024, 65536, slots.size(), 16), 16);
  if (wants.stats) recent_keys_.assign(slots.size() * keys_per_slot_, 0);
  size_t gathering = 0;
  for (size_t slot = 0; slot < slots.size(); ++slot) {
    SlotRoute& route = routes_.emplace_back();
    route.thread = static_cast<uint32_t>(counter.ThreadOf(slot));
    route.discrete = slots[slot].discrete;
    route.every_value = wants.vocab && route.discrete;
    if (route.every_value) ++gathering;
  }
  // Up to 8,192 gathered values (384 KiB) in all.
  if (gathered_per_slot != 0 && gathering != 0) {
    values_per_slot_ = PlacesPerSlot(gathered_per_slot, 8192, gathering, 2);
  }
  for (size_t slot = 0; slot < routes_.size(); ++slot) {
    SlotRoute& route = routes_[slot];
    if (values_per_slot_ == 0 || !route.every_value) continue;
    route.gathered_at = static_cast<uint32_t>(recent_values_.size());
    // What else a place holds is its value's; its slot is the place's.
    CountedValue free{};
    free.slot = static_cast<uint32_t>(slot);
    recent_values_.resize(recent_values_.size() + values_per_slot_, free);
  }
  for (size_t thread = 0; thread < counter.Threads(); ++thread) {
    batches_.push_back(std::make_unique<FeatureBatch>());
  }
}

inline CountedValue& TallyFeed::Add(const tamsel::FeatureSink::Feature& feature,
                                    uint64_t key, FeatureBatch& batch) {
  // The batch has room for it (see CommitRecord).
  CountedValue& value = batch.values[batch.value_count++];
  value.key = key;
  value.id = feature.id;
  value.bucket = feature.bucket;
  value.slot = feature.slot;
  value.count = 1;
  value.text_size = feature.text_size;
  return value;
}

void TallyFeed::CommitRecord() {
  ++records_;
  // Every slot's mark, without a branch: a loop the compiler makes into
  // vector additions.
  const uint8_t* const has_field = sink_.has_field.data();
  uint64_t* const field_counts = field_counts_.data();
  for (size_t slot = 0; slot < sink_.has_field.size(); ++slot) {
    field_counts[slot] += has_field[slot];
  }
  const std::vector<tamsel::FeatureSink::Feature>& features = sink_.features;
  // What the loop reads of the feed, in locals: the texts it writes could,
  // for all the compiler knows, be any member, which it would then load
  // again for each feature.
  const SlotRoute* const routes = routes_.data();
  const std::unique_ptr<FeatureBatch>* const batches = batches_.data();
  CountedValue* const recent_values = recent_values_.data();
  const size_t pair_bits = (values_per_slot_ - 1) & ~size_t{1};
  const auto pair_of = [&](const tamsel::FeatureSink::Feature& feature) {
    return recent_values + routes[feature.slot].gathered_at +
           (static_cast<uint64_t>(feature.value_hash) & pair_bits);
  };
  // Room in every batch for a key and a value of each feature, and one more
  // value (see Gather).
  for (size_t thread = 0; thread < batches_.size(); ++thread) {
    FeatureBatch& batch = *batches[thread];
    FeatureBatch::MakeRoom(batch.keys, batch.key_count, features.size());
    FeatureBatch::MakeRoom(batch.values, batch.value_count,
                           features.size() + 1);
  }
  if (values_per_slot_ != 0) {
    // The places of the record's values among the recent values are fetched
    // first, so that their misses overlap.
    for (const tamsel::FeatureSink::Feature& feature : features) {
      if (!routes[feature.slot].every_value) continue;
      const CountedValue* const pair = pair_of(feature);
      __builtin_prefetch(pair);
      __builtin_prefetch(reinterpret_cast<const char*>(pair + 2) - 1);
    }
  }
  for (const tamsel::FeatureSink::Feature& feature : features) {
    const SlotRoute& route = routes[feature.slot];
    FeatureBatch& batch = *batches[route.thread];
    const uint64_t key = KeyOf(feature);
    if (!route.every_value) {
      // A key met lately changes no stats; the others are kept, without a
      // branch on whether the key was met, as nothing predicts it. The key 0
      // marks a free place: never taken for met.
      uint64_t& recent = RecentKey(feature.slot, key);
      const uint64_t before = recent;
      recent = key;
      batch.keys[batch.key_count] = {key, feature.bucket, feature.slot};
      batch.key_count += uint32_t{before != key} | uint32_t{key == 0};
      continue;
    }
    const char* const text = sink_.texts.data() + feature.text_begin;
    if (feature.text_size <= CountedValue::kShortText) {
      char padded[CountedValue::kShortText];
      LoadShortText(text, feature.text_size, padded);
      if (values_per_slot_ != 0) {
        Gather(feature, padded, pair_of(feature), batch);
      } else {
        std::memcpy(Add(feature, key, batch).text, padded,
                    CountedValue::kShortText);
      }
      continue;
    }
    Add(feature, key, batch).SetTextBegin(batch.texts.size());
    batch.texts.append(text, feature.text_size);
  }
  for (size_t thread = 0; thread < batches_.size(); ++thread) {
    const FeatureBatch& batch = *batches[thread];
    if (batch.value_count >= kBatchValues || batch.key_count >= kBatchValues ||
        batch.texts.size() >= kBatchTextBytes) {
      HandOver(thread);
    }
  }
}

void TallyFeed::Gather(const tamsel::FeatureSink::Feature& feature,
                       const char* text, CountedValue* pair,
                       FeatureBatch& batch) {
  const auto hash = static_cast<uint64_t>(feature.value_hash);
  const uint32_t size = feature.text_size;
  const auto holds = [&](const CountedValue& recent) {
    return (recent.count != 0) & (recent.key == hash) &
           (recent.text_size == size) & SameShortText(recent.text, text, size);
  };
  // The place that holds the value, else a free one (whose count is 0), else
  // that of the value met less often: the frequent values stay, and the
  // others take turns beside them. Chosen, and the value counted, without a
  // branch on what the places hold, as nothing predicts it.
  const bool in_first = holds(pair[0]);
  const bool in_second = holds(pair[1]);
  const bool held = in_first | in_second;
  const size_t way = size_t{in_second} |
                     (size_t{!held} & size_t{pair[1].count < pair[0].count});
  CountedValue& place = pair[way];
  // The value in the place is written to the batch in any case, and kept
  // only when it gives up its place (the batch has room for it).
  batch.values[batch.value_count] = place;
  batch.value_count += size_t{!held} & size_t{place.count != 0};
  place.key = hash;
  place.id = feature.id;
  place.bucket = feature.bucket;
  place.text_size = size;
  std::memcpy(place.text, text, CountedValue::kShortText);
  place.count = (place.count & (0 - uint32_t{held})) + 1;
  // Handed over before its count could overflow.
  if (place.count == UINT32_MAX) {
    batch.Add() = place;
    place.count = 0;
  }
}

void TallyFeed::HandOver(size_t thread) {
  batches_[thread] = counter_.Hand(thread, std::move(batches_[thread]));
  ReadWanted();
}

void TallyFeed::ReadWanted() {
  const Tally& tally = counter_.Counts();
  for (size_t slot = 0; slot < sink_.wanted.size(); ++slot) {
    sink_.wanted[slot] = tally.Wanted(slot) ? 1 : 0;
  }
}

void TallyFeed::Flush() {
  for (CountedValue& recent : recent_values_) {
    if (recent.count != 0) {
      batches_[routes_[recent.slot].thread]->Add() = recent;
    }
    recent.count = 0;
  }
  batches_[0]->records = records_;
  records_ = 0;
  for (size_t thread = 0; thread < batches_.size(); ++thread) {
    std::vector<uint64_t>& counts = batches_[thread]->field_counts;
    counts.assign(field_counts_.size(), 0);
    for (size_t slot = 0; slot < field_counts_.size(); ++slot) {
      if (routes_[slot].thread == thread) counts[slot] = field_counts_[slot];
    }
    HandOver(thread);
  }
  std::fill(field_counts_.begin(), field_counts_.end(), 0);
}

}  // namespace dududura_extract
