/*
 * Pins the text helpers of tamsel/utils.h: zero-filled codes, decimal widths, escaping of
 * ill-formed UTF-8, fixed-point floats and integer parsing. Codes, widths, escapes and integers
 * run through tables of expected outcomes, while the float tests compare FixedText with
 * PrintfFixed, which takes the C library's "%f" as the reference. Under the GNU library the
 * integer tables are also run through std::stol and std::stoi, which checks the tables themselves.
 * One test switches the process-wide locale and restores it before it asserts.
 */
#include "tamsel/utils.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using tamsel::DecimalWidth;
using tamsel::num2str_code;
using tamsel::Utf8Escaped;

// Compared character for character with what is thrown, so its spelling must match the library's
// exactly.
const char kTooLong[] =
    "num str shouldn't has larget length than `code_digits`.";

struct CodeCase {
  int32_t num;
  int32_t digits;
  const char* code;  // null: the text is too long for the width
};

// A text fits when its length, minus sign included, is at most the width: "-5" fills 2, throws at
// 1, and widths of 0 or -1 hold nothing.
const CodeCase kCodeCases[] = {
    {5, 3, "005"},
    {37, 4, "0037"},
    {123, 3, "123"},
    {0, 1, "0"},
    {0, 4, "0000"},
    {9, 1, "9"},
    // The minus sign is part of the text; zeros go in front of it.
    {-5, 3, "0-5"},
    {-5, 2, "-5"},
    {2147483647, 10, "2147483647"},
    {2147483647, 12, "002147483647"},
    {std::numeric_limits<int32_t>::min(), 11, "-2147483648"},
    {1234, 3, nullptr},
    {10, 1, nullptr},
    {-5, 1, nullptr},
    {5, 0, nullptr},
    {5, -1, nullptr},
};

TEST(Num2StrCode, LeftFillsWithZerosToTheWidth) {
  for (const CodeCase& c : kCodeCases) {
    SCOPED_TRACE(std::to_string(c.num) + " in " + std::to_string(c.digits));
    if (c.code != nullptr) {
      EXPECT_EQ(num2str_code(c.num, c.digits), c.code);
      continue;
    }
    // The error is a bare C string, not a std::exception, so only a const char* handler receives
    // it.
    try {
      num2str_code(c.num, c.digits);
      ADD_FAILURE() << "nothing thrown";
    } catch (const char* message) {
      EXPECT_STREQ(message, kTooLong);
    }
  }
}

TEST(Num2StrCode, WorksForWiderIntegers) {
  EXPECT_EQ(num2str_code(int64_t{1234567890123}, 15), "001234567890123");
  EXPECT_EQ(num2str_code(std::numeric_limits<int64_t>::max(), 19),
            "9223372036854775807");
}

TEST(DecimalWidth, CountsCharactersWithTheMinusSign) {
  // The smallest int64_t has 19 digits and a sign, hence 20; its magnitude does not fit in
  // int64_t, so it cannot simply be negated to count them.
  const std::pair<int64_t, int32_t> cases[] = {
      {0, 1},
      {9, 1},
      {10, 2},
      {99, 2},
      {100, 3},
      {1000, 4},
      {-1, 2},
      {-100, 4},
      {std::numeric_limits<int32_t>::min(), 11},
      {std::numeric_limits<int32_t>::max(), 10},
      {std::numeric_limits<int64_t>::max(), 19},
      {std::numeric_limits<int64_t>::min(), 20},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecimalWidth(c.first), c.second) << c.first;
  }
}

TEST(Utf8Escaped, KeepsWellFormedTextAndEscapesOtherBytes) {
  // Each byte of an ill-formed sequence is escaped on its own, in lowercase hex. In the last case
  // e2 82 still wants a third byte and x cannot be one, so both are escaped while x and the
  // following c3 a9 stay.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain 101 10 0", "plain 101 10 0"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e \xf4\x8f\xbf\xbf",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e \xf4\x8f\xbf\xbf"},
      {"caf\xe9 101", "caf\\xe9 101"},
      {"\xff\xfe", "\\xff\\xfe"},
      {"\x80x", "\\x80x"},
      // Truncated, overlong, surrogate and beyond U+10FFFF sequences.
      {"\xe2\x82", "\\xe2\\x82"},
      {"\xc0\xaf", "\\xc0\\xaf"},
      {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"\xf5\x80\x80\x80", "\\xf5\\x80\\x80\\x80"},
      // A bad byte inside a sequence leaves the following text intact.
      {"\xe2\x82x\xc3\xa9", "\\xe2\\x82x\xc3\xa9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8Escaped(c.first), c.second) << c.second;
  }
}

}  // namespace

namespace {

// The longest finite float text has a sign, 39 digits, a point and six decimals, 47 characters, so
// the buffer never truncates.
std::string PrintfFixed(float val) {
  char buffer[128];
  std::snprintf(buffer, sizeof buffer, "%f", static_cast<double>(val));
  return buffer;
}

std::string FixedText(float val) {
  std::string text;
  tamsel::AppendFixedText(&text, val);
  return text;
}

}  // namespace

