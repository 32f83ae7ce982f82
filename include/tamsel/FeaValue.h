// One observed value of one feature, interpreted by the slot type it was built
// for: discrete strings, a continuous number or a dense vector, with the
// per-value hashes that the schema reduces into buckets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tamsel {

class FeaValue {
 public:
  FeaValue();
  FeaValue(int32_t val, int16_t type);
  FeaValue(const float& val, int16_t type);
  FeaValue(const double& val, int16_t type);
  FeaValue(const std::string& val, int16_t type);

  // The pointer forms must not be given null.
  FeaValue(const std::vector<int32_t>* val, int16_t type);
  FeaValue(const std::vector<std::string>* val, int16_t type);
  FeaValue(const std::vector<float>* val, int16_t type);
  FeaValue(const std::vector<double>* val, int16_t type);

  FeaValue(const std::vector<int32_t>& val, int16_t type);
  FeaValue(const std::vector<std::string>& val, int16_t type);
  FeaValue(const std::vector<float>& val, int16_t type);
  FeaValue(const std::vector<double>& val, int16_t type);

  // Discrete: one string hash per text; continuous: the single hash 1;
  // vector of length n: n, n+1, ..., 2n-1; anything else: none.
  std::vector<int64_t> GetHash() const;
  // The same hashes one at a time: how many, and the i-th (i < HashCount()).
  size_t HashCount() const;
  int64_t HashAt(size_t i) const;
  int16_t GetType() const;
  const std::vector<float>* GetVecValue() const;
  const std::vector<std::string>* GetDiscreteValue() const;
  float GetContinuous() const;

  // The hash of a discrete text: MurmurHash64A with seed 0xc70f6907, the value
  // of the GNU standard library's std::hash<std::string> on 64-bit Linux.
  static int64_t StringHash(const std::string& text);

 private:
  // Builds a list value once the list has been turned into discrete texts or
  // vector elements; shared by every list constructor.
  template <typename T>
  void FromList(const std::vector<T>& val, int16_t type);

  int16_t type = -1;
  std::vector<float> vec_val;
  std::vector<std::string> discrete_val;
  float continuous_val = 0;
};

}  // namespace tamsel
