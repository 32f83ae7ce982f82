#include "tamsel/FastRecordPath.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>

#include "tamsel/FeaValue.h"
#include "tamsel/utils.h"

namespace tamsel {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// One id:value pair of the line, as the reference road keeps it: a discrete
// pair's value text is "1", the others write their float.
struct Pair {
  int64_t id;
  float value;
  bool discrete;
};

bool ById(const Pair& a, const Pair& b) { return a.id < b.id; }

// The parser and scratch space of one thread, reused from record to record.
struct Scratch {
  simdjson::dom::parser parser;
  // The record copied with the zero padding simdjson reads past its end.
  std::unique_ptr<char[]> padded;
  size_t padded_capacity = 0;
  // The field of each slot (by position), valid where `field_mark` equals
  // `mark`, the number of the current record on this thread.
  std::vector<element> fields;
  std::vector<uint64_t> field_mark;
  uint64_t mark = 0;
  std::vector<Pair> pairs;
  std::vector<float> floats;
  std::string text;
};

Scratch& ThreadScratch() {
  thread_local Scratch scratch;
  return scratch;
}

bool Parse(std::string_view record, Scratch& scratch, element* root) {
  const size_t needed = record.size() + simdjson::SIMDJSON_PADDING;
  if (scratch.padded_capacity < needed) {
    const size_t capacity = std::max(needed, 2 * scratch.padded_capacity);
    scratch.padded.reset(new char[capacity]);
    scratch.padded_capacity = capacity;
  }
  char* text = scratch.padded.get();
  std::memcpy(text, record.data(), record.size());
  std::memset(text + record.size(), 0, simdjson::SIMDJSON_PADDING);
  auto parsed = scratch.parser.parse(text, record.size(), false);
  if (parsed.error() != simdjson::SUCCESS) return false;
  *root = parsed.value_unsafe();
  return true;
}

// The hash of a discrete text: the standard library's string hash, which the
// feature values use too.
int64_t TextHash(std::string_view text) {
  return static_cast<int64_t>(std::hash<std::string_view>{}(text));
}

// The hash of the discrete text of a 32-bit integer (its decimal text).
int64_t IntegerTextHash(int32_t number) {
  const fmt::format_int text(number);
  return TextHash(std::string_view(text.data(), text.size()));
}

bool IsInteger(element_type kind) {
  return kind == element_type::INT64 || kind == element_type::UINT64;
}

// `value` read as a 32-bit float as the JSON library reads a number: the
// nearest float, true as 1 and false as 0. False for any other kind (the
// reference road raises a type error).
bool ReadFloat(element value, float* number) {
  switch (value.type()) {
    case element_type::INT64:
      *number = static_cast<float>(value.get_int64().value_unsafe());
      return true;
    case element_type::UINT64:
      *number = static_cast<float>(value.get_uint64().value_unsafe());
      return true;
    case element_type::DOUBLE:
      *number = static_cast<float>(value.get_double().value_unsafe());
      return true;
    case element_type::BOOL:
      *number = value.get_bool().value_unsafe() ? 1.0f : 0.0f;
      return true;
    default:
      return false;
  }
}

// `value` read as a 32-bit integer as an integer-led array is read: integers
// keep their low 32 bits, floating-point numbers inside the 32-bit range are
// truncated toward zero, true is 1 and false 0. False for any other value,
// which the reference road rejects.
bool ReadInt32(element value, int32_t* number) {
  switch (value.type()) {
    case element_type::INT64:
      *number = static_cast<int32_t>(value.get_int64().value_unsafe());
      return true;
    case element_type::UINT64:
      *number = static_cast<int32_t>(value.get_uint64().value_unsafe());
      return true;
    case element_type::DOUBLE: {
      const double real = value.get_double().value_unsafe();
      if (!(real > -2147483649.0 && real < 2147483648.0)) return false;
      *number = static_cast<int32_t>(real);
      return true;
    }
    case element_type::BOOL:
      *number = value.get_bool().value_unsafe() ? 1 : 0;
      return true;
    default:
      return false;
  }
}

void AddDiscrete(const FastRecordSlot& slot, int64_t hash,
                 std::vector<Pair>* pairs) {
  pairs->push_back({slot.Id(slot.slot->Hash2BucketID(hash)), 0, true});
}

// A non-empty array in a discrete slot: every element read as the first
// element's kind dictates, one pair per element.
bool AddDiscreteList(const FastRecordSlot& slot, simdjson::dom::array array,
                     Scratch& scratch) {
  const element_type lead = (*array.begin()).type();
  std::vector<Pair>& pairs = scratch.pairs;
  const size_t first = pairs.size();
  if (lead == element_type::STRING) {
    for (const element value : array) {
      if (value.type() != element_type::STRING) return false;
      AddDiscrete(slot, TextHash(value.get_string().value_unsafe()), &pairs);
    }
  } else if (IsInteger(lead)) {
    for (const element value : array) {
      int32_t number = 0;
      if (!ReadInt32(value, &number)) return false;
      AddDiscrete(slot, IntegerTextHash(number), &pairs);
    }
  } else if (lead == element_type::DOUBLE) {
    // Rare: the feature value forms the texts of float lists itself.
    scratch.floats.clear();
    for (const element value : array) {
      float number = 0;
      if (!ReadFloat(value, &number)) return false;
      scratch.floats.push_back(number);
    }
    const FeaValue fea_val(scratch.floats, kDiscreteSlot);
    for (size_t i = 0; i < fea_val.HashCount(); ++i) {
      AddDiscrete(slot, fea_val.HashAt(i), &pairs);
    }
  } else {
    return false;
  }
  // All of them have the text "1", so their order among equal ids is moot.
  std::sort(pairs.begin() + static_cast<std::ptrdiff_t>(first), pairs.end(),
            ById);
  return true;
}

bool AddDiscretePairs(const FastRecordSlot& slot, element value,
                      Scratch& scratch) {
  switch (value.type()) {
    case element_type::STRING:
      AddDiscrete(slot, TextHash(value.get_string().value_unsafe()),
                  &scratch.pairs);
      return true;
    case element_type::INT64:
      AddDiscrete(slot,
                  IntegerTextHash(
                      static_cast<int32_t>(value.get_int64().value_unsafe())),
                  &scratch.pairs);
      return true;
    case element_type::UINT64:
      AddDiscrete(slot,
                  IntegerTextHash(
                      static_cast<int32_t>(value.get_uint64().value_unsafe())),
                  &scratch.pairs);
      return true;
    case element_type::DOUBLE:
      scratch.text.clear();
      AppendFixedText(&scratch.text,
                      static_cast<float>(value.get_double().value_unsafe()));
      AddDiscrete(slot, TextHash(scratch.text), &scratch.pairs);
      return true;
    case element_type::ARRAY: {
      const simdjson::dom::array array = value.get_array().value_unsafe();
      // An empty array logs and fails.
      if (array.begin() == array.end()) return false;
      return AddDiscreteList(slot, array, scratch);
    }
    default:
      return false;
  }
}

bool AddContinuousPair(const FastRecordSlot& slot, element value,
                       Scratch& scratch) {
  float number = 0;
  switch (value.type()) {
    case element_type::STRING:
      // Rare: the feature value parses the text itself. A text that is no
      // float throws there, and the reference road raises it again.
      try {
        const FeaValue fea_val(std::string(value.get_string().value_unsafe()),
                               kContinuousSlot);
        number = fea_val.GetContinuous();
      } catch (const std::logic_error&) {
        return false;
      }
      break;
    case element_type::INT64:
      number = static_cast<float>(
          static_cast<int32_t>(value.get_int64().value_unsafe()));
      break;
    case element_type::UINT64:
      number = static_cast<float>(
          static_cast<int32_t>(value.get_uint64().value_unsafe()));
      break;
    case element_type::DOUBLE:
      number = static_cast<float>(value.get_double().value_unsafe());
      break;
    default:  // an array, which logs and fails
      return false;
  }
  // A continuous value has the single hash 1.
  scratch.pairs.push_back(
      {slot.Id(slot.slot->Hash2BucketID(1)), number, false});
  return true;
}

// A vector: the ids come from the number of elements alone (element i of n
// has the hash n + i, bucket i), the value texts from the JSON elements read
// as floats. The elements must also pass the reading that the first element
// selects for the feature value.
bool AddVectorPairs(const FastRecordSlot& slot, element value,
                    Scratch& scratch) {
  if (value.type() != element_type::ARRAY) return false;  // scalars log
  const simdjson::dom::array array = value.get_array().value_unsafe();
  if (array.begin() == array.end()) return false;
  const element_type lead = (*array.begin()).type();
  const bool integer_led = IsInteger(lead);
  if (!integer_led && lead != element_type::DOUBLE) return false;
  std::vector<Pair>& pairs = scratch.pairs;
  const size_t first = pairs.size();
  int32_t bucket = 0;
  for (const element element : array) {
    int32_t integer = 0;
    if (integer_led && !ReadInt32(element, &integer)) return false;
    float number = 0;
    if (!ReadFloat(element, &number)) return false;
    if (bucket == slot.bucket_size) return false;  // longer than the slot
    pairs.push_back({slot.Id(bucket), number, false});
    ++bucket;
  }
  return pairs.size() - first == static_cast<size_t>(slot.bucket_size);
}

bool AddPairs(const FastRecordSlot& slot, element value, Scratch& scratch) {
  const element_type kind = value.type();
  // These make a feature value without hashes: no pair, no message.
  if (kind == element_type::NULL_VALUE || kind == element_type::BOOL ||
      kind == element_type::OBJECT) {
    return true;
  }
  if (!slot.fast) return false;
  switch (slot.type) {
    case kDiscreteSlot:
      return AddDiscretePairs(slot, value, scratch);
    case kContinuousSlot:
      return AddContinuousPair(slot, value, scratch);
    case kVectorSlot:
      return AddVectorPairs(slot, value, scratch);
    default:  // other slot types log or convert without a pair
      return false;
  }
}

void AppendLabel(const element* label, std::string* line) {
  if (label == nullptr) {
    line->append("null");
    return;
  }
  switch (label->type()) {
    case element_type::STRING:
      line->append(label->get_string().value_unsafe());
      return;
    case element_type::INT64:
      AppendFixedText(line,
                      static_cast<float>(label->get_int64().value_unsafe()));
      return;
    case element_type::UINT64:
      AppendFixedText(line,
                      static_cast<float>(label->get_uint64().value_unsafe()));
      return;
    case element_type::DOUBLE:
      AppendFixedText(line,
                      static_cast<float>(label->get_double().value_unsafe()));
      return;
    default:
      line->append("error");
  }
}

// The pairs in ascending id order, each id once with the text stored last,
// as the reference road writes them.
void AppendPairs(std::vector<Pair>& pairs, std::string* line) {
  if (!std::is_sorted(pairs.begin(), pairs.end(), ById)) {
    std::stable_sort(pairs.begin(), pairs.end(), ById);
  }
  for (size_t i = 0; i < pairs.size(); ++i) {
    const Pair& pair = pairs[i];
    if (i + 1 < pairs.size() && pairs[i + 1].id == pair.id) continue;
    const fmt::format_int id(pair.id);
    line->append(id.data(), id.size());
    line->push_back(':');
    if (pair.discrete) {
      line->push_back('1');
    } else {
      AppendFixedText(line, pair.value);
    }
    line->push_back(' ');
  }
}

}  // namespace

