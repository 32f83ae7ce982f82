// What LibsvmExtractor reports of a record's fields and features as it
// converts it, so that a caller can count values and buckets in the same pass
// as the conversion. The extractor writes it inline, feature by feature; the
// caller reads it once the extraction has returned. Each road of the
// extractor clears it as it starts on the record, so that it holds what the
// road that converted the record reported; after a failure what it holds is
// of no use.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tamsel/ShortText.h"

namespace tamsel {

class RecordReport {
 public:
  // One feature of the line.
  struct Feature {
    // The hash the bucket comes from: for a discrete value the string hash of
    // its text, the value's text as hashed.
    int64_t value_hash;
    int64_t id;  // written for it: the feature hash or its dense index
    int32_t bucket;
    uint32_t slot;  // in schema order
    // Where the text of a discrete value lies among the report's texts
    // (see Text()), when texts are kept.
    uint32_t text_begin;
    uint32_t text_size;
  };

  // `wanted`, if given, holds a flag for each slot in schema order, read as
  // each field is met: the features of a slot whose flag is false are not
  // reported (its field still is), which spares a caller that has learnt all
  // it can of a slot the work. `keep_texts`: whether to keep the texts of
  // discrete values. `keep_fields`: whether to note the record's fields; a
  // caller that only counts values spares the extraction the work, and the
  // report then holds no field.
  explicit RecordReport(const std::atomic<bool>* wanted = nullptr,
                        bool keep_texts = true, bool keep_fields = true)
      : wanted_(wanted), keep_texts_(keep_texts), keep_fields_(keep_fields) {}

  // The record's fields as bits, 64 slots (numbered in schema order) a word:
  // bit s % 64 of word s / 64 is set when the record holds the field of the
  // slot at s. The words that hold any, in the order the road met them:
  const std::vector<uint32_t>& FieldWords() const { return field_words_; }
  uint64_t FieldBits(size_t word) const { return field_bits_[word]; }
  // Calls `visit(slot)` for the slot of each field.
  template <typename Visit>
  void ForEachField(Visit visit) const {
    for (const uint32_t word : field_words_) {
      for (uint64_t bits = field_bits_[word]; bits != 0; bits &= bits - 1) {
        visit(size_t{word} * 64 + static_cast<size_t>(__builtin_ctzll(bits)));
      }
    }
  }
  // The features of the wanted fields.
  const std::vector<Feature>& Features() const { return features_; }
  // The bytes of all the texts kept, one after another. Any of them may be
  // read for kShortText bytes, past the end of the texts if need be, so that
  // a short text can be compared a word at a time.
  std::string_view Texts() const { return {texts_.data(), text_bytes_}; }
  std::string_view Text(const Feature& feature) const {
    return Texts().substr(feature.text_begin, feature.text_size);
  }

  // Written by the extractor: a road starts on the record.
  void Begin() {
    for (const uint32_t word : field_words_) field_bits_[word] = 0;
    field_words_.clear();
    features_.clear();
    text_bytes_ = 0;
  }
  // The record holds the field of the slot at `slot`; returns whether its
  // features are wanted.
  bool OnField(size_t slot) {
    OnFields(slot / 64, uint64_t{1} << (slot % 64));
    return Wanted(slot);
  }
  // The record holds the fields of the slots whose bits are set among the
  // 64 slots from 64 * `word` on: what OnField notes one field at a time,
  // for a road that gathers a record's fields first. Their features are
  // wanted as Wanted tells.
  void OnFields(size_t word, uint64_t bits) {
    // Bits, where a list would take a write for each field: the caller
    // counts the fields a word at a time.
    if (!keep_fields_ || bits == 0) return;
    if (word >= field_bits_.size()) field_bits_.resize(word + 1, 0);
    if (field_bits_[word] == 0) {
      field_words_.push_back(static_cast<uint32_t>(word));
    }
    field_bits_[word] |= bits;
  }
  // Whether the features of the slot at `slot` are wanted.
  bool Wanted(size_t slot) const {
    return wanted_ == nullptr || wanted_[slot].load(std::memory_order_relaxed);
  }
  // One feature of a wanted field; the text is that of a discrete value, else
  // empty.
  void Add(size_t slot, std::string_view text, int64_t value_hash,
           int32_t bucket, int64_t id) {
    Feature& feature = features_.emplace_back();
    feature.value_hash = value_hash;
    feature.id = id;
    feature.bucket = bucket;
    feature.slot = static_cast<uint32_t>(slot);
    feature.text_begin = static_cast<uint32_t>(text_bytes_);
    feature.text_size = keep_texts_ ? static_cast<uint32_t>(text.size()) : 0;
    if (keep_texts_) Keep(text);
  }

 private:
  // Appends `text` to the texts. Most are short: they are copied without a
  // call, into room that grows by doubling and is kept from record to record.
  void Keep(std::string_view text) {
    const size_t needed = text_bytes_ + text.size();
    if (texts_.size() < needed + kShortText) {
      texts_.resize(std::max(needed + kShortText, 2 * texts_.size()));
    }
    CopyText(&texts_[text_bytes_], text.data(), text.size());
    text_bytes_ = needed;
  }

  const std::atomic<bool>* wanted_;
  bool keep_texts_;
  bool keep_fields_;
  std::vector<uint64_t> field_bits_;  // 0 but in the words listed
  std::vector<uint32_t> field_words_;
  std::vector<Feature> features_;
  std::string texts_;      // with kShortText bytes or more after them
  size_t text_bytes_ = 0;  // of `texts_`, held
};

}  // namespace tamsel
