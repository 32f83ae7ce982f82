// Feeds arbitrary bytes as a record to the tool's record checks and compares
// what they find with what a full parse of the record shows: the checks look
// at most records without parsing them, and must never miss a field holding
// a boolean or an object, nor take a record without the label field for one
// that has it (or the other way round).
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "RecordChecks.h"
#include "tamsel/LibsvmExtractor.h"

namespace {

// Short names, so that the fuzzer meets them soon; the label "l" is also a
// feature in the second schema.
struct Schema {
  const char* text;
  const char* label;
};
const Schema kSchemas[] = {
    {"a 101 1 1\nb 102 1000 0\nc 103 3 2\n", "l"},
    {"a 11 10 0\nl 12 7 0\n", "l"},
};

struct Checked {
  std::unique_ptr<tamsel::LibsvmExtractor> extractor;
  std::unique_ptr<dududura_extract::RecordChecker> checker;
  std::vector<std::string> slots;  // in schema order
  std::string label;
};

std::vector<Checked>& AllChecked() {
  static std::vector<Checked> checked;
  return checked;
}

[[noreturn]] void Differ(const char* what, const std::string& record) {
  std::fprintf(stderr, "%s\nrecord (%zu bytes) '%s'\n", what, record.size(),
               record.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  for (const Schema& schema : kSchemas) {
    char path[] = "/tmp/record_checks_fuzz_schema_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) std::abort();
    close(fd);
    std::ofstream(path) << schema.text;
    Checked checked;
    checked.extractor =
        std::make_unique<tamsel::LibsvmExtractor>(path, schema.label, false);
    checked.checker = std::make_unique<dududura_extract::RecordChecker>(
        *checked.extractor, schema.label);
    for (const tamsel::FeaSlot* slot :
         *checked.extractor->GetFeaHash().GetSlots()) {
      checked.slots.push_back(slot->GetName());
    }
    checked.label = schema.label;
    AllChecked().push_back(std::move(checked));
    std::remove(path);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string record(reinterpret_cast<const char*>(data), size);
  // The checks see only records that the library parsed, as it parses them.
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(record, nullptr, true, false);
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
  for (const Checked& checked : AllChecked()) {
    // A line that starts "null " is checked for the label field too.
    dududura_extract::BatchFindings findings;
    const std::string refusal =
        checked.checker->Check(record, "null ", 3, findings);
    if (!document.is_object()) {
      if (refusal.empty()) Differ("a record that is no object passed", record);
      continue;
    }
    if (!refusal.empty()) Differ("an object was refused", record);
    const bool lacks_label = !document.contains(checked.label);
    if (findings.unlabelled.count != (lacks_label ? 1u : 0u)) {
      Differ("the label field was judged wrongly", record);
    }
    for (size_t slot = 0; slot < checked.slots.size(); ++slot) {
      const auto field = document.find(checked.slots[slot]);
      const bool ignored = field != document.end() &&
                           (field->is_boolean() || field->is_object());
      const uint64_t found =
          findings.ignored.empty() ? 0 : findings.ignored[slot].count;
      if (found != (ignored ? 1u : 0u)) {
        Differ("an ignored value was counted wrongly", record);
      }
    }
  }
  return 0;
}
