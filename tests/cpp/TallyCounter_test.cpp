// The command-line tool's counting threads when a count fails: the run's
// tally must come back as the failure, and workers that go on handing over
// batches must never wait for a thread that has stopped.
//
// Allocations are made to fail by size: this binary replaces the global
// operator new, and the counting tables are the only allocations of a
// mebibyte or more while it is armed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "Counting.h"
#include "Tally.h"
#include "tamsel/FeaHash.h"
#include "test_support.h"

namespace {

std::atomic<size_t> fail_from{SIZE_MAX};  // bytes

// Allocations of `bytes` or more fail while it lives.
class FailLargeAllocations {
 public:
  explicit FailLargeAllocations(size_t bytes) { fail_from = bytes; }
  ~FailLargeAllocations() { fail_from = SIZE_MAX; }
  FailLargeAllocations(const FailLargeAllocations&) = delete;
  FailLargeAllocations& operator=(const FailLargeAllocations&) = delete;
};

}  // namespace

void* operator new(size_t bytes) {
  if (bytes >= fail_from.load(std::memory_order_relaxed)) {
    throw std::bad_alloc();
  }
  if (void* memory = std::malloc(bytes == 0 ? 1 : bytes)) return memory;
  throw std::bad_alloc();
}
// What the replacement above allocates with malloc it frees; GCC takes the
// memory for that of the usual operator new and warns.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, size_t) noexcept { std::free(memory); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace dududura_extract {
namespace {

constexpr size_t kPerBatch = 16384;

// Fills `batch` with kPerBatch values of slot 0 never seen before.
void FillWithNewValues(FeatureBatch& batch, size_t round, bool vocab) {
  batch.Clear();
  for (size_t i = 0; i < kPerBatch; ++i) {
    const uint64_t key = round * kPerBatch + i + 1;
    const auto bucket = static_cast<int32_t>(key % 100000);
    if (!vocab) {
      if (batch.keys.size() <= i) batch.keys.resize(kPerBatch);
      batch.keys[batch.key_count++] = {key, 0, bucket};
      continue;
    }
    const std::string text = "v" + std::to_string(key);
    if (batch.features.size() <= i) batch.features.resize(kPerBatch);
    FeatureBatch::Feature& feature = batch.features[batch.feature_count++];
    feature.key = key;
    feature.id = static_cast<int64_t>(key);
    feature.bucket = bucket;
    feature.slot = 0;
    feature.text_begin = static_cast<uint32_t>(batch.text_bytes);
    feature.text_size = static_cast<uint32_t>(text.size());
    batch.texts.resize(batch.text_bytes);  // what a batch held before
    batch.texts += text;
    batch.text_bytes += text.size();
  }
}

TEST(TallyCounterTest, AFailedCountFailsTheTallyAndNeverBlocksTheWorkers) {
  const tamsel_test::TempFile file("a 101 100000 0\n");
  const tamsel::FeaHash schema(file.path());
  for (const bool vocab : {false, true}) {
    SCOPED_TRACE(vocab ? "--vocab" : "--stats");
    TallyWants wants;
    wants.stats = !vocab;
    wants.vocab = vocab;
    TallyCounter counter(schema, wants, /*threads=*/1, /*max_waiting=*/2);
    {
      // A million distinct values need tables of several MiB; far more
      // batches than may wait, so that a worker would wait for good on a
      // thread that had stopped.
      const FailLargeAllocations armed(size_t{1} << 20);
      auto batch = std::make_unique<FeatureBatch>();
      for (size_t round = 0; round < 64; ++round) {
        FillWithNewValues(*batch, round, vocab);
        batch = counter.Hand(0, std::move(batch));
      }
      EXPECT_THROW(counter.Finish(), std::bad_alloc);
    }
  }
}

// Appends the keys from `first` to `last` (inclusive) of the slot at `slot`
// to `batch`.
void AddKeys(FeatureBatch& batch, uint32_t slot, uint64_t first,
             uint64_t last) {
  for (uint64_t key = first; key <= last; ++key) {
    batch.keys.push_back({key, slot, static_cast<int32_t>(key % 1000)});
  }
  batch.key_count = static_cast<uint32_t>(batch.keys.size());
}

TEST(TallyCounterTest, TheStatsAloneShareTheSlotsOutOnceOneThreadFallsBehind) {
  const tamsel_test::TempFile file(
      "a 101 1000 0\nb 102 1000 0\nc 103 1000 0\n");
  const tamsel::FeaHash schema(file.path());
  TallyWants vocab;
  vocab.vocab = true;
  EXPECT_EQ(TallyCounter(schema, vocab, 3, 1).Parts(), 3u);

  TallyWants stats;
  stats.stats = true;
  TallyCounter counter(schema, stats, /*threads=*/3, /*max_waiting=*/1);
  EXPECT_EQ(counter.Parts(), 1u);
  // Thread 0 counts every slot: a large batch keeps it busy while the next
  // ones wait, until the queue is full.
  uint64_t last = 0;
  auto batch = std::make_unique<FeatureBatch>();
  for (size_t round = 0; counter.Parts() == 1; ++round) {
    ASSERT_LT(round, 1000u);
    const uint64_t count = round == 0 ? 300000 : 1000;
    batch->keys.clear();
    for (uint32_t slot = 0; slot < 3; ++slot) {
      AddKeys(*batch, slot, last + 1, last + count);
    }
    last += count;
    batch->parts = 1;
    batch = counter.Hand(0, std::move(batch));
  }
  ASSERT_EQ(counter.Parts(), 3u);
  // Each thread's own slots from now on, beside the batches for one thread
  // still waiting: keys seen before and new ones.
  for (uint32_t slot = 0; slot < 3; ++slot) {
    batch->keys.clear();
    AddKeys(*batch, slot, 1, last + 5000 * (slot + 1));
    batch->parts = 3;
    batch = counter.Hand(TallyCounter::PartOf(slot, 3), std::move(batch));
  }
  const std::unique_ptr<Tally> tally = counter.Finish();
  for (uint32_t slot = 0; slot < 3; ++slot) {
    EXPECT_EQ(tally->Slots()[slot].seen.size(), last + 5000 * (slot + 1))
        << "slot " << slot;
  }
}

}  // namespace
}  // namespace dududura_extract
