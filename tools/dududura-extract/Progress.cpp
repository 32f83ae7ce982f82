/*
 * Lets the live line, messages and log lines take turns on stderr: each writer locks one mutex,
 * erases the live line if it is shown, then writes, and the refresher thread draws the line again
 * at its next tick. Log lines of a thread that holds its logs take a longer path: the sink stores
 * them in that thread's buffer, and WriteHeld later sends them to the inner sink with a position.
 * Start launches the refresher; Finish or the destructor stops it.
 */
#include "Progress.h"

#include <cstdio>
#include <string>

namespace dududura_extract {

namespace {

constexpr auto kRefreshPeriod = std::chrono::milliseconds(250);

thread_local std::vector<HeldLog>* held_logs = nullptr;
thread_local size_t held_line = 0;
thread_local bool muted = false;

std::string Fixed(double value, int decimals) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

// "about 42 s left", "about 7 min left": the time the rest of the input
// takes at the pace so far, when `done` of it has taken `seconds`.
std::string TimeLeft(double seconds, double done) {
  // With 0.125 done after 60 s, 60 * 0.875 / 0.125 gives 420 s, shown as "about 7 min left".
  // `done` is the divisor, so it must be above 0.
  const double left = seconds * (1 - done) / done;
  if (left < 100) return "about " + Fixed(left, 0) + " s left";
  return "about " + Fixed(left / 60, 0) + " min left";
}

}  // namespace

HoldLogs::HoldLogs(std::vector<HeldLog>* logs) {
  held_logs = logs;
  held_line = 0;
}

// Resets to null, not to an earlier buffer, so two of these must not be nested on one thread;
// MuteLogs restores the state it found and may be.
HoldLogs::~HoldLogs() { held_logs = nullptr; }

void HoldLogs::AtRecord(size_t line) { held_line = line; }

MuteLogs::MuteLogs() : was_muted_(muted) { muted = true; }

MuteLogs::~MuteLogs() { muted = was_muted_; }

class Progress::Sink : public spdlog::sinks::sink {
 public:
  Sink(Progress* progress, std::shared_ptr<spdlog::sinks::sink> inner)
      : progress_(progress), inner_(std::move(inner)) {}

  void log(const spdlog::details::log_msg& message) override {
    // Tested before holding, so a muted thread's lines are dropped even while its logs are held.
    if (muted) return;
    if (held_logs != nullptr) {
      // Needs no lock, as the buffer is reached through a thread-local pointer and stderr is not
      // touched. The text is copied because the message only views it.
      held_logs->push_back(
          HeldLog{held_line, message.level, message.time,
                  std::string(message.payload.data(), message.payload.size())});
      return;
    }
    std::lock_guard<std::mutex> lock(progress_->mutex_);
    progress_->ClearLocked();
    inner_->log(message);
  }
  void flush() override { inner_->flush(); }
  void set_pattern(const std::string& pattern) override {
    inner_->set_pattern(pattern);
  }
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    inner_->set_formatter(std::move(formatter));
  }

 private:
  Progress* progress_;
  std::shared_ptr<spdlog::sinks::sink> inner_;
};

Progress::Progress(bool live, bool summary)
    : live_(live),
      summary_(summary),
      start_(std::chrono::steady_clock::now()) {}

Progress::~Progress() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Joinable here only if Finish has not joined it; destroying a joinable std::thread would
  // terminate the process.
  if (refresher_.joinable()) refresher_.join();
}

std::shared_ptr<spdlog::sinks::sink> Progress::LogSink(
    std::shared_ptr<spdlog::sinks::sink> inner) {
  log_sink_ = inner;
  return std::make_shared<Sink>(this, std::move(inner));
}

void Progress::WriteHeld(const HeldLog& log, const std::string& position) {
  const std::string text = position + ": " + log.text;
  const spdlog::details::log_msg message(
      log.time, spdlog::source_loc{}, "",
      static_cast<spdlog::level::level_enum>(log.level), text);
  std::lock_guard<std::mutex> lock(mutex_);
  ClearLocked();
  // Calls the inner sink directly: Sink::log would lock `mutex_` again, which this thread already
  // holds.
  if (log_sink_) log_sink_->log(message);
}

void Progress::Start(int64_t total_size) {
  total_size_ = total_size;
  start_ = std::chrono::steady_clock::now();
  if (!live_) return;
  refresher_ = std::thread([this] {
    std::unique_lock<std::mutex> lock(mutex_);
    // A timeout returns false and draws the line; true means `stopping_` is set and ends the
    // thread. Refresh runs with the lock held.
    while (
        !wake_.wait_for(lock, kRefreshPeriod, [this] { return stopping_; })) {
      Refresh();
    }
  });
}

void Progress::Finish(const RunCounts& counts, bool summarize) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // The lock is released before this join, since the refresher must take it again to leave its
  // wait.
  if (refresher_.joinable()) refresher_.join();
  if (!summary_ || !summarize) return;
  Message("dududura-extract: " + std::to_string(counts.read) +
          " records read, " + std::to_string(counts.written) + " written, " +
          std::to_string(counts.rejected) + " rejected, " +
          std::to_string(counts.blank) + " blank lines skipped, " +
          Fixed(Seconds(), 2) + " s");
}

void Progress::Message(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  ClearLocked();
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

void Progress::Remark(const std::string& line) {
  if (summary_) Message(line);
}

double Progress::Seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                       start_)
      .count();
}

std::string Progress::LiveText() const {
  const double seconds = Seconds();
  const double megabytes = static_cast<double>(reading_.bytes) / 1e6;
  std::string text =
      "dududura-extract: " + std::to_string(records_) + " records, " +
      Fixed(seconds > 0 ? megabytes / seconds : 0.0, 1) + " MB/s";
  const int64_t position = reading_.position;
  if (total_size_ > 0 && position >= 0) {
    const double done =
        static_cast<double>(position) / static_cast<double>(total_size_);
    text += ", " + Fixed(100.0 * done, 0) + "%";
    text += ", " + Fixed(seconds, 1) + " s";
    // At position 50 of 200 after 10 s, `done` is 0.25, giving "25%", "10.0 s" and "about 30 s
    // left". At 0 there is no pace to project from.
    if (done > 0 && done < 1) text += ", " + TimeLeft(seconds, done);
    return text;
  }
  return text + ", " + Fixed(seconds, 1) + " s";
}

void Progress::Refresh() {
  // The caller holds `mutex_`. The trailing erase removes what a longer previous text left behind.
  const std::string text = "\r" + LiveText() + "\033[K";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  shown_ = true;
}

void Progress::ClearLocked() {
  // Without a live line no escape codes are written, which keeps redirected output plain when
  // `live_` is false.
  if (!shown_) return;
  std::fputs("\r\033[K", stderr);
  shown_ = false;
}

}  // namespace dududura_extract
