#include "tamsel/FastRecordPath.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "tamsel/FeaValue.h"
#include "tamsel/RecordRules.h"
#include "tamsel/utils.h"

namespace tamsel {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// One id:value pair of the line, as the reference road keeps it: a discrete
// pair's value text is "1", the others write their float. The slot and bucket
// that made the id let it be written without dividing it into digits.
struct Pair {
  int64_t id;
  const FastRecordSlot* slot;
  int32_t bucket;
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
  std::vector<char> out;  // the line before it is appended
  // The sink, while the current field's features are wanted; else null.
  FeatureSink* sink = nullptr;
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
    case element_type::DOUBLE:
      return TruncateToInt32(value.get_double().value_unsafe(), number);
    case element_type::BOOL:
      *number = value.get_bool().value_unsafe() ? 1 : 0;
      return true;
    default:
      return false;
  }
}

// One pair of a slot, added to the sink when its features are wanted.
void AddPair(const FastRecordSlot& slot, std::string_view text, int64_t hash,
             int32_t bucket, float value, bool discrete, Scratch& scratch) {
  const int64_t id = slot.Id(bucket);
  scratch.pairs.push_back({id, &slot, bucket, value, discrete});
  if (scratch.sink != nullptr) {
    scratch.sink->Add(slot.position, text, hash, bucket, id);
  }
}

void AddDiscrete(const FastRecordSlot& slot, std::string_view text,
                 Scratch& scratch) {
  const int64_t hash = StringHash(text);
  AddPair(slot, text, hash, slot.slot->Hash2BucketID(hash), 0, true, scratch);
}

