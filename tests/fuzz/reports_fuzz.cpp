// The command-line tool's --vocab and --stats counting on records built from
// arbitrary bytes, fed by one to three workers to as many counting threads
// (failed records count for nothing), the workers gathering the frequent
// values or not, against a plain count of what the extractor notes of the
// records that convert: the vocabulary file must be byte for byte the one the
// plain count gives, and the stats figures its figures. Four schemas: one
// with feature ids of both signs, so that the ids of the vocabulary cross
// zero, one with dense indices, and one whose two discrete slots share a slot
// id, so that their rows are sorted together. Aborts on any difference.
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "Counting.h"
#include "Output.h"
#include "Report.h"
#include "Tally.h"
#include "tamsel/FeatureSink.h"
#include "tamsel/LibsvmExtractor.h"

namespace {

using dududura_extract::OutputFile;
using dududura_extract::SlotStats;
using dududura_extract::Tally;
using dududura_extract::TallyCounter;
using dududura_extract::TallyFeed;
using dududura_extract::TallyWants;

// Slots a and b discrete (few buckets, so that values share them), c
// continuous; the label is l. With feature hashes, or with dense indices;
// in the last schema a and b share a slot id, so that their ids meet.
struct Schema {
  const char* text;
  bool index;
};
const Schema kSchemas[] = {
    {"a 1 5 0\nb 2 300 0\nc 3 1 1\n", false},
    {"a -1 7 0\nb 12 40 0\nc -3 1 1\n", false},
    {"a 1 5 0\nb 2 300 0\nc 3 1 1\n", true},
    {"a 1 5 0\nb 1 300 0\nc 3 1 1\n", false},
};

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "reports differ: %s\n", what);
    std::abort();
  }
}

// A file of this process in a folder in memory where there is one (the
// vocabulary file is synced at each run), else in /tmp. libFuzzer ends the
// process without cleaning up: each file is removed once read, and the
// folder, shared by all runs, stays.
std::string FilePath(const std::string& name) {
  static const std::string folder = [] {
    for (const char* folder :
         {"/dev/shm/dududura-reports-fuzz", "/tmp/dududura-reports-fuzz"}) {
      if (mkdir(folder, 0700) == 0 || errno == EEXIST) {
        return std::string(folder);
      }
    }
    Check(false, "cannot make a folder");
    return std::string();
  }();
  return folder + "/" + std::to_string(getpid()) + "-" + name;
}

const tamsel::LibsvmExtractor& Extractor(size_t schema) {
  static std::vector<std::unique_ptr<tamsel::LibsvmExtractor>> extractors;
  if (extractors.empty()) {
    spdlog::set_level(spdlog::level::off);
    for (size_t i = 0; i < std::size(kSchemas); ++i) {
      const std::string path = FilePath("schema" + std::to_string(i));
      std::ofstream(path) << kSchemas[i].text;
      extractors.push_back(std::make_unique<tamsel::LibsvmExtractor>(
          path, "l", kSchemas[i].index));
      unlink(path.c_str());
    }
  }
  return *extractors[schema];
}

