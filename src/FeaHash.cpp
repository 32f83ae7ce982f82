#include "tamsel/FeaHash.h"

#include <absl/strings/str_join.h>
#include <absl/strings/str_split.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <fstream>
#include <istream>
#include <limits>
#include <map>
#include <stdexcept>

#include "tamsel/utils.h"

namespace tamsel {

namespace {

const std::vector<std::string> kSlotNameColumns = {"fea_name", "slot"};
// The dense indices answer as the inner dictionary from "fea_hash" to
// "fea_index" of a dictionary over these columns would, missing keys included.
const std::vector<std::string> kHashIndexColumns = {"fea_hash", "fea_index"};
const std::string kHashIndexDictName =
    kHashIndexColumns[0] + "2" + kHashIndexColumns[1];

// 10^width for the widths a bucket size can give (1 to 11 characters).
uint64_t CodeScale(int32_t width) {
  uint64_t scale = 1;
  for (int32_t i = 0; i < width; ++i) scale *= 10;
  return scale;
}

// The integer whose decimal text is the slot id's text followed by the
// non-negative `bucket` left-filled with zeros to the code width whose scale
// (10^width) is `scale`, computed without going through text: slot * scale +
// bucket, the bucket subtracted for a negative slot ("-5" + "03" reads as -503)
// and the slot id 0 vanishing ("0" + "03" reads as 3). False when the result
// leaves signed 64 bits.
bool ComposeInRange(int64_t slot_id, int32_t bucket, uint64_t scale,
                    int64_t* fea_hash) {
  if (slot_id == 0) {
    *fea_hash = bucket;
    return true;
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

// Throws when the value's number of hashes does not fit its slot: a
// continuous value needs bucket size 1, a vector one bucket per element.
void FeaValBucketCheck(const FeaValue& fea_val, const FeaSlot& fea_slot) {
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

// A feature hash's magnitude split at a code width into the slot id's
// magnitude and the bucket. The width is a constant here so that the division
// becomes a multiplication.
template <uint64_t kScale>
void SplitMagnitude(uint64_t magnitude, uint64_t* slot, uint64_t* bucket) {
  *slot = magnitude / kScale;
  *bucket = magnitude % kScale;
}

void SplitMagnitude(uint64_t magnitude, int32_t width, uint64_t* slot,
                    uint64_t* bucket) {
  switch (width) {
    case 1:
      return SplitMagnitude<10ULL>(magnitude, slot, bucket);
    case 2:
      return SplitMagnitude<100ULL>(magnitude, slot, bucket);
    case 3:
      return SplitMagnitude<1000ULL>(magnitude, slot, bucket);
    case 4:
      return SplitMagnitude<10000ULL>(magnitude, slot, bucket);
    case 5:
      return SplitMagnitude<100000ULL>(magnitude, slot, bucket);
    case 6:
      return SplitMagnitude<1000000ULL>(magnitude, slot, bucket);
    case 7:
      return SplitMagnitude<10000000ULL>(magnitude, slot, bucket);
    case 8:
      return SplitMagnitude<100000000ULL>(magnitude, slot, bucket);
    case 9:
      return SplitMagnitude<1000000000ULL>(magnitude, slot, bucket);
    case 10:
      return SplitMagnitude<10000000000ULL>(magnitude, slot, bucket);
    case 11:
      return SplitMagnitude<100000000000ULL>(magnitude, slot, bucket);
    default: {
      const uint64_t scale = CodeScale(width);
      *slot = magnitude / scale;
      *bucket = magnitude % scale;
    }
  }
}

// Reads the next line of a schema file whose stream passes on its failures.
// False at the end of the file, and after a read error, which ends the schema
// there as a file that cannot be opened is an empty one. Running out of
// memory throws std::bad_alloc.
bool ReadSchemaLine(std::istream& conf, std::string* line) {
  try {
    return static_cast<bool>(std::getline(conf, *line));
  } catch (const std::ios_base::failure&) {
    return false;
  }
}

}  // namespace

FeaHash::FeaHash()
    : dict_schema_(kSlotNameColumns),
      slot2name_dict_(std::make_shared<BiDict>(dict_schema_)) {
  spdlog::info("Initializing `FeaHash`...");
}

FeaHash::FeaHash(const std::string& conf_path, bool reversible)
    : dict_schema_(kSlotNameColumns),
      slot2name_dict_(std::make_shared<BiDict>(dict_schema_)) {
  spdlog::info("Initializing `FeaHash` with config '{0}'...", conf_path);
  // A path that cannot be opened reads as an empty schema.
  std::ifstream conf(conf_path);
  // A stream keeps what fails inside it to itself; let it pass that on, so
  // that a line the memory cannot hold fails the load (ReadSchemaLine).
  conf.exceptions(std::ios::badbit);
  std::string line;
  for (int64_t line_number = 1; ReadSchemaLine(conf, &line); ++line_number) {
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
  const int64_t slot_id = TextToLong(slot_field);
  const int32_t bucket_size = TextToInt(schema_line[2]);
  const auto slot_type = static_cast<int8_t>(TextToInt(schema_line[3]));

  const std::string slot_text = std::to_string(slot_id);
  const auto slot_text_length = static_cast<int32_t>(slot_text.size());
  if (slot_digits != -1 && (slot_text_length != slot_digits ||
                            slot_text.size() != slot_field.size())) {
    // The text is the library's own, odd spacing and spelling included: callers
    // and tests match it, so it stays as written.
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
  if (name2slot.count(fea_name) == 0) {
    const FeaSlot slot(fea_name, slot_id, bucket_size,
                       static_cast<int8_t>(slot_type));
    name2slot.Add(slot);
  }
  const int32_t width = DecimalWidth(bucket_size);
  if (width > val_hash_digits) {
    val_hash_digits = width;
    code_scale_ = CodeScale(width);
  }
  spdlog::info(
      "Registered type {0} feature '{1}' to slot {2} with {3} as bucket-size.",
      slot_type, fea_name, slot_id, bucket_size);
  return 0;
}

const FeaSlot* FeaHash::GetSlot(const std::string& fea_name) const {
  return name2slot.Find(fea_name);
}

const FeaHash::SlotRegistry* FeaHash::GetSlots() const { return &name2slot; }

const FeaSlot* FeaHash::SlotRegistry::Find(const std::string& fea_name) const {
  const auto found = positions_.find(fea_name);
  return found == positions_.end() ? nullptr : slots_[found->second].get();
}

size_t FeaHash::SlotRegistry::count(const std::string& fea_name) const {
  return positions_.count(fea_name);
}

void FeaHash::SlotRegistry::Add(const FeaSlot& slot) {
  // Room first, so that a failed allocation leaves both parts as they were.
  slots_.reserve(slots_.size() + 1);
  auto stored = std::make_unique<const FeaSlot>(slot);
  positions_.emplace(slot.GetName(), slots_.size());
  slots_.push_back(std::move(stored));
}

int32_t FeaHash::GetSlotDigits() const { return slot_digits; }

void FeaHash::CheckHashRange(const std::string& conf_path) const {
  for (const FeaSlot* slot : name2slot) {
    int64_t largest = 0;
    if (!ComposeInRange(slot->GetSlotID(), slot->GetLargestBucketID(),
                        code_scale_, &largest)) {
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
    // The text is the library's own, odd spacing and spelling included: callers
    // and tests match it, so it stays as written.
    throw std::string("Size or vector feature " + fea_name +
                      " should be same with its slot's bucket-size.");
  }
  return 0;
}

template <typename Visit>
void FeaHash::ForEachBucket(const FeaValue& fea_val, const FeaSlot& fea_slot,
                            Visit visit) const {
  FeaValBucketCheck(fea_val, fea_slot);
  const size_t count = fea_val.HashCount();
  for (size_t i = 0; i < count; ++i) {
    visit(fea_slot.Hash2BucketID(fea_val.HashAt(i)));
  }
}

std::vector<int32_t> FeaHash::FeaVal2FeaHashBucket(
    const FeaValue* fea_val, const FeaSlot* fea_slot) const {
  std::vector<int32_t> buckets;
  buckets.reserve(fea_val->HashCount());
  ForEachBucket(*fea_val, *fea_slot,
                [&](int32_t bucket) { buckets.push_back(bucket); });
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
  const int32_t slot_id = fea_slot.GetSlotID();
  ForEachBucket(fea_val, fea_slot, [&](int32_t bucket) {
    fea_hashes->push_back(ComposeFeaHash(slot_id, bucket));
  });
}

int64_t FeaHash::ComposeFeaHash(int64_t slot_id, int32_t bucket) const {
  if (bucket < 0) {
    // Hashing never forms a negative bucket; keep the text rule exact anyway.
    return TextToLong(std::to_string(slot_id) +
                      num2str_code(bucket, val_hash_digits));
  }
  if (DecimalWidth(bucket) > val_hash_digits) {
    // The text is the library's own, odd spacing and spelling included: callers
    // and tests match it, so it stays as written.
    throw "num str shouldn't has larget length than `code_digits`.";
  }
  int64_t fea_hash = 0;
  if (!ComposeInRange(slot_id, bucket, code_scale_, &fea_hash)) {
    // What reading the text back as a 64-bit integer would raise.
    throw std::out_of_range("stol");
  }
  return fea_hash;
}

int32_t FeaHash::GetFeaBucketCodeLength() const { return val_hash_digits; }

// ---- Reverse lookups -----------------------------------------------------

std::map<int64_t, int32_t> FeaHash::BucketCountsBySlotId() const {
  std::map<int64_t, int32_t> bucket_counts;
  for (const FeaSlot* slot : name2slot) {
    bucket_counts[slot->GetSlotID()] = slot->GetBucketSize();
  }
  return bucket_counts;
}

void FeaHash::Hash2IndexDictBuild() {
  const std::map<int64_t, int32_t> slot_sorter = BucketCountsBySlotId();
  index_tables_.push_back({val_hash_digits, {}, {}});
  IndexTable& table = index_tables_.back();
  std::vector<IndexRange>& ranges = table.ranges;
  ranges.reserve(slot_sorter.size());
  for (const auto& entry : slot_sorter) {
    const int64_t slot_id = entry.first;
    const int32_t bucket_count = entry.second;
    if (bucket_count <= 0) continue;
    // The keys are the feature hashes hashing forms, so negative slot ids get
    // dense indices too. A slot whose hashes leave 64 bits fails as forming
    // them would; with 32-bit slot ids that happens at its first bucket
    // already, after the slots below it got their indices.
    ComposeFeaHash(slot_id, 0);
    ComposeFeaHash(slot_id, bucket_count - 1);
    ranges.push_back({slot_id, bucket_count, fea_index});
    fea_index += bucket_count;
  }
  if (ranges.empty()) return;
  const int64_t first_slot_id = ranges.front().slot_id;
  const auto span =
      static_cast<uint64_t>(ranges.back().slot_id - first_slot_id) + 1;
  if (span <= 4 * ranges.size() + 64) {
    table.by_slot.resize(span, IndexRange{0, 0, 0});
    for (const IndexRange& range : ranges) {
      table.by_slot[range.slot_id - first_slot_id] = range;
    }
  }
}

const FeaHash::IndexRange* FeaHash::IndexTable::RangeOf(int64_t slot_id) const {
  if (!by_slot.empty()) {
    const uint64_t offset = static_cast<uint64_t>(slot_id) -
                            static_cast<uint64_t>(ranges.front().slot_id);
    return offset < by_slot.size() ? &by_slot[offset] : nullptr;
  }
  const auto range = std::lower_bound(
      ranges.begin(), ranges.end(), slot_id,
      [](const IndexRange& range, int64_t id) { return range.slot_id < id; });
  return range == ranges.end() || range->slot_id != slot_id ? nullptr : &*range;
}

int64_t FeaHash::IndexIn(const IndexTable& table, int64_t fea_hash) {
  if (table.ranges.empty()) return 0;
  const bool negative = fea_hash < 0;
  const uint64_t magnitude =
      negative ? 0 - static_cast<uint64_t>(fea_hash) : fea_hash;
  uint64_t slot_magnitude = 0;
  uint64_t bucket = 0;
  SplitMagnitude(magnitude, table.code_width, &slot_magnitude, &bucket);
  // Slot 0's hashes are its buckets: never negative.
  if (negative && slot_magnitude == 0) return 0;
  const int64_t slot_id = negative ? -static_cast<int64_t>(slot_magnitude)
                                   : static_cast<int64_t>(slot_magnitude);
  const IndexRange* range = table.RangeOf(slot_id);
  if (range == nullptr ||
      bucket >= static_cast<uint64_t>(range->bucket_count)) {
    return 0;
  }
  return range->first_index + static_cast<int64_t>(bucket);
}

namespace {

// A hash without a dense index: what the index dictionary's lookup logged for
// a key it did not hold, then the failure. Kept out of the lookup's way.
[[noreturn]] __attribute__((noinline, cold)) void NoDenseIndex(
    int64_t fea_hash) {
  const std::string key = std::to_string(fea_hash);
  spdlog::error(
      std::string("In inner dict '" + kHashIndexDictName + "', no key " + key));
  throw std::out_of_range("Feature hash " + key +
                          " has no dense index: no bucket of the schema "
                          "has this hash.");
}

}  // namespace

int64_t FeaHash::FeaHash2FeaIndexNumber(int64_t fea_hash) const {
  for (const IndexTable& table : index_tables_) {
    const int64_t index = IndexIn(table, fea_hash);
    if (index != 0) return index;
  }
  NoDenseIndex(fea_hash);
}

std::string FeaHash::FeaHash2FeaIndex(int64_t fea_hash) const {
  return std::to_string(FeaHash2FeaIndexNumber(fea_hash));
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
