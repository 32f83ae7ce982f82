// Helpers shared by the C++ tests: capturing the default logger's lines and
// the C library's stdout, and writing small schema files.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "tamsel/RecordRules.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tamsel_test {

// Installs a default logger that keeps every line, at every level, as
// "level message"; the previous default logger comes back on destruction.
class LogCapture {
 public:
  LogCapture() : previous_(spdlog::default_logger()) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
    auto logger = std::make_shared<spdlog::logger>("test-capture", sink);
    logger->set_pattern("%l %v");
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(stream_.str());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  void Clear() { stream_.str(""); }

 private:
  std::ostringstream stream_;
  std::shared_ptr<spdlog::logger> previous_;
};

// What `body` writes to the C library's stdout.
inline std::string CapturedStdout(const std::function<void()>& body) {
  testing::internal::CaptureStdout();
  body();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// A file under the test temp dir that is removed again on destruction.
class TempFile {
 public:
  explicit TempFile(const std::string& contents) {
    static int counter = 0;
    path_ = testing::TempDir() + "tamsel_" + std::to_string(getpid()) + "_" +
            std::to_string(counter++) + ".conf";
    std::ofstream out(path_, std::ios::binary);
    out << contents;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline testing::AssertionResult HasSubstr(const std::string& text,
                                          const std::string& part) {
  if (text.find(part) != std::string::npos) return testing::AssertionSuccess();
  return testing::AssertionFailure()
         << "'" << text << "' does not contain '" << part << "'";
}

inline testing::AssertionResult StartsWith(const std::string& text,
                                           const std::string& prefix) {
  if (text.compare(0, prefix.size(), prefix) == 0) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure()
         << "'" << text << "' does not start with '" << prefix << "'";
}

// The reference for bucket numbers: the GNU standard library's string hash
// where the tests are built with it; with another standard library, whose
// string hash differs, the project's own (checked on its own against pinned
// values).
inline int64_t StdHash(const std::string& text) {
#if defined(__GLIBCXX__)
  return static_cast<int64_t>(std::hash<std::string>{}(text));
#else
  return tamsel::StringHash(text);
#endif
}

// |hash| mod n for a positive n, as the schema's buckets are defined.
inline int64_t BucketOf(const std::string& text, int64_t n) {
  const int64_t r = StdHash(text) % n;
  return r < 0 ? -r : r;
}

// Runs `body` and describes what it threw: "const char*: TEXT",
// "std::string: TEXT", "json ID: TEXT", "invalid_argument: TEXT",
// "out_of_range: TEXT", "overflow_error: TEXT", or "nothing".
inline std::string Thrown(const std::function<void()>& body) {
  try {
    body();
  } catch (const char* message) {
    return std::string("const char*: ") + message;
  } catch (const std::string& message) {
    return "std::string: " + message;
  } catch (const nlohmann::json::exception& e) {
    return "json " + std::to_string(e.id) + ": " + e.what();
  } catch (const std::invalid_argument& e) {
    return std::string("invalid_argument: ") + e.what();
  } catch (const std::out_of_range& e) {
    return std::string("out_of_range: ") + e.what();
  } catch (const std::overflow_error& e) {
    return std::string("overflow_error: ") + e.what();
  }
  return "nothing";
}

// Calls `visit(bits, value)` for every 4099th float bit pattern: all
// exponents, both signs, subnormals, infinities and NaNs.
template <typename Visit>
void ForSampledFloats(Visit visit) {
  for (uint64_t bits = 0; bits < (uint64_t{1} << 32); bits += 4099) {
    const auto pattern = static_cast<uint32_t>(bits);
    float value = 0;
    std::memcpy(&value, &pattern, sizeof value);
    visit(pattern, value);
  }
}

}  // namespace tamsel_test
