// The rules that turn record values into buckets, written once for every road
// that needs them: the feature values and the fast record road both call these,
// so that both give the same numbers whatever standard library built them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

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

// A continuous value has the single hash 1, which its one-bucket slot puts in
// bucket 0.
constexpr int64_t kContinuousHash = 1;

// Element i of a vector of `count` elements has the hash count + i, so that
// modulo a bucket size of `count` it selects bucket i.
inline int64_t VectorElementHash(size_t count, size_t i) {
  return static_cast<int64_t>(count + i);
}

// A floating-point element of an integer-led array, read as a 32-bit integer:
// truncated toward zero, which is only defined inside the 32-bit range. False
// outside it. (Integers keep their low 32 bits, booleans read as 1 and 0.)
inline bool TruncateToInt32(double number, int32_t* integer) {
  if (!(number > -2147483649.0 && number < 2147483648.0)) return false;
  *integer = static_cast<int32_t>(number);
  return true;
}

// The label text: a string label as it is, a number as the nearest float
// written as FixedText writes it, and these for the rest.
constexpr std::string_view kMissingLabelText = "null";  // no label field
constexpr std::string_view kOtherLabelText = "error";   // any other kind

// Calls `visit(pair)` for the id:value pairs of a line in ascending id order,
// each id once: of several pairs with one id, the one stored last counts.
// `Pair` has a field `id`.
template <typename Pair, typename Visit>
void ForEachPairById(std::vector<Pair>* pairs, Visit visit) {
  const auto by_id = [](const Pair& a, const Pair& b) { return a.id < b.id; };
  // A stable sort keeps the order in which pairs of one id were stored.
  if (!std::is_sorted(pairs->begin(), pairs->end(), by_id)) {
    std::stable_sort(pairs->begin(), pairs->end(), by_id);
  }
  const size_t count = pairs->size();
  for (size_t i = 0; i < count; ++i) {
    const Pair& pair = (*pairs)[i];
    if (i + 1 < count && (*pairs)[i + 1].id == pair.id) continue;
    visit(pair);
  }
}

}  // namespace tamsel
