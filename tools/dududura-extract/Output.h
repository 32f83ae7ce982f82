// An output of a run (the libsvm lines or the rejected records): stdout or a
// file that is opened before any work starts but only emptied once every
// other check has passed, so a failed setup leaves existing files alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace dududura_extract {

class OutputFile {
 public:
  // Standard output, written as it is.
  static std::unique_ptr<OutputFile> Stdout();
  // Opens (creating it when missing) `path` for writing, without emptying
  // it. Throws SetupError when it cannot be opened.
  static std::unique_ptr<OutputFile> Open(const std::string& path,
                                          const std::string& role);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Empties the file: the run goes ahead.
  void Commit();
  // The run does not go ahead: removes the file if this object created it.
  void Discard();

  // Writes all of `data`; throws IoError.
  void Write(const char* data, size_t size);
  void Write(const std::string& text) { Write(text.data(), text.size()); }
  // Closes the file, reporting any error of the last writes (IoError).
  void Close();

  const std::string& Name() const { return name_; }
  bool IsFile() const { return !path_.empty(); }
  // Whether both write to the same regular file.
  bool SameFile(uint64_t device, uint64_t inode) const {
    return regular_ && device == device_ && inode == inode_;
  }
  uint64_t Device() const { return device_; }
  uint64_t Inode() const { return inode_; }

 private:
  OutputFile(int fd, std::string path, std::string name, bool created);

  int fd_;
  std::string path_;  // empty for stdout
  std::string name_;
  bool created_;
  bool regular_ = false;
  uint64_t device_ = 0;
  uint64_t inode_ = 0;
};

}  // namespace dududura_extract
