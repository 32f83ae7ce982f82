// The tool's own failures, as opposed to the records' failures, which never
// leave the pipeline as exceptions.
#pragma once

#include <cstring>
#include <stdexcept>
#include <string>

namespace dududura_extract {

// A problem found before any record is read: bad schema, unreadable input,
// unwritable output. Nothing has been written when it is raised.
class SetupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A read or write that failed in the middle of a run.
class IoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A write to a pipe whose reader has gone (`| head`): the run stops quietly.
class OutputClosed : public IoError {
 public:
  using IoError::IoError;
};

// "<what>: <strerror(errno)>", for messages about a failed system call.
inline std::string WithErrno(const std::string& what, int error_number) {
  return what + ": " + std::strerror(error_number);
}

}  // namespace dududura_extract
