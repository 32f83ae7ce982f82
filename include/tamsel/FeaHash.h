// The feature-hash schema: the slot registry loaded from a schema file, the
// hashing of feature values into feature hashes, and the ways back from a
// feature hash to its feature name or its dense index.
#pragma once

#include <cstdint>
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
  FeaHash();
  explicit FeaHash(const std::string& conf_path, bool reversible = true);
  // Moved as a whole; never copied (the registration order points into the
  // registry's nodes, which a move keeps and a copy would not).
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
  const std::unordered_map<std::string, FeaSlot>* GetSlots() const;
  // The slots in the order they were first registered (schema file order).
  const std::vector<const FeaSlot*>& GetSlotsInOrder() const;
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

  // Reverse lookups.
  void Hash2IndexDictBuild();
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
  template <typename T>
  std::vector<int64_t> Fea2FeaHash(const std::string& fea_name,
                                   const T& fea_value);
  // Throws when the value's number of hashes does not fit its slot: a
  // continuous value needs bucket size 1, a vector one bucket per element.
  void FeaValBucketCheck(const FeaValue& fea_val,
                         const FeaSlot& fea_slot) const;
  // Fails the load when some bucket of some slot has no feature hash within
  // signed 64 bits.
  void CheckHashRange(const std::string& conf_path) const;

  std::vector<std::string> dict_schema_;
  std::shared_ptr<BiDict> slot2name_dict_;
  std::vector<std::string> hash2index_schema_;
  std::shared_ptr<BiDict> hash2index_dict_;
  int32_t slot_digits = -1;
  int32_t val_hash_digits = -1;
  int32_t fea_index = 1;
  std::unordered_map<std::string, FeaSlot> name2slot;
  std::vector<const FeaSlot*> slot_order_;
};

#ifdef TAMSEL_PYBIND
void FeaHash_pybind(pybind11::module_& m);
#endif

}  // namespace tamsel
