// Everything the tool writes to stderr besides the library's own formatting:
// the live progress line (on a terminal), the record messages and the final
// summary. The log sink made here lets the library's log lines share stderr
// with the live line without mixing into it.
#pragma once

#include <spdlog/sinks/sink.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Batch.h"
#include "Input.h"

namespace dududura_extract {

// While one lives on a thread, the library's log lines on that thread are
// kept in `logs`, each with the record set by AtRecord, instead of written.
class HoldLogs {
 public:
  explicit HoldLogs(std::vector<HeldLog>* logs);
  ~HoldLogs();
  HoldLogs(const HoldLogs&) = delete;
  HoldLogs& operator=(const HoldLogs&) = delete;
  // The record whose conversion logs next: its place in the batch.
  static void AtRecord(size_t line);
};

// While one lives on a thread, the log lines of that thread are dropped:
// converting a failed record again to find its field logs nothing twice.
class MuteLogs {
 public:
  MuteLogs();
  ~MuteLogs();
  MuteLogs(const MuteLogs&) = delete;
  MuteLogs& operator=(const MuteLogs&) = delete;

 private:
  bool was_muted_;
};

struct RunCounts {
  uint64_t read = 0;  // records that reached the writer (blank lines aside)
  uint64_t written = 0;
  uint64_t rejected = 0;
  uint64_t blank = 0;
};

class Progress {
 public:
  // `live`: keep a progress line on stderr while the run goes on;
  // `summary`: print the summary line at the end.
  Progress(bool live, bool summary);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Starts the clock and, when live, the line's refresh. `total_size` is the
  // inputs' size on disk, or -1 when unknown.
  void Start(int64_t total_size);
  // Stops the live line and prints the summary unless `summarize` is false.
  void Finish(const RunCounts& counts, bool summarize = true);

  // Writes `line` and a newline to stderr, clearing the live line first.
  void Message(const std::string& line);
  // The same for a line that a quiet run leaves out, as it does the summary.
  void Remark(const std::string& line);

  ReadProgress& Reading() { return reading_; }
  void SetRecordsWritten(uint64_t records) { records_ = records; }

  // Writes a held log line through the log sink, its text preceded by
  // `position` and ": ".
  void WriteHeld(const HeldLog& log, const std::string& position);

  // A sink for the default logger: writes through `inner` with the live line
  // cleared.
  std::shared_ptr<spdlog::sinks::sink> LogSink(
      std::shared_ptr<spdlog::sinks::sink> inner);

 private:
  class Sink;

  double Seconds() const;
  std::string LiveText() const;
  void Refresh();
  void ClearLocked();

  const bool live_;
  const bool summary_;
  int64_t total_size_ = -1;
  std::chrono::steady_clock::time_point start_;
  ReadProgress reading_;
  std::atomic<uint64_t> records_{0};
  std::shared_ptr<spdlog::sinks::sink> log_sink_;  // the inner sink

  std::mutex mutex_;  // guards stderr and the fields below
  std::condition_variable wake_;
  bool shown_ = false;  // a live line is on the terminal
  bool stopping_ = false;
  std::thread refresher_;
};

}  // namespace dududura_extract
