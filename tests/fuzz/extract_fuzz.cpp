// Feeds arbitrary bytes as a record to both roads of LibsvmExtractor, under a
// few fixed schemas with feature hashes and with dense indices, and aborts on
// any difference: the fast road must either give the reference road's line
// (the reference road then neither throws nor logs) or decline the record
// without writing or logging anything; what it reports of a record it takes
// is what the reference road reports. It also runs the extractor on
// arbitrary bytes, which must never crash, leak or misbehave.
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "../cpp/recording_report.h"
#include "tamsel/LibsvmExtractor.h"

namespace {

// Short feature names, so that the fuzzer meets them soon.
struct Schema {
  const char* text;
  const char* label;
};
const Schema kSchemas[] = {
    // All slot kinds, and a slot type that carries nothing.
    {"a 101 1 1\nb 102 1000 0\nc 103 3 2\nd 104 5 3\ne 105 1 2\n", "l"},
    // Slots sharing slot ids (one bucket count numbers them all), a label
    // that is also a feature.
    {"a 11 10 0\nb 11 1 1\nc 11 3 2\nd 12 7 0\n", "a"},
    // Negative slot ids.
    {"a -11 100 0\nb -12 1 1\nc -13 2 2\n", "l"},
};

std::ostringstream& Logged() {
  static std::ostringstream logged;
  return logged;
}

struct Road {
  std::string line;
  std::string thrown;
  std::string logs;
};

std::string Describe(const std::exception& e) {
  return std::string(typeid(e).name()) + ": " + e.what();
}

[[noreturn]] void Differ(const char* what, const std::string& record,
                         const Road& reference, const std::string& fast) {
  std::fprintf(stderr,
               "%s\nrecord (%zu bytes)\nreference line '%s'\nthrown '%s'\n"
               "logs '%s'\nfast road '%s'\n",
               what, record.size(), reference.line.c_str(),
               reference.thrown.c_str(), reference.logs.c_str(), fast.c_str());
  std::abort();
}

std::vector<std::unique_ptr<tamsel::LibsvmExtractor>>& Extractors() {
  static std::vector<std::unique_ptr<tamsel::LibsvmExtractor>> extractors;
  return extractors;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_st>(Logged());
  auto logger = std::make_shared<spdlog::logger>("fuzz", sink);
  logger->set_pattern("%l %v");
  spdlog::set_default_logger(logger);
  for (const Schema& schema : kSchemas) {
    char path[] = "/tmp/extract_fuzz_schema_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) std::abort();
    close(fd);
    std::ofstream(path) << schema.text;
    for (const bool index : {false, true}) {
      Extractors().push_back(
          std::make_unique<tamsel::LibsvmExtractor>(path, schema.label, index));
    }
    std::remove(path);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string record(reinterpret_cast<const char*>(data), size);
  // The reference road parses once for all extractors, as each would.
  nlohmann::json document;
  std::string parse_error;
  try {
    document = nlohmann::json::parse(record, nullptr, true, false);
  } catch (const nlohmann::json::exception& e) {
    parse_error = Describe(e);
  }
  for (const auto& extractor : Extractors()) {
    Road reference;
    tamsel_test::RecordingReport reference_report;
    reference_report.Begin();  // as the reference road's entry points do
    Logged().str("");
    if (!parse_error.empty()) {
      reference.thrown = parse_error;
    } else {
      try {
        reference.line = extractor->Extract(document, &reference_report);
      } catch (const char* text) {
        reference.thrown = std::string("const char*: ") + text;
      } catch (const std::string& text) {
        reference.thrown = "std::string: " + text;
      } catch (const std::exception& e) {
        reference.thrown = Describe(e);
      }
    }
    reference.logs = Logged().str();

    Logged().str("");
    std::string fast = "before|";
    tamsel_test::RecordingReport fast_report;
    const bool took =
        extractor->GetFastRecordPath().Extract(record, &fast, &fast_report);
    if (!Logged().str().empty()) {
      Differ("the fast road logged", record, reference, Logged().str());
    }
    if (!took) {
      if (fast != "before|") {
        Differ("the fast road wrote before declining", record, reference, fast);
      }
      continue;
    }
    if (!reference.thrown.empty() || !reference.logs.empty() ||
        fast != "before|" + reference.line) {
      Differ("the roads differ", record, reference, fast);
    }
    if (fast_report.Events() != reference_report.Events()) {
      Differ("the roads report otherwise", record, reference, fast);
    }
  }
  return 0;
}
