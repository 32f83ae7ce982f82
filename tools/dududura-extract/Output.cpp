#include "Output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Errors.h"

namespace dududura_extract {

std::unique_ptr<OutputFile> OutputFile::Stdout() {
  return std::unique_ptr<OutputFile>(
      new OutputFile(STDOUT_FILENO, "", "<stdout>", false));
}

std::unique_ptr<OutputFile> OutputFile::Open(const std::string& path,
                                             const std::string& role) {
  struct stat info;
  const bool existed = stat(path.c_str(), &info) == 0;
  if (existed && S_ISDIR(info.st_mode)) {
    throw SetupError("cannot write " + role + " " + path + ": Is a directory");
  }
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    throw SetupError(WithErrno("cannot write " + role + " " + path, errno));
  }
  return std::unique_ptr<OutputFile>(new OutputFile(fd, path, path, !existed));
}

OutputFile::OutputFile(int fd, std::string path, std::string name, bool created)
    : fd_(fd),
      path_(std::move(path)),
      name_(std::move(name)),
      created_(created) {
  struct stat info;
  if (fstat(fd_, &info) == 0) {
    regular_ = S_ISREG(info.st_mode);
    device_ = info.st_dev;
    inode_ = info.st_ino;
  }
}

OutputFile::~OutputFile() {
  if (IsFile() && fd_ >= 0) close(fd_);
}

void OutputFile::Commit() {
  // Only regular files are emptied: a device or a pipe is written as it is.
  if (IsFile() && regular_ && ftruncate(fd_, 0) != 0) {
    throw SetupError(WithErrno("cannot write " + name_, errno));
  }
}

void OutputFile::Discard() {
  if (!IsFile()) return;
  close(fd_);
  fd_ = -1;
  if (created_) unlink(path_.c_str());
}

void OutputFile::Write(const char* data, size_t size) {
  while (size > 0) {
    const ssize_t count = write(fd_, data, size);
    if (count < 0) {
      if (errno == EINTR) continue;
      throw IoError(WithErrno("cannot write " + name_, errno));
    }
    data += count;
    size -= static_cast<size_t>(count);
  }
}

void OutputFile::Close() {
  if (!IsFile() || fd_ < 0) return;
  const int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0) throw IoError(WithErrno("cannot write " + name_, errno));
}

}  // namespace dududura_extract
