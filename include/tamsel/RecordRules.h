// The rules that turn record values into buckets, written once for every road
// that needs them: the feature values and the fast record road both call these,
// so that both give the same numbers whatever standard library built them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tamsel {

namespace record_rules_detail {

inline uint64_t LoadWord(const unsigned char* bytes) {
  uint64_t word = 0;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

}  // namespace record_rules_detail

// MurmurHash64A of `data` with `seed`, as the GNU standard library's
// std::_Hash_bytes computes it: little-endian loads of eight bytes, the tail
// added byte by byte.
inline uint64_t MurmurHash64A(const void* data, size_t length, uint64_t seed) {
  constexpr uint64_t kMul = 0xc6a4a7935bd1e995ULL;
  constexpr int kShift = 47;
  const auto* bytes = static_cast<const unsigned char*>(data);
  const size_t body = length & ~static_cast<size_t>(7);
  uint64_t hash = seed ^ (length * kMul);
  for (size_t i = 0; i < body; i += 8) {
    uint64_t word = record_rules_detail::LoadWord(bytes + i);
    word *= kMul;
    word ^= word >> kShift;
    word *= kMul;
    hash ^= word;
    hash *= kMul;
  }
  if ((length & 7) != 0) {
    uint64_t tail = 0;
    for (size_t i = length; i > body; --i) {
      tail = (tail << 8) | bytes[i - 1];
    }
    hash ^= tail;
    hash *= kMul;
  }
  hash ^= hash >> kShift;
  hash *= kMul;
  hash ^= hash >> kShift;
  return hash;
}

// The hash of a discrete text: MurmurHash64A of its bytes with seed
// 0xc70f6907, read as a signed number. It is the value of the GNU standard
// library's std::hash of a string on 64-bit Linux, computed here so that no
// build depends on the standard library it was compiled with.
inline int64_t StringHash(std::string_view text) {
  return static_cast<int64_t>(
      MurmurHash64A(text.data(), text.size(), 0xc70f6907ULL));
}

}  // namespace tamsel
