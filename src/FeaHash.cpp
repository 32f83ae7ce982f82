#include "tamsel/FeaHash.h"

#include <absl/strings/str_join.h>
#include <absl/strings/str_split.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <map>
#include <stdexcept>

#include "tamsel/utils.h"

namespace tamsel {

namespace {

const std::vector<std::string> kSlotNameColumns = {"fea_name", "slot"};
const std::vector<std::string> kHashIndexColumns = {"fea_hash", "fea_index"};

// The integer whose decimal text is the slot id's text followed by the
// non-negative `bucket` left-filled with zeros to `width` characters, computed
// without going through text: slot * 10^width + bucket, the bucket subtracted
// for a negative slot ("-5" + "03" reads as -503) and the slot id 0 vanishing
// ("0" + "03" reads as 3). False when the result leaves signed 64 bits.
bool ComposeInRange(int64_t slot_id, int32_t bucket, int32_t width,
                    int64_t* fea_hash) {
  if (slot_id == 0) {
    *fea_hash = bucket;
    return true;
  }
  uint64_t scale = 1;
  for (int32_t i = 0; i < width; ++i) {
    if (__builtin_mul_overflow(scale, 10, &scale)) return false;
  }
  const bool negative = slot_id < 0;
  const uint64_t magnitude =
      negative ? 0 - static_cast<uint64_t>(slot_id) : slot_id;
  uint64_t value = 0;
  if (__builtin_mul_overflow(magnitude, scale, &value) ||
      __builtin_add_overflow(value, static_cast<uint64_t>(bucket), &value)) {
    return false;
  }
  const uint64_t limit =
      static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) +
      (negative ? 1 : 0);
  if (value > limit) return false;
  *fea_hash =
      negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
  return true;
}

}  // namespace

FeaHash::FeaHash()
    : dict_schema_(kSlotNameColumns),
      slot2name_dict_(std::make_shared<BiDict>(dict_schema_)),
      hash2index_schema_(kHashIndexColumns),
      hash2index_dict_(std::make_shared<BiDict>(hash2index_schema_)) {
  spdlog::info("Initializing `FeaHash`...");
}

FeaHash::FeaHash(const std::string& conf_path, bool reversible)
    : dict_schema_(kSlotNameColumns),
      slot2name_dict_(std::make_shared<BiDict>(dict_schema_)),
      hash2index_schema_(kHashIndexColumns),
      hash2index_dict_(std::make_shared<BiDict>(hash2index_schema_)) {
  spdlog::info("Initializing `FeaHash` with config '{0}'...", conf_path);
  // A path that cannot be opened reads as an empty schema.
  std::ifstream conf(conf_path);
  std::string line;
  for (int64_t line_number = 1; std::getline(conf, line); ++line_number) {
    if (line.empty() || line == "\r") {
      spdlog::warn("Skipping empty line {1} of schema '{0}'.", conf_path,
                   line_number);
      continue;
    }
    const std::vector<std::string> fields = absl::StrSplit(line, ' ');
    SchemaLineRegister(fields, conf_path + ":" + std::to_string(line_number));
  }
  CheckHashRange(conf_path);
  if (reversible) Hash2IndexDictBuild();
}

void FeaHash::SchemaLineRegister(const std::vector<std::string>& schema_line,
                                 const std::string& where) {
  if (schema_line.size() < 4) {
    throw std::invalid_argument(Utf8Escaped(
        where + ": a schema line needs 4 fields separated by single spaces " +
        "(feature name, slot id, bucket size, slot type) but has " +
        std::to_string(schema_line.size()) + ": '" +
        absl::StrJoin(schema_line, " ") + "'"));
  }
  const std::string& fea_name = schema_line[0];
  const std::string& slot_field = schema_line[1];
  const int64_t slot_id = std::stol(slot_field);
  const int32_t bucket_size = std::stoi(schema_line[2]);
  const auto slot_type = static_cast<int8_t>(std::stoi(schema_line[3]));

  const std::string slot_text = std::to_string(slot_id);
  const auto slot_text_length = static_cast<int32_t>(slot_text.size());
  if (slot_digits != -1 && (slot_text_length != slot_digits ||
                            slot_text.size() != slot_field.size())) {
    spdlog::error(
        "Slot ID illegal, each slot-id should has same digits,         or its "
        "hight digit could not be zero.");
    throw "Slot ID illegal.";
  }
  if (slot_id < std::numeric_limits<int32_t>::min() ||
      slot_id > std::numeric_limits<int32_t>::max()) {
    throw std::out_of_range(
        Utf8Escaped(where + ": slot id " + slot_text +
                    " is outside the signed 32-bit range: '" +
                    absl::StrJoin(schema_line, " ") + "'"));
  }
  slot2name_dict_->Register({fea_name, slot_text});
  slot_digits = slot_text_length;
  SlotRegister(fea_name, static_cast<int32_t>(slot_id), bucket_size, slot_type);
}

