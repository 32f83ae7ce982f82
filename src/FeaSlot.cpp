/*
 * Describes one feature slot and maps 64-bit value hashes to its buckets. Hash2BucketID does the
 * reduction from the slot's fields alone. For discrete slots, ValRegister also stores the result
 * in val2bucket, where GetBucketID later finds it by the value's text.
 */
#include "tamsel/FeaSlot.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "tamsel/utils.h"

namespace tamsel {

FeaSlot::FeaSlot() = default;

FeaSlot::FeaSlot(const std::string& name, int32_t slot_id, int32_t bucket_size,
                 int8_t slot_type)
    : slot_type(slot_type),
      name(name),
      slot_id(slot_id),
      bucket_size(bucket_size) {
  ContinuousSlotCheck();
}

// Delegates, so the settings are checked again, but val2bucket is not carried over: a copy starts
// without the registered values.
FeaSlot::FeaSlot(const FeaSlot& copy)
    : FeaSlot(copy.name, copy.slot_id, copy.bucket_size, copy.slot_type) {}

void FeaSlot::Info() const {
  std::printf("SlotFea:\n");
  std::printf("\tname: %s\n", name.c_str());
  std::printf("\tslot_id: %i\n", slot_id);
  std::printf("\tbucket_size: %i\n", bucket_size);
  std::printf("\tslot_type: %i\n", static_cast<int>(slot_type));
}

// Registering a value again overwrites its bucket.
int32_t FeaSlot::ValRegister(std::string val, int64_t val_hash) {
  if (slot_type != kDiscreteSlot) {
    spdlog::debug(
        "Continuous or Array feature '{0}' do not needs registeration.", name);
    return -1;
  }
  const int32_t bucket = Hash2BucketID(val_hash);
  val2bucket[std::move(val)] = bucket;
  return bucket;
}

std::vector<int32_t> FeaSlot::GetBucketID(const std::string& val) {
  if (slot_type != kDiscreteSlot) {
    spdlog::warn("Continuous or Array feature '{0}' doesn't have bucket-id.",
                 name);
    return {-1};
  }
  // A value never registered is entered with bucket 0.
  return {val2bucket[val]};
}

int32_t FeaSlot::GetSlotID() const { return slot_id; }
int32_t FeaSlot::GetBucketSize() const { return bucket_size; }
int8_t FeaSlot::GetType() const { return slot_type; }
std::string FeaSlot::GetName() const { return name; }

// Only logs; the slot is still constructed with the size it was given.
void FeaSlot::ContinuousSlotCheck() const {
  if (slot_type == kContinuousSlot && bucket_size != 1) {
    spdlog::error(
        "The bucket-size of type 1 slot (continuous feature slot) must be 1.");
  }
}

// The result lies in 0 to |bucket_size| - 1: with size 5, hash -7 leaves remainder -2 and gives
// bucket 2.
int32_t FeaSlot::Hash2BucketID(int64_t hash) const {
  if (bucket_size == 0) {
    throw std::invalid_argument(Utf8Escaped(
        "Feature '" + name + "' in slot " + std::to_string(slot_id) +
        " has bucket-size 0: its values cannot be hashed into buckets."));
  }
  // The remainder takes the sign of the hash and is smaller than the bucket
  // size in magnitude, so its absolute value always fits. Bucket size -1
  // divides every hash, and dividing -2^63 by it would overflow.
  const int64_t remainder = bucket_size == -1 ? 0 : hash % bucket_size;
  return static_cast<int32_t>(remainder < 0 ? -remainder : remainder);
}

// Upper bound of Hash2BucketID, also for negative sizes: 5 and -5 both give 4, and 0 gives 0.
// Widening before negation keeps the smallest int32_t from overflowing.
int32_t FeaSlot::GetLargestBucketID() const {
  const int64_t magnitude =
      bucket_size < 0 ? -static_cast<int64_t>(bucket_size) : bucket_size;
  return static_cast<int32_t>(std::max<int64_t>(magnitude - 1, 0));
}

}  // namespace tamsel
