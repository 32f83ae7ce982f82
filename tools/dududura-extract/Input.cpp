/*
 * Turns a list of input paths into batches of whole lines. CheckInputs records the size and
 * identity of each path, and a LineReader then works through the resulting list one input at a
 * time. Fill opens an input, ReadLines cuts its text at newlines, and Refill supplies the next
 * piece, straight from ReadRaw or through Inflate. The two sides meet in the window from
 * text_begin_ to text_end_: Refill may overwrite the buffer behind it only because ReadLines has
 * copied everything out first.
 */
#include "Input.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Errors.h"

namespace dududura_extract {

namespace {

bool IsStdin(const std::string& path) { return path == "-"; }

bool GzipMagic(const char* bytes) {
  return static_cast<unsigned char>(bytes[0]) == 0x1f &&
         static_cast<unsigned char>(bytes[1]) == 0x8b;
}

}  // namespace

// An empty list becomes a single "-". The conditional makes a temporary vector either way, which
// the range-for keeps alive for the whole loop.
std::vector<InputFile> CheckInputs(const std::vector<std::string>& paths) {
  std::vector<InputFile> inputs;
  for (const std::string& path :
       paths.empty() ? std::vector<std::string>{"-"} : paths) {
    InputFile input;
    input.path = path;
    input.name = IsStdin(path) ? "<stdin>" : path;
    struct stat info;
    const bool found = IsStdin(path) ? fstat(STDIN_FILENO, &info) == 0
                                     : stat(path.c_str(), &info) == 0;
    if (!found || (!IsStdin(path) && access(path.c_str(), R_OK) != 0)) {
      throw SetupError(WithErrno("cannot read input " + input.name, errno));
    }
    if (S_ISDIR(info.st_mode)) {
      throw SetupError("cannot read input " + input.name + ": Is a directory");
    }
    // Pipes, terminals and devices keep the -1 of an unknown size, which later makes WouldBlock
    // poll them and ReportPosition skip them.
    if (S_ISREG(info.st_mode)) input.size = info.st_size;
    input.device = info.st_dev;
    input.inode = info.st_ino;
    inputs.push_back(std::move(input));
  }
  return inputs;
}

int64_t TotalSize(const std::vector<InputFile>& inputs) {
  int64_t total = 0;
  for (const InputFile& input : inputs) {
    if (input.size < 0) return -1;
    total += input.size;
  }
  return total;
}

// The raw buffer holds at least two bytes because Refill needs both to recognise gzip; with one,
// its second read would ask for zero bytes and look like the end of the input.
LineReader::LineReader(std::vector<InputFile> inputs, ReadProgress* progress,
                       size_t chunk_bytes)
    : inputs_(std::move(inputs)),
      progress_(progress),
      raw_(std::max<size_t>(chunk_bytes, 2)) {
  if (TotalSize(inputs_) >= 0) progress_->position = 0;
}

LineReader::~LineReader() { Close(); }

bool LineReader::Fill(Batch& batch) {
  batch.text.clear();
  batch.ends.clear();
  batch.output.clear();
  batch.written = 0;
  batch.blank = 0;
  batch.failures.clear();
  batch.logs.clear();
  while (current_ < inputs_.size()) {
    if (fd_ < 0) Open();
    batch.input = current_;
    batch.first_line = next_line_;
    if (ReadLines(batch)) return true;
    Close();
    if (inputs_[current_].size > 0) finished_size_ += inputs_[current_].size;
    ++current_;
    // The lines of an ended input go out before the next one is opened, which keeps a batch to one
    // input. An input that gave none is passed over.
    if (batch.LineCount() > 0) return true;
  }
  return false;
}

void LineReader::Open() {
  const InputFile& input = inputs_[current_];
  fd_ = IsStdin(input.path) ? STDIN_FILENO : open(input.path.c_str(), O_RDONLY);
  if (fd_ < 0) Fail(std::strerror(errno));
  format_ = Format::kUnknown;
  member_ended_ = false;
  raw_read_ = 0;
  next_line_ = 1;
  in_line_ = false;
  text_begin_ = text_end_ = 0;
}

void LineReader::Close() {
  // format_ is kGzip only after inflateInit2 has succeeded, and is reset below, so a stream is
  // ended once, also when the destructor runs after a failure.
  if (format_ == Format::kGzip) inflateEnd(&stream_);
  format_ = Format::kUnknown;
  if (fd_ > STDIN_FILENO) close(fd_);
  fd_ = -1;
}

void LineReader::Fail(const std::string& why) const {
  throw IoError("cannot read " + inputs_[current_].name + ": " + why);
}

size_t LineReader::ReadRaw(char* into, size_t size) {
  for (;;) {
    const ssize_t count = read(fd_, into, size);
    if (count >= 0) {
      raw_read_ += static_cast<uint64_t>(count);
      return static_cast<size_t>(count);
    }
    if (errno != EINTR) Fail(std::strerror(errno));
    if (cancelled_) Fail("interrupted");
  }
}

bool LineReader::WouldBlock() const {
  if (inputs_[current_].size >= 0) return false;
  if (format_ == Format::kGzip && stream_.avail_in > 0) return false;
  pollfd ready{fd_, POLLIN, 0};
  // A zero timeout asks without waiting. Data, a hang-up and an error of poll itself all count as
  // not blocking, and the read that follows finds out which it was.
  return poll(&ready, 1, 0) == 0;
}

void LineReader::ReportPosition() {
  if (inputs_[current_].size < 0) return;
  // Compressed bytes read but not yet inflated are left out: with 1000 bytes of finished inputs,
  // 500 read and 200 pending, the position is 1300.
  const uint64_t pending = format_ == Format::kGzip ? stream_.avail_in : 0;
  progress_->position =
      finished_size_ + static_cast<int64_t>(raw_read_ - pending);
}

bool LineReader::Refill() {
  text_begin_ = text_end_ = 0;
  if (format_ == Format::kUnknown) {
    // The first two bytes tell a gzip stream from plain text.
    size_t have = 0;
    while (have < 2) {
      const size_t count = ReadRaw(raw_.data() + have, raw_.size() - have);
      if (count == 0) break;
      have += count;
    }
    if (have >= 2 && GzipMagic(raw_.data())) {
      plain_.resize(raw_.size());  // only compressed inputs need it
      stream_ = z_stream{};
      if (inflateInit2(&stream_, 16 + MAX_WBITS) != Z_OK) Fail("out of memory");
      format_ = Format::kGzip;
      stream_.next_in = reinterpret_cast<Bytef*>(raw_.data());
      stream_.avail_in = static_cast<uInt>(have);
      return Inflate();
    }
    format_ = Format::kPlain;
    text_ = raw_.data();
    text_end_ = have;
  } else if (format_ == Format::kPlain) {
    text_ = raw_.data();
    text_end_ = ReadRaw(raw_.data(), raw_.size());
  } else {
    return Inflate();
  }
  progress_->bytes += text_end_;
  ReportPosition();
  return text_end_ > 0;
}

bool LineReader::Inflate() {
  for (;;) {
    if (stream_.avail_in == 0) {
      const size_t count = ReadRaw(raw_.data(), raw_.size());
      if (count == 0) {
        // The end of the file is legitimate only after a complete member; anywhere else the
        // compressed data is cut short.
        if (member_ended_) return false;
        Fail("unexpected end of compressed data");
      }
      stream_.next_in = reinterpret_cast<Bytef*>(raw_.data());
      stream_.avail_in = static_cast<uInt>(count);
    }
    if (member_ended_) {
      // Concatenated gzip files decompress one after the other; anything
      // else after the compressed data would be lost, so it is an error.
      if (static_cast<unsigned char>(*stream_.next_in) != 0x1f) {
        Fail("data after the end of the compressed data");
      }
      inflateReset(&stream_);
      member_ended_ = false;
    }
    stream_.next_out = reinterpret_cast<Bytef*>(plain_.data());
    stream_.avail_out = static_cast<uInt>(plain_.size());
    const int status = inflate(&stream_, Z_NO_FLUSH);
    if (status == Z_STREAM_END) {
      member_ended_ = true;
    } else if (status != Z_OK &&
               !(status == Z_BUF_ERROR && stream_.avail_in == 0)) {
      Fail(std::string("invalid compressed data") +
           (stream_.msg != nullptr ? std::string(": ") + stream_.msg : ""));
    }
    const size_t produced = plain_.size() - stream_.avail_out;
    ReportPosition();
    // A header or an empty member yields no text, and the loop goes round again: ReadLines would
    // take an empty piece for the start of a line.
    if (produced > 0) {
      text_ = plain_.data();
      text_end_ = produced;
      progress_->bytes += produced;
      return true;
    }
  }
}

// ends holds the offset just past each line in the joined text, without newlines: the lines "ab"
// and "cde" give the text "abcde" and the ends 2 and 5.
void LineReader::EndLine(Batch& batch) {
  batch.ends.push_back(batch.text.size());
  ++next_line_;
  in_line_ = false;
}

bool LineReader::ReadLines(Batch& batch) {
  for (;;) {
    if (text_begin_ == text_end_) {
      // Hand out what is there rather than wait for a slow writer.
      if (!in_line_ && batch.LineCount() > 0 && WouldBlock()) return true;
      if (!Refill()) {
        // The last line may end without a newline.
        if (in_line_) EndLine(batch);
        return false;
      }
    }
    const char* begin = text_ + text_begin_;
    const size_t available = text_end_ - text_begin_;
    const auto* newline =
        static_cast<const char*>(std::memchr(begin, '\n', available));
    if (newline == nullptr) {
      // The line goes on in the next piece. Its start is already in the batch, so in_line_ keeps
      // the batch from being handed out early and lets the end of the input close the line.
      batch.text.append(begin, available);
      text_begin_ = text_end_;
      in_line_ = true;
      continue;
    }
    batch.text.append(begin, newline);
    text_begin_ += static_cast<size_t>(newline - begin) + 1;
    EndLine(batch);
    // Tested only after a whole line, so a long line can carry the text past kBatchBytes but is
    // not split.
    if (batch.LineCount() >= kBatchLines || batch.text.size() >= kBatchBytes) {
      return true;
    }
  }
}

}  // namespace dududura_extract
