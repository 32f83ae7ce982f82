// An output of a run (the libsvm lines or the rejected records).
//
// A regular file, or a path that does not exist yet, is never written in
// place: the lines go to a temporary file beside it, which replaces it only
// when the run is kept (Finish(true)). Any other end removes the temporary
// file, also on SIGINT, SIGTERM and SIGHUP, so a failed, stopped or killed run
// leaves a previous file untouched and never a partial one that looks like a
// result. Stdout, devices and named pipes are written as they are: renaming
// over /dev/null or a FIFO would replace the node itself.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace dududura_extract {

class OutputFile {
 public:
  // Standard output, written as it is.
  static std::unique_ptr<OutputFile> Stdout();
  // Prepares writing `path`: a temporary file beside it, or the device or
  // pipe itself. Throws SetupError when it cannot be written.
  static std::unique_ptr<OutputFile> Open(const std::string& path,
                                          const std::string& role);
  // Removes the temporary file unless Finish(true) has moved it in place.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Writes all of `data`; throws IoError, or OutputClosed when the reader of
  // a pipe has gone.
  void Write(const char* data, size_t size);
  void Write(const std::string& text) { Write(text.data(), text.size()); }

  // Flushes the data to disk and closes the file, reporting any error of the
  // last writes (IoError). Nothing is renamed yet.
  void Close();
  // Ends the output: with `keep`, the closed temporary file replaces the
  // target (IoError when it cannot); without, it is removed.
  void Finish(bool keep);

  const std::string& Name() const { return name_; }
  // Whether this output will end up as the file `device`/`inode`.
  bool SameFile(uint64_t device, uint64_t inode) const {
    return target_exists_ && device == device_ && inode == inode_;
  }
  // The descriptor to watch for a reader that has gone, when this output is a
  // pipe; else -1.
  int PipeFd() const;
  // Whether both outputs end up in the same place.
  bool SameTarget(const OutputFile& other) const;

 private:
  OutputFile(int fd, std::string name);
  // Has the syncing thread send what was written so far to disk, starting
  // it with the first request.
  void RequestSync();
  // Stops the syncing thread, once its last sync has returned.
  void StopSyncing();
  void SyncAll();

  int fd_;
  std::string name_;       // as given, for messages
  std::string target_;     // canonical path of the file to replace
  std::string temporary_;  // empty when written in place
  int cleanup_slot_ = -1;  // where the signal handler finds `temporary_`
  bool target_exists_ = false;
  uint64_t device_ = 0;  // of the existing target
  uint64_t inode_ = 0;

  // A temporary file is sent to disk now and then as it grows, by a thread
  // of its own, so that the flush before the rename has little left to wait
  // for: on some disks that wait grows with all that was written since the
  // last flush, and nothing else can run while the run waits for it.
  uint64_t unsynced_ = 0;  // bytes written since the last request
  std::thread syncer_;
  std::mutex sync_mutex_;  // guards what follows
  std::condition_variable sync_changed_;
  bool sync_wanted_ = false;
  bool stop_syncing_ = false;
  int sync_error_ = 0;  // errno of the first failed sync
};

// Removes the temporary files on SIGINT, SIGTERM and SIGHUP, then lets the
// signal end the process as it would have; ignores SIGPIPE and SIGXFSZ so
// that a closed pipe or an exceeded file size shows as a failed write.
void InstallOutputSignalHandlers();

}  // namespace dududura_extract
