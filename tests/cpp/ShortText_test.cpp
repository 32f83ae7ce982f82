// The counting's short-text load and comparison, at every size they take,
// against a byte-by-byte check: a load must give the text's bytes and zeros
// after them without reading past the text, and two texts that differ in any
// one byte must differ.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Tally.h"

namespace {

using dududura_extract::CountedValue;
using dududura_extract::LoadShortText;
using dududura_extract::SameShortText;

constexpr size_t kShort = CountedValue::kShortText;

std::string TextOf(size_t size) {
  std::string text;
  for (size_t i = 0; i < size; ++i) text += static_cast<char>('a' + i);
  return text;
}

TEST(ShortTextTest, ALoadGivesTheTextThenZerosAndReadsNoFurther) {
  for (size_t size = 0; size <= kShort; ++size) {
    // The text alone in memory of its own size, so that a read past its
    // end is one past an allocation, which the sanitizer build reports.
    const std::string text = TextOf(size);
    const std::vector<char> alone(text.begin(), text.end());
    char out[kShort];
    std::memset(out, '#', sizeof out);
    LoadShortText(alone.data(), size, out);
    EXPECT_EQ(std::string(out, kShort), text + std::string(kShort - size, '\0'))
        << size;
  }
}

TEST(ShortTextTest, TextsDifferingInAnyOneByteDiffer) {
  for (size_t size = 0; size <= kShort; ++size) {
    // The room past the texts differs: it must not count.
    const std::string text = TextOf(size) + std::string(kShort, 'x');
    const std::string same = TextOf(size) + std::string(kShort, 'y');
    EXPECT_TRUE(SameShortText(text.data(), same.data(), size)) << size;
    for (size_t at = 0; at < size; ++at) {
      std::string other = same;
      other[at] = '\0';
      EXPECT_FALSE(SameShortText(text.data(), other.data(), size))
          << "size " << size << ", byte " << at;
    }
  }
}

}  // namespace