int32_t FeaHash::SlotRegister(const std::string& fea_name, int32_t slot_id,
                              int32_t bucket_size, int16_t slot_type) {
  if (name2slot.find(fea_name) == name2slot.end()) {
    const FeaSlot slot(fea_name, slot_id, bucket_size,
                       static_cast<int8_t>(slot_type));
    const auto stored = name2slot.emplace(fea_name, slot).first;
    slot_order_.push_back(&stored->second);
  }
  val_hash_digits = std::max(val_hash_digits, DecimalWidth(bucket_size));
  spdlog::info(
      "Registered type {0} feature '{1}' to slot {2} with {3} as bucket-size.",
      slot_type, fea_name, slot_id, bucket_size);
  return 0;
}

const FeaSlot* FeaHash::GetSlot(const std::string& fea_name) const {
  const auto found = name2slot.find(fea_name);
  return found == name2slot.end() ? nullptr : &found->second;
}

const std::unordered_map<std::string, FeaSlot>* FeaHash::GetSlots() const {
  return &name2slot;
}

const std::vector<const FeaSlot*>& FeaHash::GetSlotsInOrder() const {
  return slot_order_;
}

int32_t FeaHash::GetSlotDigits() const { return slot_digits; }

void FeaHash::CheckHashRange(const std::string& conf_path) const {
  for (const FeaSlot* slot : slot_order_) {
    int64_t largest = 0;
    if (!ComposeInRange(slot->GetSlotID(), slot->GetLargestBucketID(),
                        val_hash_digits, &largest)) {
      throw std::overflow_error(Utf8Escaped(
          conf_path + ": feature '" + slot->GetName() + "' in slot " +
          std::to_string(slot->GetSlotID()) + " with bucket-size " +
          std::to_string(slot->GetBucketSize()) +
          " gives feature hashes beyond the signed 64-bit range (bucket code "
          "width " +
          std::to_string(val_hash_digits) +
          "); use shorter slot ids or smaller bucket sizes."));
    }
  }
}

// ---- Hashing -------------------------------------------------------------

template <typename T>
std::vector<int64_t> FeaHash::Fea2FeaHash(const std::string& fea_name,
                                          const T& fea_value) {
  const FeaSlot* slot = GetSlot(fea_name);
  if (slot == nullptr) FeaValCheck(fea_name);
  const FeaValue value(fea_value, static_cast<int16_t>(slot->GetType()));
  FeaValCheck(fea_name, &value);
  return FeaVal2FeaHash(&value, slot);
}

std::vector<int64_t> FeaHash::FeaRegister(const std::string& fea_name,
                                          const std::string& fea_value) {
  return Fea2FeaHash(fea_name, fea_value);
}
std::vector<int64_t> FeaHash::FeaRegister(const std::string& fea_name,
                                          int32_t fea_value) {
  return Fea2FeaHash(fea_name, fea_value);
}
std::vector<int64_t> FeaHash::FeaRegister(const std::string& fea_name,
                                          const float& fea_value) {
  return Fea2FeaHash(fea_name, fea_value);
}
std::vector<int64_t> FeaHash::FeaRegister(const std::string& fea_name,
                                          const std::vector<float>& fea_value) {
  return Fea2FeaHash(fea_name, fea_value);
}
std::vector<int64_t> FeaHash::FeaRegister(
    const std::string& fea_name, const std::vector<std::string>& fea_value) {
  return Fea2FeaHash(fea_name, fea_value);
}
std::vector<int64_t> FeaHash::FeaRegister(
    const std::string& fea_name, const std::vector<int32_t>& fea_value) {
  return Fea2FeaHash(fea_name, fea_value);
}

int16_t FeaHash::FeaValCheck(const std::string& fea_name) const {
  if (GetSlot(fea_name) == nullptr) {
    throw std::string("Feature " + fea_name +
                      " should be registered to a slot first");
  }
  return 0;
}

int16_t FeaHash::FeaValCheck(const std::string& fea_name,
                             const FeaValue* val) const {
  FeaValCheck(fea_name);
  const FeaSlot* slot = GetSlot(fea_name);
  if (val->GetType() == kVectorSlot &&
      static_cast<size_t>(slot->GetBucketSize()) !=
          val->GetVecValue()->size()) {
    throw std::string("Size or vector feature " + fea_name +
                      " should be same with its slot's bucket-size.");
  }
  return 0;
}

void FeaHash::FeaValBucketCheck(const FeaValue& fea_val,
                                const FeaSlot& fea_slot) const {
  const size_t hashes = fea_val.HashCount();
  const int32_t bucket_size = fea_slot.GetBucketSize();
  if (fea_val.GetType() == kContinuousSlot &&
      (hashes != 1 || bucket_size != 1)) {
    throw "Continuous feature's hash-bucket size must be 1";
  }
  if (fea_val.GetType() == kVectorSlot &&
      static_cast<int64_t>(hashes) != bucket_size) {
    throw "Vector feature's hash-bucket size must be same to its dim";
  }
}

