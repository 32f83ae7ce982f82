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
void FillWithNewValues(FeatureBatch& batch, size_t round) {
  batch.Clear();
  for (size_t i = 0; i < kPerBatch; ++i) {
    const uint64_t key = round * kPerBatch + i + 1;
    CountedValue& value = batch.Add();
    value.key = key;
    value.id = static_cast<int64_t>(key);
    value.bucket = static_cast<int32_t>(key % 100000);
    value.count = 1;
    const std::string text = "v" + std::to_string(key);
    value.text_size = static_cast<uint32_t>(text.size());
    text.copy(value.text, text.size());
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
        FillWithNewValues(*batch, round);
        batch = counter.Hand(0, std::move(batch));
      }
      EXPECT_THROW(counter.Finish(), std::bad_alloc);
    }
  }
}

}  // namespace
}  // namespace dududura_extract
