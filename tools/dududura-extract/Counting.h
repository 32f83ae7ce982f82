// Counting a run for --stats and --vocab beside the conversion.
//
// Each worker's extractor fills the worker's TallyFeed's sink with a record's
// fields and features; once the record has converted, the feed sorts its
// values into one batch for each counting thread (failed and rejected records
// count for nothing: the next record starts the sink afresh). There is one
// counting thread for each worker, each with its own share of the slots,
// which it counts into the run's single Tally: the tables are built once
// instead of once per worker and merged, and at -j 1 the counting runs beside
// the conversion. The counts do not depend on the number of workers.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Tally.h"
#include "tamsel/FeatureSink.h"

namespace dududura_extract {

// Runs the counting threads: the slot at `slot` in schema order is counted by
// thread ThreadOf(slot), and thread 0 counts the records too. Each thread's
// batches wait in a queue of at most `max_waiting`: a worker that hands over
// a batch while its queue is full waits for room.
class TallyCounter {
 public:
  TallyCounter(const tamsel::FeaHash& schema, TallyWants wants, int threads,
               size_t max_waiting);
  ~TallyCounter();
  TallyCounter(const TallyCounter&) = delete;
  TallyCounter& operator=(const TallyCounter&) = delete;

  const Tally& Counts() const { return *tally_; }
  size_t Threads() const { return queues_.size(); }
  size_t ThreadOf(size_t slot) const { return slot % queues_.size(); }
  // Hands over `batch`, of the slots of thread `thread`, for counting;
  // returns an empty batch to fill next.
  std::unique_ptr<FeatureBatch> Hand(size_t thread,
                                     std::unique_ptr<FeatureBatch> batch);
  // Counts what waits and stops the threads: the tally, its counts final.
  // Rethrows what stopped the counting, if anything did.
  std::unique_ptr<Tally> Finish();

 private:
  struct Queue {
    std::deque<std::unique_ptr<FeatureBatch>> waiting;
    // Wakes the thread alone: a batch for it, or the end.
    std::condition_variable work_changed;
    std::thread thread;
  };

  void CountAll(Queue& queue);
  void Stop();
  // The counts of a tally whose counting failed are never destroyed: the
  // hash tables are left in pieces by an allocation that fails while they
  // grow, and destroying them would crash the tool before it could report
  // the failure.
  static void Abandon(std::unique_ptr<Tally> tally);

  std::unique_ptr<Tally> tally_;
  const size_t max_waiting_;
  std::vector<Queue> queues_;
  std::mutex mutex_;  // guards everything below, and the queues
  // Wakes the workers waiting for room in a full queue.
  std::condition_variable room_changed_;
  std::vector<std::unique_ptr<FeatureBatch>> spare_;
  bool closing_ = false;
  std::exception_ptr failure_;
};

// What one worker hands to the counting threads of the records it converts.
class TallyFeed {
 public:
  // `gathered_per_slot`: how many values of each slot, at most, to gather
  // the occurrences of before handing them over (see `recent_values_`); 0
  // for none, else a power of two, 2 at least.
  TallyFeed(TallyCounter& counter, size_t gathered_per_slot);
  // What the tool gathers when it does: up to 256 values a slot.
  static constexpr size_t kGatheredPerSlot = 256;

  // Where the extractor notes the worker's current record.
  tamsel::FeatureSink* Sink() { return &sink_; }
  // The current record has converted: what the sink holds is counted.
  void CommitRecord();
  // Hands over all that is left, after the worker's last record.
  void Flush();

 private:
  // How the feed treats the values of a slot.
  struct SlotRoute {
    uint32_t thread = 0;  // that counts them
    bool discrete = false;
    // Whether the vocabulary counts each of them; else only the stats do.
    bool every_value = false;
    uint32_t gathered_at = 0;  // the first of its places in recent_values_
  };

  // Adds an occurrence of the value of `feature`, whose key is `key`, to
  // `batch`, without its text.
  CountedValue& Add(const tamsel::FeatureSink::Feature& feature, uint64_t key,
                    FeatureBatch& batch);
  // What the stats tell the value of `feature` by: a discrete value's
  // string hash, another feature's bucket.
  uint64_t KeyOf(const tamsel::FeatureSink::Feature& feature) const {
    return routes_[feature.slot].discrete
               ? static_cast<uint64_t>(feature.value_hash)
               : static_cast<uint64_t>(feature.bucket);
  }
  // The place among the recent keys of `key`, of the slot at `slot`.
  uint64_t& RecentKey(uint32_t slot, uint64_t key) {
    return recent_keys_[slot * keys_per_slot_ + (key & (keys_per_slot_ - 1))];
  }
  // Counts an occurrence of the short discrete value of `feature`, whose
  // text is at `text`, zeros after it to CountedValue::kShortText bytes,
  // among the recent values in `pair`, the two places it may take; a value
  // that gives up its place goes to `batch`, which has room for it.
  void Gather(const tamsel::FeatureSink::Feature& feature, const char* text,
              CountedValue* pair, FeatureBatch& batch);
  // Hands over the batch of thread `thread`, and tells the sink which
  // slots the counting still wants.
  void HandOver(size_t thread);
  // Tells the sink which slots the counting still wants.
  void ReadWanted();

  TallyCounter& counter_;
  tamsel::FeatureSink sink_;
  std::vector<SlotRoute> routes_;
  uint64_t records_ = 0;
  std::vector<uint64_t> field_counts_;  // not yet handed over, by slot
  // One per counting thread.
  std::vector<std::unique_ptr<FeatureBatch>> batches_;
  // The key this worker handed over last of the stats' values of each
  // slot, a few places a slot chosen by the low bits of the key: the
  // frequent values, which make most of a column, are not handed over again
  // and again. 0 in a free place.
  size_t keys_per_slot_ = 0;  // a power of two
  std::vector<uint64_t> recent_keys_;
  // The short discrete values this worker met last, for the vocabulary, a
  // few a slot in pairs of places chosen by the low bits of their hashes,
  // with the occurrences not yet handed over (0 in a free place): a value
  // met again while it is here is counted here, so that the frequent values
  // of a column are handed over now and then rather than at each
  // occurrence. A new value takes the place of the one of its pair met less
  // often, which is handed over. Empty when the values are not gathered.
  size_t values_per_slot_ = 0;  // a power of two, 2 at least
  std::vector<CountedValue> recent_values_;
};

}  // namespace dududura_extract
