#include "tamsel/LibsvmExtractor.h"

#include "tamsel/RecordRules.h"
#include "tamsel/utils.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace tamsel {

using json = nlohmann::json;

namespace {

// One id:value pair of the line. A discrete pair's value text is "1"; the
// others write their float as a numeric label is written.
struct LibsvmPair {
  int64_t id;
  float value;
  bool discrete;
};

// Reads an integer-led array as 32-bit integers.
std::vector<int32_t> ReadInt32List(const json& array,
                                   const std::string& field) {
  std::vector<int32_t> values;
  values.reserve(array.size());
  for (size_t i = 0; i < array.size(); ++i) {
    const json& element = array[i];
    int32_t value = 0;
    if (!element.is_number_float()) {
      value = element.get<int32_t>();
    } else if (!TruncateToInt32(element.get<double>(), &value)) {
      throw std::invalid_argument(
          "Field '" + field + "': element " + std::to_string(i) + " (" +
          element.dump() +
          ") of an integer array is outside the 32-bit integer range.");
    }
    values.push_back(value);
  }
  return values;
}

// Adds the i-th feature of `fea_val` in `slot` to `sink`.
void SinkFeature(FeatureSink* sink, size_t position, const FeaSlot& slot,
                 const FeaValue& fea_val, size_t i, int64_t id) {
  const int64_t value_hash = fea_val.HashAt(i);
  const std::string_view text = fea_val.GetType() == kDiscreteSlot
                                    ? (*fea_val.GetDiscreteValue())[i]
                                    : std::string_view();
  sink->Add(position, text, value_hash, slot.Hash2BucketID(value_hash), id);
}

}  // namespace

LibsvmExtractor::LibsvmExtractor() : fast_record_path(fea_hash, label, index) {}

LibsvmExtractor::LibsvmExtractor(const std::string& feahash_conf,
                                 const std::string& label, bool index)
    : index(index), fast_record_path(fea_hash, this->label, index) {
  if (index) {
    // The text is the library's own, odd spacing and spelling included: callers
    // and tests match it, so it stays as written.
    spdlog::warn(
        "`LibsvmExtractor` will convert feature-hash to index maginitude...");
  }
  fea_hash = FeaHash(feahash_conf, true);
  this->label = label;
  fast_record_path = FastRecordPath(fea_hash, this->label, index);
}

std::string LibsvmExtractor::Extract(const std::string& flat_json) const {
  std::string line;
  if (fast_record_path.Extract(flat_json, &line)) return line;
  return ExtractByReference(flat_json);
}

void LibsvmExtractor::Extract(std::string_view flat_json, std::string* line,
                              FeatureSink* sink) const {
  if (fast_record_path.Extract(flat_json, line, sink)) return;
  line->append(ExtractByReference(flat_json, sink));
}

std::string LibsvmExtractor::ExtractByReference(std::string_view flat_json,
                                                FeatureSink* sink) const {
  if (sink != nullptr) sink->Begin();
  return Extract(json::parse(flat_json, nullptr, true, false), sink);
}

std::string LibsvmExtractor::Extract(const json& flat_json,
                                     FeatureSink* sink) const {
  // The pairs in the order the slots produce them; ordered by id below.
  std::vector<LibsvmPair> libsvm_kv;
  libsvm_kv.reserve(64);
  std::vector<int64_t> hash_id;
  size_t position = 0;  // of the slot in schema order
  for (const FeaSlot* slot : *fea_hash.GetSlots()) {
    const size_t slot_position = position++;
    // Every record checks each slot definition again, as a fresh copy of the
    // slot would.
    slot->ContinuousSlotCheck();
    const int8_t slot_type = slot->GetType();
    const auto field = flat_json.find(slot->GetName());
    if (field == flat_json.end()) continue;
    const bool wanted = sink != nullptr && sink->Field(slot_position);
    const json& json_val = *field;
    const FeaValue fea_val =
        JsonVal2FeaVal(slot_type, json_val, slot->GetName());
    hash_id.clear();
    fea_hash.FeaVal2FeaHash(fea_val, *slot, &hash_id);
    for (size_t i = 0; i < hash_id.size(); ++i) {
      const int64_t id =
          index ? fea_hash.FeaHash2FeaIndexNumber(hash_id[i]) : hash_id[i];
      if (wanted) SinkFeature(sink, slot_position, *slot, fea_val, i, id);
      if (slot_type == kDiscreteSlot) {
        libsvm_kv.push_back({id, 0, true});
      } else if (slot_type == kContinuousSlot) {
        libsvm_kv.push_back({id, fea_val.GetContinuous(), false});
      } else if (slot_type == kVectorSlot) {
        libsvm_kv.push_back({id, json_val[i].get<float>(), false});
      }
    }
  }
  std::string line = ExtractLabel(flat_json);
  line.reserve(line.size() + 1 + libsvm_kv.size() * 20);
  line += ' ';
  ForEachPairById(&libsvm_kv, [&line](const LibsvmPair& pair) {
    line += fmt::format_int(pair.id).c_str();
    line += ':';
    if (pair.discrete) {
      line += '1';
    } else {
      AppendFixedText(&line, pair.value);
    }
    line += ' ';
  });
  return line;
}

std::string LibsvmExtractor::ExtractLabel(const json& flat_json) const {
  const auto field = flat_json.find(label);
  if (field == flat_json.end()) return std::string(kMissingLabelText);
  if (field->is_string()) return field->get<std::string>();
  if (field->is_number()) return FixedText(field->get<float>());
  return std::string(kOtherLabelText);
}

const FeaHash& LibsvmExtractor::GetFeaHash() const { return fea_hash; }

const FastRecordPath& LibsvmExtractor::GetFastRecordPath() const {
  return fast_record_path;
}

FeaValue LibsvmExtractor::JsonVal2FeaVal(int8_t type, const json& json_val,
                                         const std::string& field) const {
  const int16_t fea_type = type;
  if (json_val.is_array()) {
    if (json_val.empty()) {
      // The text is the library's own, odd spacing and spelling included:
      // callers and tests match it, so it stays as written.
      spdlog::error("Vector value could not be a empty array.");
      throw "`json_val` error";
    }
    const json& first = json_val.front();
    if (first.is_number_float()) {
      return FeaValue(json_val.get<std::vector<float>>(), fea_type);
    }
    if (first.is_number_integer()) {
      return FeaValue(ReadInt32List(json_val, field), fea_type);
    }
    // Strings, and anything else, which fails at the first element.
    return FeaValue(json_val.get<std::vector<std::string>>(), fea_type);
  }
  if (json_val.is_string()) {
    return FeaValue(json_val.get<std::string>(), fea_type);
  }
  if (json_val.is_number_integer()) {
    return FeaValue(json_val.get<int32_t>(), fea_type);
  }
  if (json_val.is_number_float()) {
    return FeaValue(json_val.get<float>(), fea_type);
  }
  return FeaValue();
}

}  // namespace tamsel
