// Counting a run for --stats and --vocab beside the conversion.
//
// Each worker's extractor reports a record's fields and features into the
// worker's TallyFeed, whose batches they join once the record has converted
// (failed and rejected records count for nothing: the next record's report
// starts afresh). The slots are shared out among the counting threads, one
// per worker (those of the stats alone once one thread no longer keeps up:
// see TallyCounter), each of which fills the slots of the run's single Tally
// that are its own with the batches handed to it: the tables are built once
// instead of once per worker and merged, and at -j 1 the counting runs beside
// the conversion. The counts do not depend on the number of workers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "Tally.h"
#include "tamsel/RecordReport.h"
#include "tamsel/ShortText.h"

namespace dududura_extract {

// Runs the counting threads. The slots are shared out among the first
// Parts() threads: the slot at `slot` in schema order is counted by thread
// PartOf(slot, Parts()), and thread 0 counts the records too. Each thread's
// batches wait in a bounded queue: a worker that hands over a batch while the
// queue is full waits for room.
//
// For the vocabulary the slots are shared out among all the threads from the
// start. The stats alone cost a thread little (a key set's lookup for the
// few keys a worker's filter lets through: a few per cent of the workers'
// time on the benchmark's records), so their counting starts on thread 0
// alone, which takes fewer cycles from the conversion, and a worker's keys go
// straight into its one batch; the slots are shared out among all the
// threads once thread 0 falls behind, as it does when most values are new.
class TallyCounter {
 public:
  TallyCounter(const tamsel::FeaHash& schema, TallyWants wants, int threads,
               size_t max_waiting);
  ~TallyCounter();
  TallyCounter(const TallyCounter&) = delete;
  TallyCounter& operator=(const TallyCounter&) = delete;

  const Tally& Counts() const { return *tally_; }
  size_t Threads() const { return parts_.size(); }
  // Among how many threads the slots are shared out now: 1 or Threads().
  size_t Parts() const { return parts_in_use_.load(std::memory_order_relaxed); }
  static size_t PartOf(size_t slot, size_t parts) { return slot % parts; }
  // Shares the slots out among all the threads from now on.
  void ShareOut() {
    parts_in_use_.store(parts_.size(), std::memory_order_relaxed);
  }
  // Hands over `batch`, of the slots of thread `part` when the slots were
  // shared out among `batch->parts` threads, for counting; returns an empty
  // batch to fill next.
  std::unique_ptr<FeatureBatch> Hand(size_t part,
                                     std::unique_ptr<FeatureBatch> batch);
  // Counts what waits and stops the threads: the tally, its counts final.
  // Rethrows what stopped the counting, if anything did.
  std::unique_ptr<Tally> Finish();

 private:
  struct Part {
    std::deque<std::unique_ptr<FeatureBatch>> waiting;
    // Wakes the thread alone: a batch for it, or the end.
    std::condition_variable work_changed;
    // Held while the thread's slots are counted.
    std::mutex counting;
    std::thread thread;
  };

  void CountAll(Part& part);
  void Count(Part& part, const FeatureBatch& batch);
  void Stop();

  std::unique_ptr<Tally> tally_;
  const size_t max_waiting_;  // batches, for each thread
  std::vector<Part> parts_;
  std::atomic<size_t> parts_in_use_;
  std::mutex mutex_;  // guards everything below, but the threads
  // Wakes the workers waiting for room in a full queue.
  std::condition_variable room_changed_;
  std::vector<std::unique_ptr<FeatureBatch>> spare_;
  bool closing_ = false;
  std::exception_ptr failure_;
};

// What one worker learns of the records it converts: the extractor writes
// each record's fields and features into the feed's report, and a record
// that converts joins the batches (failed and rejected records count for
// nothing).
class TallyFeed {
 public:
  // `gathered_per_slot`: how many values of each slot, at most, to gather
  // the occurrences of before handing them over (see `recent_values_`); 0
  // for none, else a power of two (2 at least: a value may take either place
  // of a pair).
  TallyFeed(TallyCounter& counter, size_t gathered_per_slot);
  // What the tool gathers when it does: up to 256 values a slot.
  static constexpr size_t kGatheredPerSlot = 256;

  // Where the extractor reports the worker's current record.
  tamsel::RecordReport* Report() { return &report_; }
  // The current record has converted: what it reported joins the batches.
  void CommitRecord();
  // Hands over what the batches hold, after the worker's last record.
  void Flush();

