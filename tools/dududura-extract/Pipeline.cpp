#include "Pipeline.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "Diagnosis.h"
#include "Errors.h"
#include "Options.h"

namespace dududura_extract {

namespace {

// Blank lines (empty, or only white space) are no records.
bool IsBlank(std::string_view line) {
  return line.find_first_not_of(" \t\r\f\v") == std::string_view::npos;
}

bool IsParseError(const std::string& message) {
  return message.rfind("[json.exception.parse_error", 0) == 0;
}

}  // namespace

Pipeline::Pipeline(const tamsel::LibsvmExtractor& extractor,
                   const std::string& label, LineReader& reader,
                   OutputFile& output, OutputFile* rejects, Progress& progress,
                   int jobs, TallyWants wants)
    : extractor_(extractor),
      checker_(extractor, label),
      reader_(reader),
      output_(output),
      rejects_(rejects),
      progress_(progress),
      jobs_(jobs),
      max_in_flight_(2 * static_cast<size_t>(jobs) + 2) {
  if (!wants.Any()) return;
  counter_ = std::make_unique<TallyCounter>(extractor.GetFeaHash(), wants, jobs,
                                            max_in_flight_);
  // Gathering the frequent values costs the worker what it saves the
  // counting thread: it pays once the workers and the counting threads,
  // one each, outnumber the cores, when the counting's every cycle is taken
  // from the conversion. Until then a counting thread has a core of its
  // own, and the worker's time is what counts.
  const size_t gathered_per_slot =
      2 * jobs > AvailableCores() ? TallyFeed::kGatheredPerSlot : 0;
  for (int i = 0; i < jobs; ++i) {
    feeds_.push_back(std::make_unique<TallyFeed>(*counter_, gathered_per_slot));
  }
}

std::unique_ptr<Tally> Pipeline::TakeTally() {
  if (counter_ == nullptr) return nullptr;
  feeds_.clear();
  return counter_->Finish();
}

RunResult Pipeline::Run() {
  std::thread reader([this] { ReadAll(); });
  std::vector<std::thread> workers;
  for (int i = 0; i < jobs_; ++i) {
    TallyFeed* const feed = feeds_.empty() ? nullptr : feeds_[i].get();
    workers.emplace_back([this, feed] { Work(feed); });
  }
  int stop_watching[2] = {-1, -1};
  std::thread watcher;
  if (output_.PipeFd() >= 0 && pipe2(stop_watching, O_CLOEXEC) == 0) {
    watcher = std::thread([this, &stop_watching] {
      WatchOutput(output_.PipeFd(), stop_watching[0]);
    });
  }

  RunResult result;
  for (uint64_t next = 0;; ++next) {
    std::unique_ptr<Batch> batch;
    BatchFindings findings;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      const auto all_written = [&] {
        return reading_done_ && next == batches_read_;
      };
      batch_done_.wait(lock, [&] {
        return done_.count(next) > 0 || all_written() || output_closed_;
      });
      if (done_.count(next) == 0) {
        // Every batch is written, or nobody reads them any more.
        if (!all_written()) result.end = RunEnd::kOutputClosed;
        break;
      }
      batch = std::move(done_[next]);
      done_.erase(next);
      findings = std::move(findings_[next]);
      findings_.erase(next);
    }
    bool go_on = true;
    try {
      go_on = Write(*batch, findings, result);
    } catch (const OutputClosed&) {
      result.end = RunEnd::kOutputClosed;
      go_on = false;
    } catch (const IoError& error) {
      progress_.Message("dududura-extract: error: " +
                        std::string(error.what()));
      result.end = RunEnd::kIoError;
      go_on = false;
    }
    if (!go_on) break;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --in_flight_;
      written_.push_back(std::move(batch));
    }
    room_.notify_one();
  }
  if (watcher.joinable()) {
    const char stop = 0;
    while (write(stop_watching[1], &stop, 1) < 0 && errno == EINTR) {
    }
    watcher.join();
  }
  for (const int fd : stop_watching) {
    if (fd >= 0) close(fd);
  }
  Stop();
  WakeReader(reader);
  reader.join();
  for (std::thread& worker : workers) worker.join();

  if (result.end == RunEnd::kCompleted && !read_error_.empty()) {
    // Every line read before the fault has been written.
    progress_.Message("dududura-extract: error: " + read_error_);
    result.end = RunEnd::kIoError;
  }
  return result;
}

void Pipeline::WatchOutput(int output_fd, int stop_fd) {
  // A pipe's write end reports an error once nobody reads the other end.
  pollfd watched[2] = {{output_fd, 0, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    if (poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (watched[1].revents != 0) return;
    if ((watched[0].revents & (POLLERR | POLLHUP)) != 0) break;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    output_closed_ = true;
  }
  batch_done_.notify_all();
}

void Pipeline::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  room_.notify_all();
}

void Pipeline::WakeReader(std::thread& reader) {
  // A reader blocked on a pipe or a terminal would keep a stopped run alive
  // until more input comes: interrupt its read (which then fails with EINTR)
  // until it notices the stop.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (reading_done_) return;
  }
  struct sigaction action {};
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  sigaction(SIGUSR1, &action, nullptr);
  reader_.Cancel();
  std::unique_lock<std::mutex> lock(mutex_);
  while (!reading_done_) {
    pthread_kill(reader.native_handle(), SIGUSR1);
    batch_done_.wait_for(lock, std::chrono::milliseconds(20));
  }
}

