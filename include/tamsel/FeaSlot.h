// The schema's description of one feature (name, slot id, bucket size, slot
// type), plus a table of discrete values registered into its buckets.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#ifdef TAMSEL_PYBIND
#include <pybind11/pybind11.h>
#endif

namespace tamsel {

// Slot type codes; compared as plain numbers everywhere, other codes are
// accepted and carry nothing.
constexpr int8_t kDiscreteSlot = 0;
constexpr int8_t kContinuousSlot = 1;
constexpr int8_t kVectorSlot = 2;

class FeaSlot {
 public:
  FeaSlot();
  FeaSlot(const std::string& name, int32_t slot_id, int32_t bucket_size,
          int8_t slot_type);
  // Copies the definition only: the copy starts with an empty value table.
  FeaSlot(const FeaSlot& copy);
  FeaSlot& operator=(const FeaSlot&) = delete;

  void Info() const;
  int32_t ValRegister(std::string val, int64_t val_hash);
  std::vector<int32_t> GetBucketID(const std::string& val);

  int32_t GetSlotID() const;
  int32_t GetBucketSize() const;
  int8_t GetType() const;
  std::string GetName() const;

  // Logs an error line when a continuous slot's bucket size is not 1. Every
  // construction runs it, copies included.
  void ContinuousSlotCheck() const;

  // The bucket a hash selects: |hash mod bucket size|, computed without
  // overflow for every hash. Throws std::invalid_argument for bucket size 0.
  int32_t Hash2BucketID(int64_t hash) const;
  // The largest bucket Hash2BucketID can give: |bucket size| - 1, or 0.
  int32_t GetLargestBucketID() const;

 private:
  int8_t slot_type = kDiscreteSlot;
  std::string name;
  int32_t slot_id = -1;
  int32_t bucket_size = -1;
  std::unordered_map<std::string, int32_t> val2bucket;
};

#ifdef TAMSEL_PYBIND
void FeaSlot_pybind(pybind11::module_& m);
#endif

}  // namespace tamsel