// The bytes of the input, one at a time; 0 once they run out.
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Empty() const { return at_ >= size_; }
  uint8_t Next() { return at_ < size_ ? data_[at_++] : 0; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// A value of a discrete slot: mostly from a few texts, so that values recur,
// else a text of the bytes (tabs, newlines, backslashes, a two-byte
// character, lengths on both sides of 12 bytes) or an integer.
nlohmann::json DiscreteValue(Bytes& bytes) {
  static const char* const kCommon[] = {
      "x", "y", "", "tab\there", "longer than twelve bytes", "z\\"};
  const uint8_t kind = bytes.Next();
  if (kind < 160) return kCommon[kind % std::size(kCommon)];
  if (kind < 208) return static_cast<int8_t>(bytes.Next());
  static const char* const kPieces[] = {"q",  "\t",       "\n", "\r",
                                        "\\", "\xc3\xa9", "w"};
  std::string text;
  for (int length = bytes.Next() % 20; length > 0; --length) {
    text += kPieces[bytes.Next() % std::size(kPieces)];
  }
  return text;
}

// A list of up to three values, which may repeat.
nlohmann::json DiscreteList(Bytes& bytes) {
  nlohmann::json list = nlohmann::json::array();
  for (int n = bytes.Next() % 4; n > 0; --n) {
    list.push_back(DiscreteValue(bytes));
  }
  return list;
}

// A record of the bytes, as JSON text; some fail (a continuous value that is
// no number).
std::string NextRecord(Bytes& bytes) {
  const uint8_t shape = bytes.Next();
  nlohmann::json record = nlohmann::json::object();
  if ((shape & 1) != 0) record["l"] = 1;
  if ((shape & 2) != 0) record["a"] = DiscreteValue(bytes);
  if ((shape & 4) != 0) {
    record["b"] = (shape & 8) != 0 ? DiscreteList(bytes) : DiscreteValue(bytes);
  }
  if ((shape & 16) != 0) {
    record["c"] = (shape & 32) != 0 ? nlohmann::json("nan?")
                                    : nlohmann::json(bytes.Next() / 8.0);
  }
  return record.dump();
}

// The plain count: what the extractor notes of the records that convert.
class PlainCount {
 public:
  struct Value {
    int64_t id = 0;
    int32_t bucket = 0;
    uint64_t count = 0;
  };

  explicit PlainCount(size_t slots) { sink_.has_field.assign(slots, 0); }
  tamsel::FeatureSink* Sink() { return &sink_; }
  void Commit(const std::vector<bool>& discrete) {
    ++records;
    for (size_t slot = 0; slot < sink_.has_field.size(); ++slot) {
      if (sink_.has_field[slot] != 0) ++fields[slot];
    }
    for (const tamsel::FeatureSink::Feature& feature : sink_.features) {
      buckets[feature.slot].insert(feature.bucket);
      if (!discrete[feature.slot]) continue;
      Value& value =
          values[{feature.slot,
                  sink_.texts.substr(feature.text_begin, feature.text_size)}];
      value.id = feature.id;
      value.bucket = feature.bucket;
      ++value.count;
    }
  }

  uint64_t records = 0;
  std::map<size_t, uint64_t> fields;
  std::map<size_t, std::set<int32_t>> buckets;
  std::map<std::pair<size_t, std::string>, Value> values;

 private:
  tamsel::FeatureSink sink_;  // wants every slot, keeps the texts
};

std::string Escaped(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    switch (c) {
      case '\t':
        escaped += "\\t";
        break;
      case '\n':
        escaped += "\\n";
        break;
      case '\r':
        escaped += "\\r";
        break;
      case '\\':
        escaped += "\\\\";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

std::string PlainVocabulary(const PlainCount& count, uint64_t min_count,
                            const tamsel::FeaHash& schema) {
  std::vector<const tamsel::FeaSlot*> slots(schema.GetSlots()->begin(),
                                            schema.GetSlots()->end());
  // By id, then count (descending), then value, then slot.
  std::vector<
      std::tuple<int64_t, uint64_t, std::string, size_t, int32_t, uint64_t>>
      rows;
  for (const auto& [key, value] : count.values) {
    if (value.count < min_count) continue;
    rows.emplace_back(value.id, ~value.count, key.second, key.first,
                      value.bucket, value.count);
  }
  std::sort(rows.begin(), rows.end());
  std::string text = "id\tfeature\tslot\tbucket\tvalue\tcount\n";
  for (const auto& [id, order, value, slot, bucket, n] : rows) {
    text += std::to_string(id) + "\t" + Escaped(slots[slot]->GetName()) + "\t" +
            std::to_string(slots[slot]->GetSlotID()) + "\t" +
            std::to_string(bucket) + "\t" + Escaped(value) + "\t" +
            std::to_string(n) + "\n";
  }
  return text;
}

// The vocabulary file the tool writes for `tally`.
std::string ToolVocabulary(const Tally& tally, uint64_t min_count,
                           int threads) {
  const std::string path = FilePath("vocab.tsv");
  std::unique_ptr<OutputFile> file = OutputFile::Open(path, "--vocab");
  dududura_extract::WriteVocab(tally, min_count, *file, threads);
  file->Close();
  file->Finish(true);
  std::ostringstream text;
  text << std::ifstream(path).rdbuf();
  unlink(path.c_str());
  return text.str();
}

void CheckStats(const Tally& tally, const PlainCount& count,
                const std::vector<bool>& discrete) {
  Check(tally.Records() == count.records, "records");
  const std::vector<SlotStats> stats =
      dududura_extract::SummarizeSlots(tally, 2);
  for (size_t slot = 0; slot < stats.size(); ++slot) {
    const auto fields = count.fields.find(slot);
    Check(tally.Slots()[slot].records ==
              (fields == count.fields.end() ? 0 : fields->second),
          "records holding a field");
    std::map<int32_t, uint64_t> per_bucket;
    for (const auto& [key, value] : count.values) {
      if (key.first == slot) ++per_bucket[value.bucket];
    }
    const auto buckets = count.buckets.find(slot);
    Check(stats[slot].buckets_used ==
              (buckets == count.buckets.end() ? 0 : buckets->second.size()),
          "buckets used");
    if (!discrete[slot]) continue;
    uint64_t distinct = 0;
    uint64_t colliding = 0;
    for (const auto& [bucket, values] : per_bucket) {
      distinct += values;
      colliding += values > 1 ? values : 0;
    }
    Check(stats[slot].distinct_values == distinct, "distinct values");
    Check(stats[slot].colliding_values == colliding, "colliding values");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes bytes(data, size);
  const uint8_t setup = bytes.Next();
  const tamsel::LibsvmExtractor& extractor =
      Extractor(setup % std::size(kSchemas));
  const tamsel::FeaHash& schema = extractor.GetFeaHash();
  const int workers = 1 + (setup >> 2) % 3;
  const uint64_t min_count = 1 + (setup >> 4) % 2;
  TallyWants wants;
  wants.stats = (setup >> 5) % 3 != 1;
  wants.vocab = (setup >> 5) % 3 != 2;
  // Workers that gather no values, or few a slot, so that values take each
  // other's places, or as many as the tool gathers.
  const size_t kGathered[] = {0, 2, 4, TallyFeed::kGatheredPerSlot};
  const size_t gathered_per_slot = kGathered[(setup / 7) % 4];
  std::vector<bool> discrete;
  for (const tamsel::FeaSlot* slot : *schema.GetSlots()) {
    discrete.push_back(slot->GetType() == tamsel::kDiscreteSlot);
  }

  PlainCount plain(discrete.size());
  TallyCounter counter(schema, wants, workers, 2 * workers + 2);
  std::vector<std::unique_ptr<TallyFeed>> feeds;
  for (int i = 0; i < workers; ++i) {
    feeds.push_back(std::make_unique<TallyFeed>(counter, gathered_per_slot));
  }
  for (size_t record = 0; !bytes.Empty(); ++record) {
    const std::string line = NextRecord(bytes);
    TallyFeed& feed = *feeds[record % feeds.size()];
    std::string out;
    bool converted = true;
    try {
      extractor.Extract(line, &out, plain.Sink());
    } catch (...) {
      converted = false;
    }
    if (converted) plain.Commit(discrete);
    try {
      extractor.Extract(line, &out, feed.Sink());
      Check(converted, "a record converted once only");
      feed.CommitRecord();
    } catch (...) {
      Check(!converted, "a record failed once only");
    }
  }
  for (const std::unique_ptr<TallyFeed>& feed : feeds) feed->Flush();
  feeds.clear();
  const std::unique_ptr<Tally> tally = counter.Finish();

  if (wants.stats) CheckStats(*tally, plain, discrete);
  if (wants.vocab) {
    Check(ToolVocabulary(*tally, min_count, workers) ==
              PlainVocabulary(plain, min_count, schema),
          "vocabulary file");
  }
  return 0;
}