std::vector<int32_t> FeaHash::FeaVal2FeaHashBucket(
    const FeaValue* fea_val, const FeaSlot* fea_slot) const {
  FeaValBucketCheck(*fea_val, *fea_slot);
  std::vector<int32_t> buckets(fea_val->HashCount());
  for (size_t i = 0; i < buckets.size(); ++i) {
    buckets[i] = fea_slot->Hash2BucketID(fea_val->HashAt(i));
  }
  return buckets;
}

std::vector<std::string> FeaHash::FeaVal2FeaHashBucketCode(
    const FeaValue* fea_val, const FeaSlot* fea_slot) const {
  std::vector<std::string> codes;
  for (const int32_t bucket : FeaVal2FeaHashBucket(fea_val, fea_slot)) {
    codes.push_back(num2str_code(bucket, val_hash_digits));
  }
  return codes;
}

std::vector<int64_t> FeaHash::FeaVal2FeaHash(const FeaValue* fea_val,
                                             const FeaSlot* fea_slot) const {
  std::vector<int64_t> fea_hashes;
  FeaVal2FeaHash(*fea_val, *fea_slot, &fea_hashes);
  return fea_hashes;
}

void FeaHash::FeaVal2FeaHash(const FeaValue& fea_val, const FeaSlot& fea_slot,
                             std::vector<int64_t>* fea_hashes) const {
  FeaValBucketCheck(fea_val, fea_slot);
  const size_t count = fea_val.HashCount();
  for (size_t i = 0; i < count; ++i) {
    const int32_t bucket = fea_slot.Hash2BucketID(fea_val.HashAt(i));
    fea_hashes->push_back(ComposeFeaHash(fea_slot.GetSlotID(), bucket));
  }
}

int64_t FeaHash::ComposeFeaHash(int64_t slot_id, int32_t bucket) const {
  if (bucket < 0) {
    // Hashing never forms a negative bucket; keep the text rule exact anyway.
    return std::stol(std::to_string(slot_id) +
                     num2str_code(bucket, val_hash_digits));
  }
  if (DecimalWidth(bucket) > val_hash_digits) {
    throw "num str shouldn't has larget length than `code_digits`.";
  }
  int64_t fea_hash = 0;
  if (!ComposeInRange(slot_id, bucket, val_hash_digits, &fea_hash)) {
    // What reading the text back as a 64-bit integer would raise.
    throw std::out_of_range("stol");
  }
  return fea_hash;
}

int32_t FeaHash::GetFeaBucketCodeLength() const { return val_hash_digits; }

// ---- Reverse lookups -----------------------------------------------------

void FeaHash::Hash2IndexDictBuild() {
  // Ascending slot id; when two names share an id, the one registered last
  // decides its bucket count.
  std::map<int64_t, int32_t> slot_sorter;
  for (const FeaSlot* slot : slot_order_) {
    slot_sorter[slot->GetSlotID()] = slot->GetBucketSize();
  }
  size_t buckets = 0;
  for (const auto& entry : slot_sorter) {
    buckets += static_cast<size_t>(std::max(entry.second, 0));
  }
  hash2index_dict_->Reserve(buckets);
  std::vector<std::string> record(2);
  for (const auto& entry : slot_sorter) {
    for (int32_t bucket = 0; bucket < entry.second; ++bucket) {
      // Keys are formed exactly as hashing forms feature hashes, so negative
      // slot ids get dense indices too.
      record[0] = std::to_string(ComposeFeaHash(entry.first, bucket));
      record[1] = std::to_string(fea_index);
      hash2index_dict_->Register(record);
      ++fea_index;
    }
  }
}

std::string FeaHash::FeaHash2FeaIndex(int64_t fea_hash) const {
  const std::string* found = hash2index_dict_->MapFirst(
      kHashIndexColumns[0], kHashIndexColumns[1], std::to_string(fea_hash));
  if (found == nullptr) {
    throw std::out_of_range("Feature hash " + std::to_string(fea_hash) +
                            " has no dense index: no bucket of the schema "
                            "has this hash.");
  }
  return *found;
}

std::string FeaHash::FeaHash2FeaName(int64_t fea_hash) const {
  const std::string fea_hash_str = std::to_string(fea_hash);
  std::string slot_part = fea_hash_str;
  if (val_hash_digits >= 0 &&
      fea_hash_str.size() >= static_cast<size_t>(val_hash_digits)) {
    slot_part.resize(fea_hash_str.size() - val_hash_digits);
  }
  const std::string* found = slot2name_dict_->MapFirst(
      kSlotNameColumns[1], kSlotNameColumns[0], slot_part);
  if (found == nullptr) {
    throw std::out_of_range("Feature hash " + fea_hash_str +
                            " names no slot of the schema (slot part '" +
                            slot_part + "').");
  }
  return *found;
}

}  // namespace tamsel
