// Dense indices against the per-bucket table: a sequence of slot
// registrations, index builds and lookups read from the input, after which
// every lookup must answer as the table does (the same index, or the same
// missing-key log line and the same exception) and every build must fail
// alike.
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "../cpp/per_bucket_index.h"
#include "tamsel/FeaHash.h"

namespace {

// The default logger's lines, as "level message".
std::ostringstream& Logged() {
  static std::ostringstream* lines = [] {
    auto* stream = new std::ostringstream;
    auto logger = std::make_shared<spdlog::logger>(
        "fuzz", std::make_shared<spdlog::sinks::ostream_sink_st>(*stream));
    logger->set_pattern("%l %v");
    spdlog::set_default_logger(logger);
    return stream;
  }();
  return *lines;
}

std::string TakeLogged() {
  std::string lines = Logged().str();
  Logged().str("");
  return lines;
}

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Empty() const { return size_ == 0; }
  template <typename T>
  T Next() {
    T value{};
    const size_t taken = size_ < sizeof value ? size_ : sizeof value;
    std::memcpy(&value, data_, taken);
    data_ += taken;
    size_ -= taken;
    return value;
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

[[noreturn]] void Differ(int64_t fea_hash, const std::string& expected,
                         const std::string& got) {
  std::fprintf(stderr, "feature hash %lld: expected\n%s\ngot\n%s\n",
               static_cast<long long>(fea_hash), expected.c_str(), got.c_str());
  std::abort();
}

void CompareLookup(const tamsel::FeaHash& hash,
                   const tamsel_test::PerBucketIndex& model, int64_t fea_hash) {
  TakeLogged();
  const std::string* found = model.Find(fea_hash);
  const std::string expected =
      (found != nullptr ? "index " + *found
                        : "out_of_range: " +
                              tamsel_test::PerBucketIndex::MissText(fea_hash)) +
      "\n" + TakeLogged();
  std::string got;
  try {
    got = "index " + std::to_string(hash.FeaHash2FeaIndexNumber(fea_hash));
  } catch (const std::out_of_range& error) {
    got = std::string("out_of_range: ") + error.what();
  }
  got += "\n" + TakeLogged();
  if (got != expected) Differ(fea_hash, expected, got);
}

// Bucket sizes that widen the code without adding buckets, up to the widest.
const int32_t kWideSizes[] = {-9,        -99,        -9999,          -999999,
                              -99999999, -999999999, -2147483647 - 1};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input input(data, size);
  Logged();
  tamsel::FeaHash hash;
  tamsel_test::PerBucketIndex model;
  std::vector<std::pair<int32_t, int32_t>> slots;  // id, bucket size
  int builds = 0;
  while (!input.Empty()) {
    const auto op = input.Next<uint8_t>();
    switch (op % 5) {
      case 0: {  // a slot with few buckets, or one that only widens the code
        if (slots.size() >= 48) break;
        const auto choice = input.Next<uint8_t>();
        const int32_t slot_id =
            (choice & 1) != 0 ? input.Next<int32_t>()
                              : static_cast<int32_t>(input.Next<int8_t>());
        const int32_t bucket_size =
            (choice & 2) != 0 ? kWideSizes[input.Next<uint8_t>() % 7]
                              : static_cast<int32_t>(input.Next<uint8_t>()) - 8;
        hash.SlotRegister("f" + std::to_string(input.Next<uint8_t>() % 64),
                          slot_id, bucket_size, 0);
        slots.emplace_back(slot_id, bucket_size);
        break;
      }
      case 1: {  // a build
        if (builds >= 4) break;
        ++builds;
        const std::string expected = model.Build(hash);
        std::string got = "nothing";
        try {
          hash.Hash2IndexDictBuild();
        } catch (const std::out_of_range& error) {
          got = std::string("out_of_range: ") + error.what();
        }
        if (got != expected) Differ(0, "build: " + expected, "build: " + got);
        break;
      }
      case 2:  // any hash
        CompareLookup(hash, model, input.Next<int64_t>());
        break;
      case 3: {  // a bucket of a registered slot, at the current code width
        if (slots.empty()) break;
        const auto& slot = slots[input.Next<uint8_t>() % slots.size()];
        const int32_t bucket = input.Next<uint16_t>() % 300;
        const int32_t width = hash.GetFeaBucketCodeLength();
        std::string text = std::to_string(slot.first);
        try {
          text += tamsel::num2str_code(bucket, width);
          CompareLookup(hash, model, std::stol(text));
        } catch (...) {
          // No hash of 64 bits, or a bucket wider than the code.
        }
        break;
      }
      case 4: {  // a key of the table, or its neighbour
        if (model.Keys().empty()) break;
        const int64_t key =
            model.Keys()[input.Next<uint16_t>() % model.Keys().size()];
        const auto shift = input.Next<int8_t>() % 3;
        if (key == INT64_MAX && shift > 0) break;
        if (key == INT64_MIN && shift < 0) break;
        CompareLookup(hash, model, key + shift);
        break;
      }
    }
  }
  return 0;
}
