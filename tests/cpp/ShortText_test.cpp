// The short-text comparison and copy, at every size they take, against a
// byte-by-byte check: two texts that differ in any one byte must differ, and
// a copy must write the text's bytes and no others.
#include "tamsel/ShortText.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using tamsel::CopyShortText;
using tamsel::CopyText;
using tamsel::kShortText;
using tamsel::SameShortText;
using tamsel::SameShortTextInRoom;

std::string TextOf(size_t size) {
  std::string text;
  for (size_t i = 0; i < size; ++i) text += static_cast<char>('a' + i);
  return text;
}

TEST(ShortTextTest, TextsDifferingInAnyOneByteDiffer) {
  for (size_t size = 0; size <= kShortText; ++size) {
    const std::string text = TextOf(size);
    std::string same = text;  // apart, so that no address is shared
    EXPECT_TRUE(SameShortText(text.data(), same.data(), size)) << size;
    for (size_t at = 0; at < size; ++at) {
      std::string other = text;
      other[at] = '\0';
      EXPECT_FALSE(SameShortText(text.data(), other.data(), size))
          << "size " << size << ", byte " << at;
    }
  }
}

TEST(ShortTextTest, InRoomTheBytesPastTheTextsDoNotCount) {
  for (size_t size = 0; size <= kShortText; ++size) {
    // The same text, then bytes that differ up to the room's end.
    const std::string text = TextOf(size) + std::string(kShortText, 'x');
    const std::string same = TextOf(size) + std::string(kShortText, 'y');
    EXPECT_TRUE(SameShortTextInRoom(text.data(), same.data(), size)) << size;
    for (size_t at = 0; at < size; ++at) {
      std::string other = same;
      other[at] = '\0';
      EXPECT_FALSE(SameShortTextInRoom(text.data(), other.data(), size))
          << "size " << size << ", byte " << at;
    }
  }
}

TEST(ShortTextTest, ACopyWritesTheTextAndNothingElse) {
  for (size_t size = 0; size <= kShortText; ++size) {
    const std::string text = TextOf(size);
    std::string to(kShortText + 2, '#');
    CopyShortText(&to[1], text.data(), size);
    EXPECT_EQ(to, "#" + text + std::string(kShortText + 1 - size, '#')) << size;
  }
  // And any text, on either side of the short ones' limit.
  for (size_t size = 0; size <= 2 * kShortText; ++size) {
    const std::string text = TextOf(size);
    std::string to(2 * kShortText + 2, '#');
    CopyText(&to[1], text.data(), size);
    EXPECT_EQ(to, "#" + text + std::string(2 * kShortText + 1 - size, '#'))
        << size;
  }
}

}  // namespace