FastRecordPath::FastRecordPath(const FeaHash& fea_hash,
                               const std::string& label, bool index) {
  const std::vector<const FeaSlot*>& schema_order = fea_hash.GetSlotsInOrder();
  std::vector<const FeaSlot*> by_id(schema_order);
  std::stable_sort(by_id.begin(), by_id.end(),
                   [](const FeaSlot* a, const FeaSlot* b) {
                     return a->GetSlotID() < b->GetSlotID();
                   });
  for (const FeaSlot* slot : by_id) {
    if (slot->GetType() == kContinuousSlot && slot->GetBucketSize() != 1) {
      enabled_ = false;
    }
    roles_[slot->GetName()].slot = static_cast<int32_t>(slots_.size());
    slots_.push_back(PrepareSlot(fea_hash, *slot, index, schema_order));
  }
  roles_[label].label = true;
}

FastRecordSlot FastRecordPath::PrepareSlot(
    const FeaHash& fea_hash, const FeaSlot& slot, bool index,
    const std::vector<const FeaSlot*>& schema_order) {
  FastRecordSlot prepared;
  prepared.slot = &slot;
  prepared.type = slot.GetType();
  prepared.bucket_size = slot.GetBucketSize();
  if (prepared.bucket_size < 1) return prepared;
  const int32_t last = prepared.bucket_size - 1;
  // The loaded schema has checked that every bucket's hash can be formed.
  const int64_t first_hash = fea_hash.ComposeFeaHash(slot.GetSlotID(), 0);
  const int64_t last_hash = fea_hash.ComposeFeaHash(slot.GetSlotID(), last);
  if (!index) {
    // The bucket code follows the slot id's digits: hashes step by 1 with
    // the bucket, down for a negative slot id.
    prepared.first_id = first_hash;
    prepared.id_step = slot.GetSlotID() < 0 ? -1 : 1;
    prepared.fast = prepared.Id(last) == last_hash;
    return prepared;
  }
  // Dense indices number the buckets of each slot id, counting the bucket
  // size of the slot registered last under that id; a slot with more buckets
  // has hashes without an index, which the reference road reports.
  int32_t numbered = 0;
  for (const FeaSlot* other : schema_order) {
    if (other->GetSlotID() == slot.GetSlotID()) {
      numbered = other->GetBucketSize();
    }
  }
  if (numbered < prepared.bucket_size) return prepared;
  prepared.first_id = DenseIndex(fea_hash, first_hash);
  prepared.id_step = 1;
  prepared.fast = prepared.Id(last) == DenseIndex(fea_hash, last_hash);
  return prepared;
}