void Pipeline::ReadAll() {
  for (uint64_t sequence = 0;; ++sequence) {
    std::unique_ptr<Batch> batch;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      room_.wait(lock,
                 [&] { return stopping_ || in_flight_ < max_in_flight_; });
      if (stopping_) break;
      if (!written_.empty()) {
        batch = std::move(written_.back());
        written_.pop_back();
      }
    }
    // Fill empties a batch written before.
    if (batch == nullptr) batch = std::make_unique<Batch>();
    batch->sequence = sequence;
    std::string error;
    bool filled = false;
    try {
      filled = reader_.Fill(*batch);
    } catch (const IoError& read_error) {
      error = read_error.what();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // After a read error, the whole lines read before it still count.
    if (filled || batch->LineCount() > 0) {
      work_.push_back(std::move(batch));
      ++in_flight_;
      ++batches_read_;
      work_ready_.notify_one();
    }
    if (!filled || !error.empty()) {
      read_error_ = error;
      break;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    reading_done_ = true;
  }
  work_ready_.notify_all();
  batch_done_.notify_all();
}

void Pipeline::Work(TallyFeed* feed) {
  for (;;) {
    std::unique_ptr<Batch> batch;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      work_ready_.wait(
          lock, [&] { return stopping_ || !work_.empty() || reading_done_; });
      if (stopping_ || work_.empty()) break;
      batch = std::move(work_.front());
      work_.pop_front();
    }
    BatchFindings findings;
    {
      const HoldLogs hold(&batch->logs);
      Convert(*batch, feed, findings);
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      findings_[batch->sequence] = std::move(findings);
      done_[batch->sequence] = std::move(batch);
    }
    batch_done_.notify_all();
  }
  if (feed != nullptr) feed->Flush();
}

void Pipeline::Convert(Batch& batch, TallyFeed* feed,
                       BatchFindings& findings) const {
  for (size_t i = 0; i < batch.LineCount(); ++i) {
    HoldLogs::AtRecord(i);
    const std::string_view line = batch.Line(i);
    if (IsBlank(line)) {
      ++batch.blank;
      continue;
    }
    const size_t converted = batch.output.size();
    std::string failure;
    // The library throws plain strings as well as exceptions.
    try {
      // Appends the line straight to the batch's output, or nothing when
      // the record fails.
      extractor_.Extract(line, &batch.output,
                         feed != nullptr ? feed->Sink() : nullptr);
      failure = checker_.Check(
          line, std::string_view(batch.output).substr(converted), i, findings);
      if (failure.empty()) {
        batch.output += '\n';
        ++batch.written;
        if (feed != nullptr) feed->CommitRecord();
        continue;
      }
    } catch (const std::exception& error) {
      failure = error.what();
    } catch (const char* text) {
      failure = text != nullptr ? text : "unknown error";
    } catch (const std::string& text) {
      failure = text;
    } catch (...) {
      failure = "unknown error";
    }
    batch.output.resize(converted);
    batch.failures.push_back(RecordFailure{i, std::move(failure)});
    // Without a rejects file nothing after the first failure is needed.
    if (rejects_ == nullptr) return;
  }
}

bool Pipeline::Write(const Batch& batch, const BatchFindings& findings,
                     RunResult& result) {
  output_.Write(batch.output);
  RunCounts& counts = result.counts;
  counts.written += batch.written;
  counts.blank += batch.blank;
  counts.read += batch.written + batch.failures.size();
  progress_.SetRecordsWritten(counts.written);
  result.findings.Add(findings, reader_.Input(batch.input).name,
                      batch.first_line);
  size_t next_log = 0;
  for (const RecordFailure& failure : batch.failures) {
    WriteHeldLogs(batch, failure.line, next_log);
    ReportFailure(batch, failure.line, failure.message);
    const std::string_view line = batch.Line(failure.line);
    if (rejects_ == nullptr) {
      result.end = RunEnd::kRecordFailed;
      return false;
    }
    std::string copy(line);
    copy += '\n';
    rejects_->Write(copy);
    ++counts.rejected;
  }
  WriteHeldLogs(batch, batch.LineCount(), next_log);
  return true;
}

void Pipeline::ReportFailure(const Batch& batch, size_t line,
                             const std::string& message) {
  const std::string& name = reader_.Input(batch.input).name;
  progress_.Message(
      name + ":" + std::to_string(batch.first_line + line) + ": " +
      DescribeRecordFailure(extractor_, batch.Line(line), message));
  // A pretty-printed JSON file or a CSV fails on its first line already.
  if (IsParseError(message) && !parse_error_seen_) {
    parse_error_seen_ = true;
    progress_.Remark(
        "dududura-extract: hint: input must be JSON lines: one object per "
        "line");
  }
}

void Pipeline::WriteHeldLogs(const Batch& batch, size_t line, size_t& next) {
  const std::string& name = reader_.Input(batch.input).name;
  for (; next < batch.logs.size() && batch.logs[next].line <= line; ++next) {
    const HeldLog& log = batch.logs[next];
    progress_.WriteHeld(
        log, name + ":" + std::to_string(batch.first_line + log.line));
  }
}

}  // namespace dududura_extract