TEST(AppendFixedText, WritesWhatPrintfWritesForNamedValues) {
  // 0.0078125 and 0.0234375 lie exactly halfway between two six-decimal texts; rounding to even
  // gives 0.007812 and 0.023438.
  const float values[] = {0.0f,
                          -0.0f,
                          1.0f,
                          -1.0f,
                          0.25f,
                          0.1f,
                          1e-7f,
                          -1e-9f,
                          0.0078125f,
                          0.0234375f,
                          2.5e-7f,
                          16777217.0f,
                          1099511627776.0f,
                          3.4028235e38f,
                          1.17549435e-38f,
                          1.4e-45f,
                          -123.456f,
                          std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity(),
                          std::numeric_limits<float>::quiet_NaN()};
  // Texts are compared, not numbers, so NaN can match itself and -0.0 must keep its sign.
  for (const float value : values) {
    EXPECT_EQ(FixedText(value), PrintfFixed(value)) << value;
  }
  // The text already in the string must survive.
  std::string appended = "x:";
  tamsel::AppendFixedText(&appended, 2.5f);
  EXPECT_EQ(appended, "x:2.500000");
}

// Every 4099th bit pattern: all exponents, signs, subnormals, infinities
// and NaNs, and the exact ties that printf rounds to even.
TEST(AppendFixedText, WritesWhatPrintfWritesAcrossAllFloats) {
  int mismatches = 0;
  tamsel_test::ForSampledFloats([&](uint32_t pattern, float value) {
    // The count grows only on a mismatch, and only the first five are described, so a broken
    // conversion does not flood the log with about a million lines.
    if (FixedText(value) != PrintfFixed(value) && ++mismatches <= 5) {
      ADD_FAILURE() << "bits " << pattern << ": " << FixedText(value)
                    << " != " << PrintfFixed(value);
    }
  });
  // Multiples of powers of two are exact in float and hit the ties: k = 1 with exponent -7 is
  // 0.0078125.
  for (int exponent = -30; exponent < 30; ++exponent) {
    for (int k = -200; k <= 200; ++k) {
      const float value = std::ldexp(static_cast<float>(k), exponent);
      EXPECT_EQ(FixedText(value), PrintfFixed(value)) << value;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// Large values, infinities and NaN leave the exact integer path; under a
// locale with a decimal comma they must still be written with a point.
TEST(AppendFixedText, WritesAPointWhateverTheLocale) {
  const float values[] = {1099511627776.0f,
                          1999999991808.0f,
                          3.4028235e38f,
                          -1e30f,
                          0.5f,
                          std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::quiet_NaN()};
  std::vector<std::string> expected;
  // Taken before the switch, because snprintf follows the locale's decimal sign too.
  for (const float value : values) expected.push_back(PrintfFixed(value));
  // Copied into a string, since a later setlocale call may overwrite the returned text.
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  // A failed call leaves the locale unchanged, so skipping here needs no restoring.
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) {
    GTEST_SKIP() << "locale de_DE.UTF-8 is not generated";
  }
  std::vector<std::string> written;
  for (const float value : values) written.push_back(FixedText(value));
  std::setlocale(LC_ALL, saved.c_str());
  EXPECT_EQ(written, expected);
  EXPECT_EQ(written[1], "1999999991808.000000");
}

// ---- Integer texts, as std::stol and std::stoi of the GNU library --------

namespace {

struct IntegerTextCase {
  const char* text;
  const char* outcome;  // the number, or "invalid" / "range"
};

// Parsing skips leading spaces and stops at the first character that is no digit, so "1.9" gives
// 1. It is always decimal: "0012" is 12, not octal 10.
const IntegerTextCase kLongCases[] = {
    {"12", "12"},
    {"  -7x", "-7"},
    {"+3", "3"},
    {"0012", "12"},
    {"9223372036854775807", "9223372036854775807"},
    {"9223372036854775808", "range"},
    {"-9223372036854775809", "range"},
    {"", "invalid"},
    {"x1", "invalid"},
    {"-", "invalid"},
    {"1.9", "1"},
};

// 2147483648 fits in 64 bits but not in int, while the twenty nines overflow 64 bits as well; both
// must end as "range".
const IntegerTextCase kIntCases[] = {
    {"2147483647", "2147483647"},
    {"2147483648", "range"},
    {"-2147483648", "-2147483648"},
    {"-2147483649", "range"},
    {"99999999999999999999", "range"},
    {" 5 ", "5"},
    {"five", "invalid"},
};

// Turns a conversion into text comparable with the tables. The exception's message must be exactly
// `name`, since the GNU library puts the function's name there.
template <typename Convert>
std::string Outcome(Convert convert, const std::string& text,
                    const std::string& name) {
  try {
    return std::to_string(convert(text));
  } catch (const std::invalid_argument& error) {
    EXPECT_EQ(std::string(error.what()), name);
    return "invalid";
  } catch (const std::out_of_range& error) {
    EXPECT_EQ(std::string(error.what()), name);
    return "range";
  }
}

}  // namespace

TEST(IntegerText, ConvertsAndThrowsAsTheGnuLibrary) {
  for (const IntegerTextCase& c : kLongCases) {
    SCOPED_TRACE(c.text);
    auto ours = [](const std::string& t) { return tamsel::TextToLong(t); };
    EXPECT_EQ(Outcome(ours, c.text, "stol"), c.outcome);
#if defined(__GLIBCXX__)
    // std::stol is overloaded and has default parameters, so a lambda is needed to pass it on. The
    // table's limits suit a 64-bit long.
    auto gnu = [](const std::string& t) { return std::stol(t); };
    EXPECT_EQ(Outcome(gnu, c.text, "stol"), c.outcome);
#endif
  }
  for (const IntegerTextCase& c : kIntCases) {
    SCOPED_TRACE(c.text);
    auto ours = [](const std::string& t) { return tamsel::TextToInt(t); };
    EXPECT_EQ(Outcome(ours, c.text, "stoi"), c.outcome);
#if defined(__GLIBCXX__)
    auto gnu = [](const std::string& t) { return std::stoi(t); };
    EXPECT_EQ(Outcome(gnu, c.text, "stoi"), c.outcome);
#endif
  }
}