void AddDiscreteInteger(const FastRecordSlot& slot, int32_t number,
                        Scratch& scratch) {
  const fmt::format_int text(number);
  AddDiscrete(slot, std::string_view(text.data(), text.size()), scratch);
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
      AddDiscrete(slot, value.get_string().value_unsafe(), scratch);
    }
  } else if (IsInteger(lead)) {
    for (const element value : array) {
      int32_t number = 0;
      if (!ReadInt32(value, &number)) return false;
      AddDiscreteInteger(slot, number, scratch);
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
    for (const std::string& text : *fea_val.GetDiscreteValue()) {
      AddDiscrete(slot, text, scratch);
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
      AddDiscrete(slot, value.get_string().value_unsafe(), scratch);
      return true;
    case element_type::INT64:
    case element_type::UINT64: {
      int32_t number = 0;
      ReadInt32(value, &number);  // an integer keeps its low 32 bits
      AddDiscreteInteger(slot, number, scratch);
      return true;
    }
    case element_type::DOUBLE:
      scratch.text.clear();
      AppendFixedText(&scratch.text,
                      static_cast<float>(value.get_double().value_unsafe()));
      AddDiscrete(slot, scratch.text, scratch);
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
  AddPair(slot, {}, kContinuousHash, slot.slot->Hash2BucketID(kContinuousHash),
          number, false, scratch);
  return true;
}

// A vector: the ids come from the number of elements alone (element i of a
// vector as long as the slot has buckets lands in bucket i), the value texts
// from the JSON elements read as floats. The elements must also pass the
// reading that the first element selects for the feature value.
bool AddVectorPairs(const FastRecordSlot& slot, element value,
                    Scratch& scratch) {
  if (value.type() != element_type::ARRAY) return false;  // scalars log
  const simdjson::dom::array array = value.get_array().value_unsafe();
  if (array.begin() == array.end()) return false;
  const element_type lead = (*array.begin()).type();
  const bool integer_led = IsInteger(lead);
  if (!integer_led && lead != element_type::DOUBLE) return false;
  const size_t first = scratch.pairs.size();
  int32_t bucket = 0;
  for (const element element : array) {
    int32_t integer = 0;
    if (integer_led && !ReadInt32(element, &integer)) return false;
    float number = 0;
    if (!ReadFloat(element, &number)) return false;
    if (bucket == slot.bucket_size) return false;  // longer than the slot
    AddPair(slot, {},
            VectorElementHash(static_cast<size_t>(slot.bucket_size),
                              static_cast<size_t>(bucket)),
            bucket, number, false, scratch);
    ++bucket;
  }
  return scratch.pairs.size() - first == static_cast<size_t>(slot.bucket_size);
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

// The most characters one pair takes: a 64-bit id, ":", a value text and
// " ".
constexpr size_t kPairCapacity = 20 + 1 + kFixedTextCapacity + 1;

char* WriteText(char* out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

// The label text of a label field, or of none when `label` is null.
char* WriteLabel(char* out, const element* label) {
  if (label == nullptr) return WriteText(out, kMissingLabelText);
  switch (label->type()) {
    case element_type::STRING:
      return WriteText(out, label->get_string().value_unsafe());
    case element_type::INT64:
      return WriteFixedText(
          out, static_cast<float>(label->get_int64().value_unsafe()));
    case element_type::UINT64:
      return WriteFixedText(
          out, static_cast<float>(label->get_uint64().value_unsafe()));
    case element_type::DOUBLE:
      return WriteFixedText(
          out, static_cast<float>(label->get_double().value_unsafe()));
    default:
      return WriteText(out, kOtherLabelText);
  }
}

size_t LabelCapacity(const element* label) {
  if (label != nullptr && label->type() == element_type::STRING) {
    return label->get_string().value_unsafe().size();
  }
  return kFixedTextCapacity;
}

// Writes `number` as exactly `width` decimal digits, left-filled with zeros.
char* WriteDigits(char* out, uint32_t number, int32_t width) {
  char* const end = out + width;
  char* digit = end;
  for (; digit - out >= 2; number /= 100) {
    digit -= 2;
    std::memcpy(digit, kDigitPairs + 2 * (number % 100), 2);
  }
  if (digit != out) *--digit = static_cast<char>('0' + number % 10);
  return end;
}

// The decimal text of a pair's id.
char* WriteId(char* out, const Pair& pair) {
  const FastRecordSlot& slot = *pair.slot;
  const auto bucket = static_cast<size_t>(pair.bucket);
  if (bucket < slot.first_id_texts.size()) {
    const FastRecordSlot::IdText& id = slot.first_id_texts[bucket];
    std::memcpy(out, id.text, sizeof id.text);
    return out + id.length;
  }
  if (slot.id_prefix.empty()) {
    const fmt::format_int id(pair.id);
    return WriteText(out, std::string_view(id.data(), id.size()));
  }
  out = WriteText(out, slot.id_prefix);
  return WriteDigits(out, static_cast<uint32_t>(pair.bucket), slot.code_width);
}

char* WritePairs(char* out, std::vector<Pair>& pairs) {
  ForEachPairById(&pairs, [&out](const Pair& pair) {
    out = WriteId(out, pair);
    *out++ = ':';
    if (pair.discrete) {
      *out++ = '1';
    } else {
      out = WriteFixedText(out, pair.value);
    }
    *out++ = ' ';
  });
  return out;
}

// Appends the label text, a space and the pairs to `line`, written first
// into the scratch buffer that has room for the most they can take.
void AppendLine(const element* label, Scratch& scratch, std::string* line) {
  const size_t capacity =
      LabelCapacity(label) + 1 + scratch.pairs.size() * kPairCapacity;
  if (scratch.out.size() < capacity) scratch.out.resize(2 * capacity);
  char* const begin = scratch.out.data();
  char* out = WriteLabel(begin, label);
  *out++ = ' ';
  out = WritePairs(out, scratch.pairs);
  line->append(begin, static_cast<size_t>(out - begin));
}

uint64_t KeyHash(uint64_t head, uint64_t tail, size_t length) {
  const uint64_t mixed = (head ^ ((tail << 29) | (tail >> 35)) ^
                          (length * 0x9e3779b97f4a7c15ULL)) *
                         0xbf58476d1ce4e5b9ULL;
  return mixed ^ (mixed >> 31);
}

}  // namespace

FastRecordPath::FastRecordPath(const FeaHash& fea_hash,
                               const std::string& label, bool index) {
  const std::vector<const FeaSlot*> schema_order(fea_hash.GetSlots()->begin(),
                                                 fea_hash.GetSlots()->end());
  const std::map<int64_t, int32_t> bucket_counts =
      index ? fea_hash.BucketCountsBySlotId() : std::map<int64_t, int32_t>();
  std::vector<size_t> by_id(schema_order.size());
  for (size_t i = 0; i < by_id.size(); ++i) by_id[i] = i;
  std::stable_sort(by_id.begin(), by_id.end(), [&](size_t a, size_t b) {
    return schema_order[a]->GetSlotID() < schema_order[b]->GetSlotID();
  });
  for (const size_t position : by_id) {
    const FeaSlot& slot = *schema_order[position];
    if (slot.GetType() == kContinuousSlot && slot.GetBucketSize() != 1) {
      enabled_ = false;
    }
    AddKey(slot.GetName()).slot = static_cast<int32_t>(slots_.size());
    slots_.push_back(
        PrepareSlot(fea_hash, slot, position, index, bucket_counts));
  }
  AddKey(label).label = true;
  PlaceKeys();
}

FastRecordPath::FieldRole& FastRecordPath::AddKey(const std::string& name) {
  for (Key& key : keys_) {
    if (key.name == name) return key.role;
  }
  keys_.push_back({name, FieldRole(), KeyWords()});
  return keys_.back().role;
}

void FastRecordPath::PlaceKeys() {
  size_t places = 4;
  while (places < 2 * keys_.size()) places *= 2;
  key_shift_ = 64;
  for (size_t count = places; count > 1; count /= 2) --key_shift_;
  key_places_.assign(places, -1);
  for (size_t i = 0; i < keys_.size(); ++i) {
    Key& key = keys_[i];
    key.words = WordsOf(key.name.data(), key.name.size());
    size_t place =
        KeyHash(key.words.head, key.words.tail, key.words.length) >> key_shift_;
    while (key_places_[place] != -1) place = (place + 1) & (places - 1);
    key_places_[place] = static_cast<int32_t>(i);
  }
}

FastRecordPath::KeyWords FastRecordPath::WordsOf(const char* key,
                                                 size_t length) {
  KeyWords words;
  words.length = length;
  if (length >= 8) {
    std::memcpy(&words.head, key, 8);
    std::memcpy(&words.tail, key + length - 8, 8);
  } else if (length >= 4) {
    uint32_t low = 0;
    uint32_t high = 0;
    std::memcpy(&low, key, 4);
    std::memcpy(&high, key + length - 4, 4);
    words.head = low | (static_cast<uint64_t>(high) << 32);
  } else if (length > 0) {
    const auto byte = [&](size_t i) {
      return static_cast<uint64_t>(static_cast<unsigned char>(key[i]));
    };
    words.head = byte(0) | byte(length / 2) << 8 | byte(length - 1) << 16;
  }
  return words;
}

const FastRecordPath::FieldRole* FastRecordPath::FindKey(
    std::string_view key) const {
  const KeyWords words = WordsOf(key.data(), key.size());
  const size_t mask = key_places_.size() - 1;
  for (size_t place =
           KeyHash(words.head, words.tail, words.length) >> key_shift_;
       ; place = (place + 1) & mask) {
    const int32_t found = key_places_[place];
    if (found == -1) return nullptr;
    const Key& candidate = keys_[static_cast<size_t>(found)];
    if (candidate.words == words &&
        (key.size() <= 16 ||
         std::memcmp(candidate.name.data(), key.data(), key.size()) == 0)) {
      return &candidate.role;
    }
  }
}

FastRecordSlot FastRecordPath::PrepareSlot(
    const FeaHash& fea_hash, const FeaSlot& slot, size_t position, bool index,
    const std::map<int64_t, int32_t>& bucket_counts) {
  FastRecordSlot prepared;
  prepared.slot = &slot;
  prepared.position = position;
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
    if (slot.GetSlotID() >= 1) {
      prepared.id_prefix = std::to_string(slot.GetSlotID());
      prepared.code_width = fea_hash.GetFeaBucketCodeLength();
    }
  } else {
    // A slot with more buckets than dense indices number for its slot id
    // has hashes without an index, which the reference road reports.
    const int32_t numbered = bucket_counts.at(slot.GetSlotID());
    if (numbered < prepared.bucket_size) return prepared;
    prepared.first_id = DenseIndex(fea_hash, first_hash);
    prepared.id_step = 1;
    prepared.fast = prepared.Id(last) == DenseIndex(fea_hash, last_hash);
  }
  const int32_t cached = std::min(prepared.bucket_size, 64);
  for (int32_t bucket = 0; prepared.fast && bucket < cached; ++bucket) {
    const fmt::format_int id(prepared.Id(bucket));
    FastRecordSlot::IdText text{};
    std::memcpy(text.text, id.data(), id.size());
    text.length = static_cast<uint8_t>(id.size());
    prepared.first_id_texts.push_back(text);
  }
  return prepared;
}

int64_t FastRecordPath::DenseIndex(const FeaHash& fea_hash,
                                   int64_t fea_hash_value) {
  return fea_hash.FeaHash2FeaIndexNumber(fea_hash_value);
}

bool FastRecordPath::Extract(std::string_view record, std::string* line,
                             FeatureSink* sink) const {
  if (!enabled_) return false;
  Scratch& scratch = ThreadScratch();
  element root;
  if (!Parse(record, scratch, &root)) return false;
  if (sink != nullptr) sink->Begin();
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
    const FieldRole* const found = FindKey(field.key);
    if (found == nullptr) continue;
    const FieldRole& role = *found;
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
    const bool wanted = sink != nullptr && sink->Field(slots_[i].position);
    scratch.sink = wanted ? sink : nullptr;
    if (!AddPairs(slots_[i], scratch.fields[i], scratch)) return false;
  }

  AppendLine(has_label ? &label : nullptr, scratch, line);
  return true;
}

}  // namespace tamsel
