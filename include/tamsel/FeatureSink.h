// What LibsvmExtractor tells a caller of a record's fields and features as it
// converts it, so that the caller can count values and buckets in the same
// pass as the conversion. Each road of the extractor clears it as it starts
// on the record and fills it as it goes, so that once the extraction has
// returned it holds what the road that converted the record found; after a
// failure what it holds is of no use.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamsel {

struct FeatureSink {
  // One feature of the line.
  struct Feature {
    // The hash the bucket comes from: for a discrete value the string hash of
    // its text.
    int64_t value_hash;
    int64_t id;  // as written: the feature hash or its dense index
    int32_t bucket;
    uint32_t slot;  // in schema order
    // Where the text of a discrete value, as hashed, lies in `texts` (empty
    // for the other features, and when texts are not kept).
    uint32_t text_begin;
    uint32_t text_size;
  };

  // Set by the caller: for each slot in schema order, whether the features
  // of its field are wanted (empty: every slot's), read as each field is
  // met; and whether to keep the texts of discrete values.
  std::vector<uint8_t> wanted;
  bool keep_texts = true;

  // For each slot in schema order, 1 when the record holds its field, else
  // 0: sized by the caller to note the fields, left empty not to. A byte a
  // slot, so that noting a field is one store and a caller can add a
  // record's marks to its counts in a few vector additions.
  std::vector<uint8_t> has_field;
  // Filled by the extractor: the features of the wanted fields; their texts,
  // one after another.
  std::vector<Feature> features;
  std::string texts;

  // A road starts on the record.
  void Begin() {
    std::fill(has_field.begin(), has_field.end(), uint8_t{0});
    features.clear();
    texts.clear();
  }
  // The record holds the field of the slot at `slot`; returns whether its
  // features are wanted.
  bool Field(size_t slot) {
    if (!has_field.empty()) has_field[slot] = 1;
    return wanted.empty() || wanted[slot] != 0;
  }
  // One feature of a wanted field; `text` is that of a discrete value, else
  // empty.
  void Add(size_t slot, std::string_view text, int64_t value_hash,
           int32_t bucket, int64_t id) {
    const size_t size = keep_texts ? text.size() : 0;
    // Written in place: a copy of a temporary would be read back, whole,
    // from the stores of its parts.
    Feature& feature = features.emplace_back();
    feature.value_hash = value_hash;
    feature.id = id;
    feature.bucket = bucket;
    feature.slot = static_cast<uint32_t>(slot);
    feature.text_begin = static_cast<uint32_t>(texts.size());
    feature.text_size = static_cast<uint32_t>(size);
    if (size != 0) texts.append(text.data(), size);
  }
};

}  // namespace tamsel
