// The feature-hash schema: the slot registry loaded from a schema file, the
// hashing of feature values into feature hashes, and the ways back from a
// feature hash to its feature name or its dense index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "tamsel/BiDict.h"
#include "tamsel/FeaSlot.h"
#include "tamsel/FeaValue.h"

#ifdef TAMSEL_PYBIND
#include <pybind11/pybind11.h>
#endif

namespace tamsel {

class FeaHash {
 public:
  // The registered slots: each feature name once, with the slot of its first
  // registration, kept in registration order (schema file order) and found by
  // name in constant time. Iterates as `const FeaSlot*`. A slot stays at its
  // address for the life of the registry, and adding slots never copies one
  // (a copy of a slot logs its checks again).
  class SlotRegistry {
   public:
    class const_iterator {
     public:
      using Position =
          std::vector<std::unique_ptr<const FeaSlot>>::const_iterator;
      using iterator_category = std::forward_iterator_tag;
      using value_type = const FeaSlot*;
      using difference_type = std::ptrdiff_t;
      using pointer = const FeaSlot* const*;
      using reference = const FeaSlot*;

      explicit const_iterator(Position position) : position_(position) {}
      const FeaSlot* operator*() const { return position_->get(); }
      const_iterator& operator++() {
        ++position_;
        return *this;
      }
      const_iterator operator++(int) { return const_iterator(position_++); }
      bool operator==(const const_iterator& other) const {
        return position_ == other.position_;
      }
      bool operator!=(const const_iterator& other) const {
        return position_ != other.position_;
      }

     private:
      Position position_;
    };

    // The slot registered under `fea_name`, or null.
    const FeaSlot* Find(const std::string& fea_name) const;
    size_t count(const std::string& fea_name) const;
    size_t size() const { return slots_.size(); }
    bool empty() const { return slots_.empty(); }
    const_iterator begin() const { return const_iterator(slots_.begin()); }
    const_iterator end() const { return const_iterator(slots_.end()); }

   private:
    friend class FeaHash;
    // Stores a copy of `slot`, whose name is not registered yet.
    void Add(const FeaSlot& slot);

    std::vector<std::unique_ptr<const FeaSlot>> slots_;
    std::unordered_map<std::string, size_t> positions_;
  };

  FeaHash();
  explicit FeaHash(const std::string& conf_path, bool reversible = true);
  // Moved as a whole; never copied.
  FeaHash(FeaHash&&) = default;
  FeaHash& operator=(FeaHash&&) = default;
  FeaHash(const FeaHash&) = delete;
  FeaHash& operator=(const FeaHash&) = delete;

  // Registers one schema line already split into fields. `where` names the
  // line ("schema.conf:3") in the errors raised for malformed lines.
  void SchemaLineRegister(const std::vector<std::string>& schema_line,
                          const std::string& where = "schema line");
  int32_t SlotRegister(const std::string& fea_name, int32_t slot_id,
                       int32_t bucket_size, int16_t slot_type);
  const FeaSlot* GetSlot(const std::string& fea_name) const;
  // The registry: lookup by name (Find, count) and iteration in registration
  // order.
  const SlotRegistry* GetSlots() const;
  int32_t GetSlotDigits() const;

  // Hashing a raw value of a registered feature into its feature hashes.
  std::vector<int64_t> FeaRegister(const std::string& fea_name,
                                   const std::string& fea_value);
  std::vector<int64_t> FeaRegister(const std::string& fea_name,
                                   int32_t fea_value);
  std::vector<int64_t> FeaRegister(const std::string& fea_name,
                                   const float& fea_value);
  std::vector<int64_t> FeaRegister(const std::string& fea_name,
                                   const std::vector<float>& fea_value);
  std::vector<int64_t> FeaRegister(const std::string& fea_name,
                                   const std::vector<std::string>& fea_value);
  std::vector<int64_t> FeaRegister(const std::string& fea_name,
                                   const std::vector<int32_t>& fea_value);

