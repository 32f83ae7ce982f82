// The inputs of a run: checked before any work starts, then read one after
// another and cut into batches of whole lines. Inputs compressed with gzip
// are recognised by their first bytes, whatever their name, and decompressed
// on the fly.
#pragma once

#include <zlib.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "Batch.h"

namespace dududura_extract {

struct InputFile {
  std::string path;   // as given on the command line; "-" is stdin
  std::string name;   // how messages name it: the path, or "<stdin>"
  int64_t size = -1;  // bytes on disk, when the input is a regular file
  uint64_t device = 0;
  uint64_t inode = 0;
};

// Checks that every input exists, is readable and is not a directory; no
// paths means stdin. Throws SetupError naming the first bad input. Nothing is
// opened here: a named pipe can be opened only once, by the reader.
std::vector<InputFile> CheckInputs(const std::vector<std::string>& paths);

// Sum of the inputs' sizes, or -1 when one of them has no known size.
int64_t TotalSize(const std::vector<InputFile>& inputs);

// How far the reader has got, for the progress line.
struct ReadProgress {
  std::atomic<uint64_t> bytes{0};     // bytes of text read (decompressed)
  std::atomic<int64_t> position{-1};  // bytes of the inputs consumed on disk
};

class LineReader {
 public:
  // `chunk_bytes` (at least 2) is the size of one read and of one piece of
  // decompressed text; tests make it small to put the boundaries everywhere.
  LineReader(std::vector<InputFile> inputs, ReadProgress* progress,
             size_t chunk_bytes = kChunkBytes);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Clears `batch` and fills it with the next lines (up to kBatchLines lines
  // or about kBatchBytes bytes), never mixing lines of two inputs; a pipe or
  // a terminal that has nothing more to give for now ends the batch early.
  // Returns false at the end of the last input. Throws IoError when an input
  // cannot be read; `batch` then holds the whole lines read before the fault.
  bool Fill(Batch& batch);

  // Makes a read that a signal interrupts fail instead of starting again.
  void Cancel() { cancelled_ = true; }

  const InputFile& Input(size_t index) const { return inputs_[index]; }

  static constexpr size_t kBatchLines = 1024;
  static constexpr size_t kBatchBytes = 1 << 20;
  static constexpr size_t kChunkBytes = 1 << 18;

 private:
  enum class Format { kUnknown, kPlain, kGzip };

  void Open();
  void Close();
  // Reads lines of the current input into `batch`; true when the batch is
  // complete, false at the end of the input.
  bool ReadLines(Batch& batch);
  void EndLine(Batch& batch);
  // Makes the next piece of text available; false at the end of the input.
  bool Refill();
  bool Inflate();
  size_t ReadRaw(char* into, size_t size);
  // Whether the next read could wait for a writer at the other end.
  bool WouldBlock() const;
  void ReportPosition();
  [[noreturn]] void Fail(const std::string& why) const;

  std::vector<InputFile> inputs_;
  ReadProgress* progress_;
  std::atomic<bool> cancelled_{false};
  size_t current_ = 0;
  int fd_ = -1;
  Format format_ = Format::kUnknown;
  z_stream stream_{};
  bool member_ended_ = false;  // a gzip member is complete
  uint64_t raw_read_ = 0;      // bytes read from the current input
  int64_t finished_size_ = 0;  // on-disk bytes of the inputs already read
  uint64_t next_line_ = 1;
  bool in_line_ = false;        // part of an unfinished line is in the batch
  std::vector<char> raw_;       // bytes as read
  std::vector<char> plain_;     // decompressed bytes
  const char* text_ = nullptr;  // the current piece of text
  size_t text_begin_ = 0;
  size_t text_end_ = 0;
};

}  // namespace dududura_extract
