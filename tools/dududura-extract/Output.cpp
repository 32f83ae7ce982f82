#include "Output.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "Errors.h"

namespace dududura_extract {

namespace {

// The temporary files of the run, for the signal handler: plain pointers to
// the paths, which stay put while they are listed.
std::atomic<const char*> temporaries[4];

int ListTemporary(const char* path) {
  for (int slot = 0; slot < 4; ++slot) {
    const char* empty = nullptr;
    if (temporaries[slot].compare_exchange_strong(empty, path)) return slot;
  }
  return -1;  // not removed on a signal: only two outputs ever exist
}

void UnlistTemporary(int slot) {
  if (slot >= 0) temporaries[slot] = nullptr;
}

extern "C" void RemoveTemporariesAndDie(int signal_number) {
  for (std::atomic<const char*>& slot : temporaries) {
    const char* path = slot.exchange(nullptr);
    if (path != nullptr) unlink(path);
  }
  // The signal is blocked while its handler runs: with the default action
  // back, it ends the process as soon as the handler returns.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, nullptr);
  raise(signal_number);
}

// A temporary file is sent to disk in the background each time this much more
// has been written to it.
constexpr uint64_t kSyncEvery = uint64_t{2} << 20;

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The absolute path without symbolic links of `path`, which may not exist
// yet (its directory must). Empty, with errno set, when it cannot be made.
std::string CanonicalTarget(const std::string& path, bool exists) {
  char resolved[PATH_MAX];
  if (exists) {
    return realpath(path.c_str(), resolved) != nullptr ? resolved : "";
  }
  if (realpath(DirectoryOf(path).c_str(), resolved) == nullptr) return "";
  const std::string directory = resolved;
  return (directory == "/" ? "" : directory) + "/" + BaseOf(path);
}

mode_t NewFileMode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

}  // namespace

void InstallOutputSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = RemoveTemporariesAndDie;
  sigemptyset(&action.sa_mask);
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction previous {};
    sigaction(signal_number, nullptr, &previous);
    // A signal that the parent has us ignore (nohup) stays ignored.
    if (previous.sa_handler != SIG_IGN) {
      sigaction(signal_number, &action, nullptr);
    }
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  sigaction(SIGXFSZ, &ignore, nullptr);
}

std::unique_ptr<OutputFile> OutputFile::Stdout() {
  return std::unique_ptr<OutputFile>(new OutputFile(STDOUT_FILENO, "<stdout>"));
}

std::unique_ptr<OutputFile> OutputFile::Open(const std::string& path,
                                             const std::string& role) {
  const std::string what = "cannot write " + role + " " + path;
  struct stat info;
  const bool exists = stat(path.c_str(), &info) == 0;
  if (!exists && errno != ENOENT) throw SetupError(WithErrno(what, errno));
  if (exists && S_ISDIR(info.st_mode)) {
    throw SetupError(what + ": Is a directory");
  }
  if (exists && !S_ISREG(info.st_mode)) {
    // A device or a pipe: written in place, as stdout is.
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw SetupError(WithErrno(what, errno));
    return std::unique_ptr<OutputFile>(new OutputFile(fd, path));
  }
  if (exists && access(path.c_str(), W_OK) != 0) {
    throw SetupError(WithErrno(what, errno));
  }
  const std::string target = CanonicalTarget(path, exists);
  if (target.empty()) throw SetupError(WithErrno(what, errno));
  std::string temporary =
      DirectoryOf(target) + "/." + BaseOf(target) + ".tmp-XXXXXX";
  const int fd = mkostemp(&temporary[0], O_CLOEXEC);
  if (fd < 0) throw SetupError(WithErrno(what, errno));
  // The result gets the mode of the file it replaces, or that of a new file.
  fchmod(fd, exists ? info.st_mode & 07777 : NewFileMode());

  std::unique_ptr<OutputFile> output(new OutputFile(fd, path));
  output->target_ = target;
  output->temporary_ = std::move(temporary);
  output->cleanup_slot_ = ListTemporary(output->temporary_.c_str());
  output->target_exists_ = exists;
  if (exists) {
    output->device_ = info.st_dev;
    output->inode_ = info.st_ino;
  }
  return output;
}