  int16_t FeaValCheck(const std::string& fea_name) const;
  int16_t FeaValCheck(const std::string& fea_name, const FeaValue* val) const;
  std::vector<int64_t> FeaVal2FeaHash(const FeaValue* fea_val,
                                      const FeaSlot* fea_slot) const;
  // Appends the value's feature hashes to `fea_hashes`: the same hashes as
  // the form above, without lists of its own (the extractor's road).
  void FeaVal2FeaHash(const FeaValue& fea_val, const FeaSlot& fea_slot,
                      std::vector<int64_t>* fea_hashes) const;
  int32_t GetFeaBucketCodeLength() const;

  // Dense indices: every bucket of every slot id numbered from 1, by
  // ascending slot id, then bucket. Held as one range of indices per slot id,
  // so the numbering costs nothing per bucket.
  void Hash2IndexDictBuild();
  // The buckets that dense indices number for each slot id, by ascending id:
  // when several names share an id, the bucket size of the one registered
  // last.
  std::map<int64_t, int32_t> BucketCountsBySlotId() const;
  // The dense index of `fea_hash`. A hash without one logs the index
  // dictionary's missing-key error line, then throws std::out_of_range naming
  // the hash.
  int64_t FeaHash2FeaIndexNumber(int64_t fea_hash) const;
  // The same index as decimal text.
  std::string FeaHash2FeaIndex(int64_t fea_hash) const;
  std::string FeaHash2FeaName(int64_t fea_hash) const;

  // The feature hash of `bucket` in slot `slot_id` at the current code width:
  // the slot id's decimal text followed by the bucket code, read as one
  // integer. Throws std::out_of_range when that leaves signed 64 bits.
  int64_t ComposeFeaHash(int64_t slot_id, int32_t bucket) const;

 protected:
  std::vector<int32_t> FeaVal2FeaHashBucket(const FeaValue* fea_val,
                                            const FeaSlot* fea_slot) const;
  std::vector<std::string> FeaVal2FeaHashBucketCode(
      const FeaValue* fea_val, const FeaSlot* fea_slot) const;

 private:
  // The buckets [0, bucket_count) of one slot id, numbered from first_index.
  struct IndexRange {
    int64_t slot_id;
    int64_t bucket_count;
    int64_t first_index;
  };
  // What one Hash2IndexDictBuild numbered: its ranges by ascending slot id,
  // keyed by the feature hashes at the code width of that build.
  struct IndexTable {
    // The range of `slot_id`, null when it has none.
    const IndexRange* RangeOf(int64_t slot_id) const;

    int32_t code_width;
    std::vector<IndexRange> ranges;
    // When the slot ids lie close together (the usual case): one entry per
    // id from the smallest to the largest, those without buckets empty, so
    // that finding a range is an offset rather than a search.
    std::vector<IndexRange> by_slot;
  };

  // The dense index that `table` gives `fea_hash`, or 0 when it gives none.
  static int64_t IndexIn(const IndexTable& table, int64_t fea_hash);
  template <typename T>
  std::vector<int64_t> Fea2FeaHash(const std::string& fea_name,
                                   const T& fea_value);
  // Calls `visit` with the bucket of each of the value's hashes, in order,
  // after checking that their number fits the slot.
  template <typename Visit>
  void ForEachBucket(const FeaValue& fea_val, const FeaSlot& fea_slot,
                     Visit visit) const;
  // Fails the load when some bucket of some slot has no feature hash within
  // signed 64 bits.
  void CheckHashRange(const std::string& conf_path) const;

  std::vector<std::string> dict_schema_;
  std::shared_ptr<BiDict> slot2name_dict_;
  int32_t slot_digits = -1;
  int32_t val_hash_digits = -1;
  // 10^val_hash_digits, kept with the width; a width is at most 11
  // characters (an int32 bucket size), so it always fits.
  uint64_t code_scale_ = 1;
  // The next dense index to hand out; 64 bits, since the buckets of a schema
  // can number more than 2^31.
  int64_t fea_index = 1;
  SlotRegistry name2slot;
  // One table per build; an earlier build's answer wins.
  std::vector<IndexTable> index_tables_;
};

#ifdef TAMSEL_PYBIND
void FeaHash_pybind(pybind11::module_& m);
#endif

}  // namespace tamsel