int64_t FastRecordPath::DenseIndex(const FeaHash& fea_hash,
                                   int64_t fea_hash_value) {
  return std::stol(fea_hash.FeaHash2FeaIndex(fea_hash_value));
}

bool FastRecordPath::Extract(std::string_view record, std::string* line) const {
  if (!enabled_) return false;
  Scratch& scratch = ThreadScratch();
  element root;
  if (!Parse(record, scratch, &root)) return false;
  if (root.type() != element_type::OBJECT) {
    line->append("null ");  // no fields, no label
    return true;
  }

  // The fields that the schema and the label use, each at most once.
  ++scratch.mark;
  if (scratch.field_mark.size() < slots_.size()) {
    scratch.field_mark.resize(slots_.size(), 0);
    scratch.fields.resize(slots_.size());
  }
  element label;
  bool has_label = false;
  const simdjson::dom::object object = root.get_object().value_unsafe();
  for (const simdjson::dom::key_value_pair field : object) {
    const auto found =
        roles_.find(absl::string_view(field.key.data(), field.key.size()));
    if (found == roles_.end()) continue;
    const FieldRole& role = found->second;
    if (role.label) {
      if (has_label) return false;
      has_label = true;
      label = field.value;
    }
    if (role.slot >= 0) {
      const auto position = static_cast<size_t>(role.slot);
      if (scratch.field_mark[position] == scratch.mark) return false;
      scratch.field_mark[position] = scratch.mark;
      scratch.fields[position] = field.value;
    }
  }

  scratch.pairs.clear();
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (scratch.field_mark[i] != scratch.mark) continue;
    if (!AddPairs(slots_[i], scratch.fields[i], scratch)) return false;
  }

  AppendLabel(has_label ? &label : nullptr, line);
  line->push_back(' ');
  AppendPairs(scratch.pairs, line);
  return true;
}

}  // namespace tamsel
