/*
 * Checks that FeaValue::StringHash gives std::hash's value, cast to signed 64 bits, for five texts
 * including the empty one.
 */
#include <gtest/gtest.h>

#include <functional>

#include "tamsel/FeaValue.h"

TEST(Smoke, StringHashMatchesStdHash) {
  for (const char* text : {"", "a", "abcdefgh", "abcdefghi", "hello world"}) {
    EXPECT_EQ(tamsel::FeaValue::StringHash(text),
              static_cast<int64_t>(std::hash<std::string>{}(text)));
  }
}
