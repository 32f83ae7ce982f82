// Small text helpers shared by the feature-hash schema and its tests.
#pragma once

#include <cstdint>
#include <string>

namespace tamsel {

// Decimal text of `num` left-filled with '0' to exactly `code_digits`
// characters: the bucket code that follows the slot id in a feature hash.
template <typename T>
std::string num2str_code(T num, int32_t code_digits) {
  std::string text = std::to_string(num);
  const int64_t length = static_cast<int64_t>(text.size());
  if (length > code_digits) {
    throw "num str shouldn't has larget length than `code_digits`.";
  }
  text.insert(0, static_cast<size_t>(code_digits - length), '0');
  return text;
}

// Number of characters of the decimal text of `num`, a minus sign included.
inline int32_t DecimalWidth(int64_t num) {
  return static_cast<int32_t>(std::to_string(num).size());
}

}  // namespace tamsel
