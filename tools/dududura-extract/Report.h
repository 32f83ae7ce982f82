// The --vocab and --stats outputs of a run, made from its Tally.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Output.h"
#include "Tally.h"

namespace dududura_extract {

// The figures of one slot in the stats report.
struct SlotStats {
  uint64_t distinct_values = 0;  // discrete slots
  uint64_t buckets_used = 0;
  uint64_t colliding_values = 0;       // discrete slots
  uint64_t suggested_bucket_size = 0;  // discrete slots
  // Values of its field that the slot ignored (booleans, objects): counted
  // by the run's checks, not by SummarizeSlots.
  uint64_t ignored_values = 0;
};

// The figures of every slot of `tally`, in schema order, on up to `threads`
// threads: computed once for both the report and the table (it may find the
// bucket of every value of a slot).
std::vector<SlotStats> SummarizeSlots(const Tally& tally, int threads);

// The smallest bucket size at which, for `distinct` values hashed uniformly
// into the buckets, the expected share of values that share their bucket
// with another value is at most 1%.
uint64_t SuggestedBucketSize(uint64_t distinct);

// Writes the vocabulary: a header, then one row per distinct discrete value
// seen at least `min_count` times, by id, then count (descending), then
// value; sorts on up to `threads` threads. Throws IoError when a write fails.
void WriteVocab(const Tally& tally, uint64_t min_count, OutputFile& out_file,
                int threads);

// The stats report: {"records": N, "slots": [...]}, one object per slot in
// schema order; `stats` comes from SummarizeSlots.
std::string StatsJson(const Tally& tally, const std::vector<SlotStats>& stats);

// The same figures as a short table for people, one string per line.
std::vector<std::string> StatsTable(const Tally& tally,
                                    const std::vector<SlotStats>& stats);

}  // namespace dududura_extract