 private:
  // A place among the recent values (see `recent_values_`): a value, its
  // occurrences not yet handed over, and the slot the place is of.
  using RecentValue = FeatureBatch::Gathered;
  // The keys this worker handed over last, for each slot, by their low bits:
  // a key found here changes no stats, so the frequent values, which make
  // most of a column, are not handed over again and again.
  // At most 1,024 keys a slot, and about 64 Ki keys (512 KiB) in all, so
  // that a schema of many slots does not cost each worker much.
  static size_t RecentKeysPerSlot(size_t slots);
  FeatureBatch& BatchOf(size_t slot) { return *batches_[part_of_[slot]]; }
  // Hands over what the batches hold, and fills them for the slots shared
  // out as the counter shares them now.
  void Repartition();
  // Hands over the batch of `part`.
  void HandOver(size_t part);
  // Hands over the keys of the current record's features, for a run that
  // counts them for the stats alone.
  void CommitKeys(const std::vector<tamsel::RecordReport::Feature>& features);
  // Hands over the values of the current record's features (and the keys of
  // those only the stats want).
  void CommitValues(const std::vector<tamsel::RecordReport::Feature>& features);
  // Hands over an occurrence of a discrete value of the slot at `slot`.
  void AddValueToBatch(size_t slot, uint64_t hash, int64_t id, int32_t bucket,
                       const char* text, uint32_t size);
  // Hands over the occurrences `recent` holds.
  void AddRecentToBatch(const RecentValue& recent);
  // Makes room in each batch, in the lists this feed fills, for `features`
  // more features, gathered values or keys and `text_bytes` more bytes of
  // text.
  void MakeRoom(size_t features, size_t text_bytes);
  // Counts the current record's fields.
  void CountFields();
  // Adds a record's fields among the 64 slots from 64 * `word` on, a bit
  // each, to the counts.
  void AddFields(size_t word, uint64_t bits);
  // Moves the counts the planes hold to `fields_held_`.
  void SpillPlanes();

  TallyCounter& counter_;
  tamsel::RecordReport report_;
  // Whether each slot is discrete, and whether the vocabulary counts its
  // values: copies, as the counting thread writes beside the tally's own.
  std::vector<uint8_t> discrete_;
  std::vector<uint8_t> every_value_;
  // Whether any slot's values are handed over with their texts, and any
  // slot's keys alone (the stats': a slot that neither counts is not wanted).
  bool hands_values_ = false;
  bool hands_keys_ = false;
  const size_t recent_per_slot_;  // a power of two
  std::vector<uint64_t> recent_;  // 0 where free
  // The short discrete values this worker met last, for the vocabulary, a
  // few a slot in pairs of places chosen by the low bits of their hashes,
  // with the occurrences not yet handed over: a value met again while it is
  // here is counted here, so that the frequent values of a column are handed
  // over now and then rather than at each occurrence. A new value takes the
  // place of the one of its pair met less often, which is handed over whole.
  // A lookup in this table, 384 KiB at most, costs the worker less than it
  // saves the counting thread in its own tables, which grow far beyond the
  // cache. Empty when the values are not gathered, or not counted.
  static size_t RecentValuesPerSlot(size_t slots, size_t wanted);
  static bool Holds(const RecentValue& recent, uint64_t hash, const char* text,
                    uint32_t size);
  // Counts an occurrence of a short discrete value for the vocabulary in
  // `pair`, its places among the recent values; the value that gives up its
  // place, if any, joins `batch`.
  [[gnu::always_inline]] inline void GatherValue(
      const tamsel::RecordReport::Feature& feature, uint64_t hash,
      const char* text, FeatureBatch& batch, RecentValue* pair);
  size_t recent_values_per_slot_ = 0;  // a power of two, at least 2
  std::vector<RecentValue> recent_values_;
  // Where the gathered values of each slot begin among them.
  std::vector<uint32_t> gathered_at_;
  // The records holding each slot's field among those converted but not yet
  // handed over: what `fields_held_` holds, and what the planes hold.
  // The planes count bit-sliced, 64 slots a word: plane k of a word holds
  // bit k of the counts of its slots. A record adds its fields to a word
  // with a few carries, where a count per field would take a write each.
  static constexpr size_t kPlanes = 16;
  bool count_fields_ = false;  // for the stats alone
  std::vector<uint64_t> fields_held_;
  std::vector<uint64_t> planes_;  // kPlanes for each word
  uint32_t records_in_planes_ = 0;
  // One per thread; the first `parts_` are filled, for the slots shared out
  // among as many threads.
  std::vector<std::unique_ptr<FeatureBatch>> batches_;
  size_t parts_ = 1;
  // A record's kept keys, before they are dealt to their batches.
  std::vector<FeatureBatch::Key> staging_;
  std::vector<uint32_t> part_of_;  // the counting thread of each slot
};

}  // namespace dududura_extract
