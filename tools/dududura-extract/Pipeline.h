// The ordered parallel conversion: one reader thread cuts the inputs into
// batches, `jobs` worker threads convert batches with one shared read-only
// extractor, and the calling thread writes the batches back in input order.
// The output therefore never depends on the number of workers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Batch.h"
#include "Counting.h"
#include "Input.h"
#include "Output.h"
#include "Progress.h"
#include "RecordChecks.h"
#include "Tally.h"
#include "tamsel/LibsvmExtractor.h"

namespace dududura_extract {

enum class RunEnd {
  kCompleted,     // every record was converted or rejected
  kRecordFailed,  // a record failed without a rejects file: the run stopped
  kIoError,       // an input or output failed
  kOutputClosed,  // the reader of the output pipe has gone: stop quietly
};

struct RunResult {
  RunEnd end = RunEnd::kCompleted;
  RunCounts counts;
  RunFindings findings;  // of the records written
};

class Pipeline {
 public:
  // `label` is the extractor's label field. `rejects` may be null: the
  // first failing record then stops the run. `wants` says what to count of
  // the records converted.
  Pipeline(const tamsel::LibsvmExtractor& extractor, const std::string& label,
           LineReader& reader, OutputFile& output, OutputFile* rejects,
           Progress& progress, int jobs, TallyWants wants = {});

  RunResult Run();
  // After Run: the counts of the records converted; null when nothing was
  // counted.
  std::unique_ptr<Tally> TakeTally();

 private:
  void ReadAll();
  void Work(TallyFeed* feed);
  void Convert(Batch& batch, TallyFeed* feed, BatchFindings& findings) const;
  // Writes one batch; false when the run must stop after it.
  bool Write(const Batch& batch, const BatchFindings& findings,
             RunResult& result);
  // Reports the record at `line` of `batch` that failed with `message`.
  void ReportFailure(const Batch& batch, size_t line,
                     const std::string& message);
  void Stop();
  void WakeReader(std::thread& reader);
  // Watches an output pipe until `stop_fd` is readable; when the pipe's
  // reader goes, stops the run even while it waits for input.
  void WatchOutput(int output_fd, int stop_fd);
  // Writes the held log lines of records up to `line` of `batch`.
  void WriteHeldLogs(const Batch& batch, size_t line, size_t& next);

  const tamsel::LibsvmExtractor& extractor_;
  const RecordChecker checker_;
  LineReader& reader_;
  OutputFile& output_;
  OutputFile* rejects_;
  Progress& progress_;
  const int jobs_;
  const size_t max_in_flight_;
  std::unique_ptr<TallyCounter> counter_;          // or none
  std::vector<std::unique_ptr<TallyFeed>> feeds_;  // one per worker, or none

  std::mutex mutex_;                    // guards everything below
  std::condition_variable work_ready_;  // workers wait for batches
  std::condition_variable batch_done_;  // the writer waits for its batch
  std::condition_variable room_;        // the reader waits for room
  std::deque<std::unique_ptr<Batch>> work_;
  std::map<uint64_t, std::unique_ptr<Batch>> done_;
  std::map<uint64_t, BatchFindings> findings_;  // of the batches in done_
  // Batches written, kept for the reader to fill again: their buffers, a
  // megabyte or two each, keep their room instead of being freed and taken
  // afresh from the system, page by page, for every batch.
  std::vector<std::unique_ptr<Batch>> written_;
  size_t in_flight_ = 0;       // batches read and not yet written
  bool reading_done_ = false;  // the reader has handed out every batch
  uint64_t batches_read_ = 0;
  std::string read_error_;  // why the reader stopped early, if it did
  bool stopping_ = false;
  bool output_closed_ = false;
  // Only the writer's: whether a record has failed to parse yet.
  bool parse_error_seen_ = false;
};

}  // namespace dududura_extract