OutputFile::OutputFile(int fd, std::string name)
    : fd_(fd), name_(std::move(name)) {}

OutputFile::~OutputFile() {
  StopSyncing();
  if (fd_ > STDOUT_FILENO) close(fd_);
  if (!temporary_.empty()) {
    unlink(temporary_.c_str());
    UnlistTemporary(cleanup_slot_);
  }
}

bool OutputFile::SameTarget(const OutputFile& other) const {
  if (target_.empty() || other.target_.empty()) return false;
  return target_ == other.target_ ||
         (target_exists_ && other.SameFile(device_, inode_));
}

int OutputFile::PipeFd() const {
  struct stat info;
  if (fd_ < 0 || fstat(fd_, &info) != 0) return -1;
  return S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode) ? fd_ : -1;
}

void OutputFile::Write(const char* data, size_t size) {
  while (size > 0) {
    const ssize_t count = write(fd_, data, size);
    if (count < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) {
        throw OutputClosed(WithErrno("cannot write " + name_, errno));
      }
      throw IoError(WithErrno("cannot write " + name_, errno));
    }
    data += count;
    size -= static_cast<size_t>(count);
    unsynced_ += static_cast<uint64_t>(count);
  }
  if (!temporary_.empty() && unsynced_ >= kSyncEvery) {
    unsynced_ = 0;
    RequestSync();
  }
}

void OutputFile::RequestSync() {
  {
    std::lock_guard<std::mutex> lock(sync_mutex_);
    sync_wanted_ = true;
  }
  if (!syncer_.joinable()) {
    try {
      syncer_ = std::thread([this] { SyncAll(); });
    } catch (const std::system_error&) {
      return;  // no thread to spare: the flush before the rename does it all
    }
  }
  sync_changed_.notify_one();
}

// The syncing thread: a sync for each request, until stopped.
void OutputFile::SyncAll() {
  std::unique_lock<std::mutex> lock(sync_mutex_);
  for (;;) {
    sync_changed_.wait(lock, [&] { return sync_wanted_ || stop_syncing_; });
    if (!sync_wanted_) return;
    sync_wanted_ = false;
    lock.unlock();
    // The descriptor stays open until this thread has been joined.
    const int error_number = fdatasync(fd_) == 0 ? 0 : errno;
    lock.lock();
    if (sync_error_ == 0) sync_error_ = error_number;
  }
}

void OutputFile::StopSyncing() {
  if (!syncer_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(sync_mutex_);
    sync_wanted_ = false;
    stop_syncing_ = true;
  }
  sync_changed_.notify_one();
  syncer_.join();
}

void OutputFile::Close() {
  if (fd_ <= STDOUT_FILENO) return;
  StopSyncing();
  const int fd = fd_;
  fd_ = -1;
  // Delayed write errors (a full disk, a network file system) show here, or
  // in a sync made before: a failed sync may have cleared the error, which a
  // later one would not report again.
  const bool synced =
      temporary_.empty() || (sync_error_ == 0 && fsync(fd) == 0);
  const int sync_error = sync_error_ != 0 ? sync_error_ : errno;
  if (close(fd) != 0 || !synced) {
    throw IoError(
        WithErrno("cannot write " + name_, synced ? errno : sync_error));
  }
}

void OutputFile::Finish(bool keep) {
  if (temporary_.empty()) return;
  // The signal handler reads the listed path until it is unlisted: the path
  // stays as it is until then.
  const bool renamed = keep && rename(temporary_.c_str(), target_.c_str()) == 0;
  const int error_number = errno;
  if (!renamed) unlink(temporary_.c_str());
  UnlistTemporary(cleanup_slot_);
  temporary_.clear();
  if (keep && !renamed) {
    throw IoError(WithErrno("cannot replace " + name_, error_number));
  }
}

}  // namespace dududura_extract
