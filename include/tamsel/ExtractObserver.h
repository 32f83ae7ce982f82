// Watches LibsvmExtractor convert records, feature by feature, so that a caller
// can count values and buckets in the same pass as the conversion. The
// extractor reports only what it writes: a record that fails may have
// reported part of its features before the failure, and the caller decides
// what to keep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tamsel {

class ExtractObserver {
 public:
  virtual ~ExtractObserver() = default;

  // A road of the extractor starts on a record: what was reported for the
  // record before (by a road that then declined it) no longer counts.
  virtual void BeginRecord() = 0;
  // The record holds the field of the slot at `slot` in schema order.
  // Returns whether to hear the features of the field: an observer that has
  // learnt all it can of a slot spares the extractor the calls.
  virtual bool OnField(size_t slot) = 0;
  // One feature of the line, from the slot at `slot` in schema order:
  // `value_hash` is the hash the bucket comes from (for a discrete value the
  // string hash of `text`, the value's text as hashed; for the other slot
  // types `text` is empty), `bucket` its bucket and `id` the id written for
  // it, the feature hash or its dense index. The texts are valid during the
  // call only.
  virtual void OnFeature(size_t slot, std::string_view text, int64_t value_hash,
                         int32_t bucket, int64_t id) = 0;
};

}  // namespace tamsel
