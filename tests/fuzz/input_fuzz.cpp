// The command-line tool's input reader on arbitrary bytes: plain text, gzip
// (one or two members), truncated gzip and very long lines, read in pieces of
// 2 bytes up to the tool's own 256 KiB. The lines it hands out must be exactly
// the lines of the text, whatever the read and batch boundaries, and a damaged
// stream must fail with IoError after whole lines only.
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "Errors.h"
#include "Input.h"

namespace {

using dududura_extract::Batch;
using dududura_extract::InputFile;
using dududura_extract::IoError;
using dududura_extract::LineReader;
using dududura_extract::ReadProgress;

void Check(bool condition) {
  if (!condition) std::abort();
}

int InputFd() {
  static const int fd = memfd_create("input", MFD_CLOEXEC);
  return fd;
}

void WriteInput(const std::string& bytes) {
  Check(ftruncate(InputFd(), 0) == 0);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t count = pwrite(InputFd(), bytes.data() + done,
                                 bytes.size() - done, static_cast<off_t>(done));
    Check(count > 0);
    done += static_cast<size_t>(count);
  }
}

std::string Gzip(const std::string& text) {
  z_stream stream{};
  // A small window and hash table: the reader accepts any gzip stream, and
  // the compressor's state is the costliest part of an execution.
  Check(deflateInit2(&stream, 1, Z_DEFLATED, 16 + 9, 1, Z_DEFAULT_STRATEGY) ==
        Z_OK);
  std::string out(deflateBound(&stream, text.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
  stream.avail_out = static_cast<uInt>(out.size());
  Check(deflate(&stream, Z_FINISH) == Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Follows the lines the reader hands out through `text`. They must be its
// lines in order: split at '\n', a last line without a newline included, no
// line after a final newline. Comparing in place keeps inputs of many short
// lines cheap.
class LineChecker {
 public:
  LineChecker(const std::string& text, bool active)
      : text_(text), active_(active) {}

  void Take(std::string_view line) {
    if (!active_) return;
    Check(cursor_ < text_.size());
    Check(text_.compare(cursor_, line.size(), line.data(), line.size()) == 0);
    const size_t end = cursor_ + line.size();
    Check(end == text_.size() || text_[end] == '\n');
    cursor_ = end + 1;
  }

  bool AllTaken() const { return cursor_ >= text_.size(); }

 private:
  const std::string& text_;
  const bool active_;
  size_t cursor_ = 0;
};

// Reads the whole input; returns whether it failed with IoError.
bool ReadAll(size_t chunk_bytes, LineChecker& checker) {
  const std::string path = "/proc/self/fd/" + std::to_string(InputFd());
  ReadProgress progress;
  LineReader reader(dududura_extract::CheckInputs({path}), &progress,
                    chunk_bytes);
  Batch batch;
  try {
    while (reader.Fill(batch)) {
      Check(batch.LineCount() > 0);
      Check(batch.LineCount() <= LineReader::kBatchLines);
      for (size_t i = 0; i < batch.LineCount(); ++i) {
        checker.Take(batch.Line(i));
      }
    }
  } catch (const IoError&) {
    for (size_t i = 0; i < batch.LineCount(); ++i) {
      checker.Take(batch.Line(i));
    }
    return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int mode = data[0] % 4;
  const size_t chunk_bytes = size_t{2} << ((data[0] >> 2) % 18);
  const size_t parameter = data[1];
  std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::string bytes;
  size_t whole_size = 0;  // of the gzip stream before it is cut
  switch (mode) {
    case 0:  // plain text, unless it happens to start like gzip
      bytes = text;
      break;
    case 1: {  // two gzip members, as `cat a.gz b.gz` makes
      const size_t split = text.empty() ? 0 : parameter % (text.size() + 1);
      bytes = Gzip(text.substr(0, split)) + Gzip(text.substr(split));
      break;
    }
    case 2: {  // gzip cut short
      const std::string whole = Gzip(text);
      whole_size = whole.size();
      bytes = whole.substr(0, whole.size() * parameter / 256);
      break;
    }
    case 3: {  // a very long line, then the text; compressed
      // The text without its newlines, repeated up to three reads (at most
      // 300 KiB): a line longer than one read, and few lines to check.
      std::string line;
      for (const char c : text) {
        if (c != '\n') line += c;
      }
      const size_t limit = std::min<size_t>(3 * chunk_bytes + 64, 300u << 10);
      const size_t copies = std::min<size_t>(
          parameter < 250 ? 1 + parameter : 1 + (parameter - 249) * 2000,
          limit / (line.size() + 1));
      std::string repeated;
      repeated.reserve(copies * line.size() + 1 + text.size());
      for (size_t i = 0; i < copies; ++i) repeated += line;
      repeated += '\n';
      text = repeated + text;
      bytes = Gzip(text);
      break;
    }
  }
  WriteInput(bytes);
  const bool looks_gzip = bytes.size() >= 2 &&
                          static_cast<unsigned char>(bytes[0]) == 0x1f &&
                          static_cast<unsigned char>(bytes[1]) == 0x8b;
  // Arbitrary bytes read as gzip, and a cut stream too short to look like
  // gzip, have no expected lines: only a crash or a hang counts there.
  const bool expected =
      !(mode == 0 && looks_gzip) && !(mode == 2 && bytes.size() < 2);
  LineChecker checker(text, expected);
  const bool failed = ReadAll(chunk_bytes, checker);
  if (!expected) return 0;
  if (mode == 2 && bytes.size() < whole_size) {
    // Whole lines before the fault (checked as they came), then the error.
    Check(failed);
    return 0;
  }
  Check(!failed);
  Check(checker.AllTaken());
  return 0;
}
