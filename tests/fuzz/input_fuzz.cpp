// The command-line tool's input reader on arbitrary bytes: plain text, gzip
// (one or two members), truncated gzip and very long lines. The lines it hands
// out must be exactly the lines of the text, whatever the batch boundaries,
// and a damaged stream must fail with IoError after whole lines only.
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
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
  Check(deflateInit2(&stream, 1, Z_DEFLATED, 16 + MAX_WBITS, 8,
                     Z_DEFAULT_STRATEGY) == Z_OK);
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

// The lines of `text` as the reader must give them: split at '\n', a last
// line without a newline included, no line after a final newline.
std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return lines;
}

// Reads the whole input; returns whether it failed with IoError.
bool ReadAll(std::vector<std::string>& lines) {
  const std::string path = "/proc/self/fd/" + std::to_string(InputFd());
  ReadProgress progress;
  LineReader reader(dududura_extract::CheckInputs({path}), &progress);
  Batch batch;
  try {
    while (reader.Fill(batch)) {
      Check(batch.LineCount() > 0);
      Check(batch.LineCount() <= LineReader::kBatchLines);
      for (size_t i = 0; i < batch.LineCount(); ++i) {
        lines.emplace_back(batch.Line(i));
      }
    }
  } catch (const IoError&) {
    for (size_t i = 0; i < batch.LineCount(); ++i) {
      lines.emplace_back(batch.Line(i));
    }
    return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int mode = data[0] % 4;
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
    case 3: {  // very long lines: the text repeated, compressed
      // Up to 300 KiB: lines longer than one 256 KiB read.
      const size_t limit = 300u << 10;
      const size_t copies = std::min<size_t>(
          parameter < 250 ? 1 + parameter : 1 + (parameter - 249) * 2000,
          limit / (text.size() + 1));
      std::string repeated;
      repeated.reserve(copies * text.size());
      for (size_t i = 0; i < copies; ++i) repeated += text;
      text = repeated;
      bytes = Gzip(text);
      break;
    }
  }
  WriteInput(bytes);
  std::vector<std::string> lines;
  const bool failed = ReadAll(lines);
  const bool looks_gzip = bytes.size() >= 2 &&
                          static_cast<unsigned char>(bytes[0]) == 0x1f &&
                          static_cast<unsigned char>(bytes[1]) == 0x8b;
  if (mode == 0 && looks_gzip) return 0;  // arbitrary bytes as gzip
  const std::vector<std::string> expected = LinesOf(text);
  if (mode == 2 && bytes.size() < 2) return 0;  // too short to look like gzip
  if (mode == 2 && bytes.size() < whole_size) {
    // Whole lines before the fault, never a line that was cut.
    Check(lines.size() <= expected.size());
    Check(std::equal(lines.begin(), lines.end(), expected.begin()));
    Check(failed);
    return 0;
  }
  Check(!failed);
  Check(lines == expected);
  return 0;
}
