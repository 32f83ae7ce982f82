/*
 * Checks how a tamsel::FeaValue turns a scalar or a list plus a type code into contents and
 * hashes: code 0 keeps texts, 1 keeps one float, 2 keeps a vector of floats. Tables of cases feed
 * the parameterised tests, while small helpers work out the expected texts and hashes through
 * std::hash, ostringstream and snprintf. Where log output matters, a LogCapture is opened before
 * the value is built, because construction itself can log or throw. The formatting tests pin exact
 * texts, since a discrete value is hashed over its text and a changed digit means a different
 * feature.
 */
#include "tamsel/FeaValue.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using tamsel::FeaValue;
using tamsel_test::LogCapture;
using tamsel_test::StdHash;

// Compared byte for byte with a captured log line, level word included. The run of spaces and the
// spelling are part of the expected text.
const char kScalarTypeError[] =
    "error Current feature-value only belongs to         descrete or "
    "continuous feature.";
// Logged when any list constructor gets type 1. The backquotes and the type number belong to the
// compared text.
const char kListTypeError[] =
    "error A list value can not belong to a continuous feature: `type` 1 "
    "takes a single number.";

constexpr float kInf = std::numeric_limits<float>::infinity();

// ---- String hash -----------------------------------------------------------

struct HashPin {
  // Held as std::string and not as a C string, so that a text with an embedded NUL keeps its full
  // length of three bytes.
  std::string text;
  int64_t hash;
};

// MurmurHash64A with seed 0xc70f6907, as std::hash<std::string> of the GNU
// toolchain gives it; every tail length 0..7, one and two full blocks, a long
// text, non-ASCII bytes and an embedded NUL.
const HashPin kHashPins[] = {
    {"", 6142509188972423790LL},
    {"a", 4993892634952068459LL},
    {"ab", 5498234120169091963LL},
    {"abc", 3663726644998027833LL},
    {"abcd", -2416373452805698776LL},
    {"abcde", 811036730794841393LL},
    {"abcdef", 2505003294258116183LL},
    {"abcdefg", -2382852594718506321LL},
    {"abcdefgh", 8664279048047335611LL},
    {"abcdefghi", -5409788147785758033LL},
    {"hello world, this is long", 2369277252547399713LL},
    {"caf\xc3\xa9", -7606448891596195286LL},
    {"\xff\xfe\x80", -3890617981427677097LL},
    {std::string("a\0b", 3), -5954166520408495057LL},
};

// The literals tie the hash to fixed numbers, so a change shows up even if StringHash and
// std::hash were to change together.
TEST(FeaValueStringHash, MatchesPinnedMurmurValues) {
  for (const HashPin& pin : kHashPins) {
    SCOPED_TRACE("text of " + std::to_string(pin.text.size()) + " bytes");
    EXPECT_EQ(FeaValue::StringHash(pin.text), pin.hash);
    // A failure here alone means std::hash moved while StringHash stayed put. The other tests take
    // their expectations from StdHash, so they would then fail as well.
    EXPECT_EQ(StdHash(pin.text), pin.hash) << "toolchain hash changed";
    // One scalar text gives exactly one hash, equal to the hash of the bare text with nothing
    // about the type mixed in.
    EXPECT_EQ(FeaValue(pin.text, 0).GetHash(),
              (std::vector<int64_t>{pin.hash}));
  }
}

TEST(FeaValueStringHash, MatchesStdHashForEveryLengthAndByte) {
  std::vector<std::string> texts;
  std::string text;
  // The text is stored before it grows, so the list gets lengths 0 to 40, that is every tail
  // length after zero to four full 8-byte blocks, and five full blocks at the end.
  for (int length = 0; length <= 40; ++length) {
    texts.push_back(text);
    // The cast wraps modulo 256: length 0 appends byte 200, length 1 byte 237, and length 2 gives
    // 274, which becomes 18. The mix includes bytes of 128 and above, where sign extension of char
    // would change the hash.
    text.push_back(static_cast<char>(37 * length + 200));
  }
  // Alone, the byte lies in the tail of the hash input. After the seven bytes of "prefix-" it is
  // the eighth and completes a full block, so both reading paths see all 256 values.
  for (int byte = 0; byte < 256; ++byte) {
    texts.push_back(std::string(1, static_cast<char>(byte)));
    texts.push_back("prefix-" + std::string(1, static_cast<char>(byte)));
  }
  for (const std::string& t : texts) {
    EXPECT_EQ(FeaValue::StringHash(t), StdHash(t)) << "length " << t.size();
  }
}

// ---- Construction ----------------------------------------------------------

struct ValueCase {
  // The value is described by a factory and not stored, so nothing is constructed while the table
  // is initialised and any log line falls inside the capture of the running test. Fields that do
  // not apply to the type code are expected to be empty or 0.
  const char* id;
  std::function<FeaValue()> make;
  int16_t type;
  std::vector<std::string> discrete;
  std::vector<float> vec;
  float continuous;
  bool logs_scalar_error;
};

// Shown in test names and failure messages.
void PrintTo(const ValueCase& c, std::ostream* out) { *out << c.id; }

// Derives the hashes from the expected contents: one per text for type 0, a single 1 for type 1,
// positions for type 2, and none for other codes. A type 2 value built from a scalar has an empty
// vector and therefore no hashes.
std::vector<int64_t> ExpectedHashes(const ValueCase& c) {
  std::vector<int64_t> hashes;
  if (c.type == 0) {
    for (const std::string& text : c.discrete) hashes.push_back(StdHash(text));
  } else if (c.type == 1) {
    hashes.push_back(1);
  } else if (c.type == 2) {
    // The positions start at the length itself, so three elements give 3, 4, 5 and an empty vector
    // gives nothing.
    const int64_t n = static_cast<int64_t>(c.vec.size());
    for (int64_t i = 0; i < n; ++i) hashes.push_back(n + i);
  }
  return hashes;
}

// The number 16777217 is 2^24 + 1, the first positive integer a float cannot hold, so 16777216 in
// a result shows that the value passed through a float. A scalar with a code other than 0 or 1
// keeps that code, carries no contents and logs one error, whereas the default value has code -1
// and logs nothing.
const ValueCase kValueCases[] = {
    {"Default", [] { return FeaValue(); }, -1, {}, {}, 0, false},
    // Scalar integers.
    {"IntDiscrete", [] { return FeaValue(7, 0); }, 0, {"7"}, {}, 0, false},
    {"NegativeIntDiscrete",
     [] { return FeaValue(-3, 0); },
     0,
     {"-3"},
     {},
     0,
     false},
    {"Int32MinDiscrete",
     [] { return FeaValue(std::numeric_limits<int32_t>::min(), 0); },
     0,
     {"-2147483648"},
     {},
     0,
     false},
    {"IntContinuousNearestFloat",
     [] { return FeaValue(16777217, 1); },
     1,
     {},
     {},
     16777216.0f,
     false},
    {"NegativeIntContinuous",
     [] { return FeaValue(-40, 1); },
     1,
     {},
     {},
     -40.0f,
     false},
    {"IntVectorCarriesNothing",
     [] { return FeaValue(5, 2); },
     2,
     {},
     {},
     0,
     true},
    {"IntOtherCode", [] { return FeaValue(5, 7); }, 7, {}, {}, 0, true},
    // Scalar floats: printf "%f".
    {"FloatDiscreteFixed",
     [] { return FeaValue(1.5f, 0); },
     0,
     {"1.500000"},
     {},
     0,
     false},
    {"TinyFloatDiscrete",
     [] { return FeaValue(1e-7f, 0); },
     0,
     {"0.000000"},
     {},
     0,
     false},
    {"NegativeFloatDiscrete",
     [] { return FeaValue(-2.25f, 0); },
     0,
     {"-2.250000"},
     {},
     0,
     false},
    {"LargeFloatDiscrete",
     [] { return FeaValue(1e10f, 0); },
     0,
     {"10000000000.000000"},
     {},
     0,
     false},
    {"InfFloatDiscrete",
     [] { return FeaValue(kInf, 0); },
     0,
     {"inf"},
     {},
     0,
     false},
    {"FloatContinuous",
     [] { return FeaValue(3.5f, 1); },
     1,
     {},
     {},
     3.5f,
     false},
    {"ZeroFloatContinuous",
     [] { return FeaValue(0.0f, 1); },
     1,
     {},
     {},
     0.0f,
     false},
    {"FloatVectorCarriesNothing",
     [] { return FeaValue(1.5f, 2); },
     2,
     {},
     {},
     0,
     true},
    {"FloatNegativeCode",
     [] { return FeaValue(1.5f, -1); },
     -1,
     {},
     {},
     0,
     true},
    // Scalar doubles go through the nearest float.
    {"DoubleDiscreteViaFloat",
     [] { return FeaValue(16777217.0, 0); },
     0,
     {"16777216.000000"},
     {},
     0,
     false},
    {"DoubleDiscreteTenth",
     [] { return FeaValue(0.1, 0); },
     0,
     {"0.100000"},
     {},
     0,
     false},
    {"DoubleContinuous",
     [] { return FeaValue(16777217.0, 1); },
     1,
     {},
     {},
     16777216.0f,
     false},
    {"DoubleOtherCode", [] { return FeaValue(2.0, 3); }, 3, {}, {}, 0, true},
    // Scalar strings.
    {"StringDiscreteUnchanged",
     [] { return FeaValue(std::string(" a b "), 0); },
     0,
     {" a b "},
     {},
     0,
     false},
    {"EmptyStringDiscrete",
     [] { return FeaValue(std::string(), 0); },
     0,
     {""},
     {},
     0,
     false},
    {"StringContinuous",
     [] { return FeaValue(std::string("3.25"), 1); },
     1,
     {},
     {},
     3.25f,
     false},
    {"StringContinuousPrefix",
     [] { return FeaValue(std::string("  2.5abc"), 1); },
     1,
     {},
     {},
     2.5f,
     false},
    {"StringContinuousTabExponent",
     [] { return FeaValue(std::string("\t-1e3"), 1); },
     1,
     {},
     {},
     -1000.0f,
     false},
    {"StringVectorCarriesNothing",
     [] { return FeaValue(std::string("1"), 2); },
     2,
     {},
     {},
     0,
     true},
    // Integer lists.
    {"IntListVector",
     [] {
       return FeaValue(std::vector<int32_t>{1, 2, 3}, 2);
     },
     2,
     {},
     {1.0f, 2.0f, 3.0f},
     0,
     false},
    {"IntListDiscrete",
     [] {
       // Order and repetition are kept: the two equal texts stay separate elements and give two
       // equal hashes.
       return FeaValue(std::vector<int32_t>{1, -2, 1}, 0);
     },
     0,
     {"1", "-2", "1"},
     {},
     0,
     false},
    {"IntListPointerVector",
     [] {
       // The vector is local to the lambda and gone before the test reads the value, so this case
       // holds only if the pointer constructor copies the elements.
       const std::vector<int32_t> v{16777217, -1};
       return FeaValue(&v, 2);
     },
     2,
     {},
     {16777216.0f, -1.0f},
     0,
     false},
    {"EmptyIntListDiscrete",
     [] { return FeaValue(std::vector<int32_t>{}, 0); },
     0,
     {},
     {},
     0,
     false},
    {"IntListOtherCode",
     [] {
       // Unlike a scalar, a list with an unhandled code logs nothing. The code is kept and the
       // contents stay empty.
       return FeaValue(std::vector<int32_t>{1, 2}, 3);
     },
     3,
     {},
     {},
     0,
     false},
    // String lists.
    {"StringListDiscreteKeepsDuplicates",
     [] {
       return FeaValue(std::vector<std::string>{"a", "a"}, 0);
     },
     0,
     {"a", "a"},
     {},
     0,
     false},
    {"StringListVectorParses",
     [] {
       // Leading blanks are skipped and text after the number is ignored, so " 2x" gives 2. The
       // sign of "-0" is not pinned, since -0.0f compares equal to 0.0f.
       return FeaValue(std::vector<std::string>{"1.5", " 2x", "-0"}, 2);
     },
     2,
     {},
     {1.5f, 2.0f, -0.0f},
     0,
     false},
    {"StringListPointerDiscrete",
     [] {
       // The empty string counts as an element and gets a hash of its own; dropping it would shift
       // the texts after it.
       const std::vector<std::string> v{"b", "", "c"};
       return FeaValue(&v, 0);
     },
     0,
     {"b", "", "c"},
     {},
     0,
     false},
    {"StringListOtherCode",
     [] { return FeaValue(std::vector<std::string>{"abc"}, -1); },
     -1,
     {},
     {},
     0,
     false},
    // Float lists: default stream formatting for discrete texts.
    {"FloatListDiscrete",
     [] {
       // List elements lose trailing zeros, so 2.0f becomes "2", where the scalar constructor
       // would give "2.000000".
       return FeaValue(std::vector<float>{1.5f, 2.0f}, 0);
     },
     0,
     {"1.5", "2"},
     {},
     0,
     false},
    {"FloatListVector",
     [] {
       return FeaValue(std::vector<float>{0.5f, 0.0f, 7.0f}, 2);
     },
     2,
     {},
     {0.5f, 0.0f, 7.0f},
     0,
     false},
    {"FloatListPointerDiscrete",
     [] {
       // Six significant digits are kept: 1234567 rounds to 1.23457e+06, so large numbers that
       // differ only in later digits share a text and a hash.
       const std::vector<float> v{1234567.0f};
       return FeaValue(&v, 0);
     },
     0,
     {"1.23457e+06"},
     {},
     0,
     false},
    {"EmptyFloatListVector",
     [] { return FeaValue(std::vector<float>{}, 2); },
     2,
     {},
     {},
     0,
     false},
    {"FloatListOtherCode",
     [] { return FeaValue(std::vector<float>{1.0f}, 4); },
     4,
     {},
     {},
     0,
     false},
    // Double lists.
    {"DoubleListDiscrete",
     [] {
       // An exponent below -4 switches to scientific notation, hence "1e-05" and not "0.00001".
       return FeaValue(std::vector<double>{2.0, 0.00001}, 0);
     },
     0,
     {"2", "1e-05"},
     {},
     0,
     false},
    {"DoubleListVectorNearestFloat",
     [] {
       return FeaValue(std::vector<double>{16777217.0, 0.5}, 2);
     },
     2,
     {},
     {16777216.0f, 0.5f},
     0,
     false},
    {"DoubleListPointerDiscrete",
     [] {
       const std::vector<double> v{16777217.0};
       return FeaValue(&v, 0);
     },
     0,
     {"1.67772e+07"},
     {},
     0,
     false},
    {"DoubleListOtherCode",
     [] { return FeaValue(std::vector<double>{1.0}, 3); },
     3,
     {},
     {},
     0,
     false},
};

// Adds no state; it exists so that the table below can be bound to the test.
class FeaValueConstruction : public testing::TestWithParam<ValueCase> {};

TEST_P(FeaValueConstruction, HoldsContentsAndHashes) {
  const ValueCase& c = GetParam();
  // Must be alive before make() runs, or the constructor's error line would be missed.
  LogCapture logs;
  const FeaValue value = c.make();
  EXPECT_EQ(value.GetType(), c.type);
  EXPECT_EQ(*value.GetDiscreteValue(), c.discrete);
  EXPECT_EQ(*value.GetVecValue(), c.vec);
  // Exact comparison is intended: the expected numbers are themselves the nearest floats, so no
  // tolerance is needed.
  EXPECT_EQ(value.GetContinuous(), c.continuous);
  EXPECT_EQ(value.GetHash(), ExpectedHashes(c));
  if (c.logs_scalar_error) {
    // Comparing the whole list also proves that the error is logged once and that nothing else is.
    EXPECT_EQ(logs.Lines(), (std::vector<std::string>{kScalarTypeError}));
  } else {
    EXPECT_TRUE((logs.Lines()).empty());
  }
}

// The ids become part of the test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Table, FeaValueConstruction,
                         testing::ValuesIn(kValueCases),
                         [](const testing::TestParamInfo<ValueCase>& info) {
                           return std::string(info.param.id);
                         });

// The number does not enter the hash, so every continuous value of a feature shares one hash, even
// zero, negative numbers and infinity.
TEST(FeaValueHash, ContinuousIsAlwaysOne) {
  for (float number : {0.0f, -1.0f, 3.5f, 1e30f, kInf}) {
    EXPECT_EQ(FeaValue(number, 1).GetHash(), (std::vector<int64_t>{1}));
  }
  EXPECT_EQ(FeaValue(std::string("-7.25"), 1).GetHash(),
            (std::vector<int64_t>{1}));
}

TEST(FeaValueHash, VectorGivesLengthBasedPositions) {
  // Equal elements still get distinct hashes: with length 5 and offsets 0 to 4 the result is 5 to
  // 9, whatever the elements hold.
  const FeaValue value(std::vector<float>{9.0f, 9.0f, 9.0f, 9.0f, 9.0f}, 2);
  EXPECT_EQ(value.GetHash(), (std::vector<int64_t>{5, 6, 7, 8, 9}));
}

// ---- Failures --------------------------------------------------------------

template <typename E>
void ExpectStdException(const std::function<void()>& body,
                        const std::string& what) {
  // Only E and types derived from it are caught. Any other exception leaves the helper and is
  // reported by the test framework as a failure.
  try {
    body();
    ADD_FAILURE() << "nothing thrown, expected " << what;
  } catch (const E& e) {
    EXPECT_EQ(std::string(e.what()), what);
  }
}

TEST(FeaValueFailures, StringToFloatConversions) {
  // Text without a leading number gives invalid_argument, while 1e99 is a number too large for a
  // float and gives out_of_range. The expected what() is just the name of the standard function.
  // In the list {"1", "abc"} one bad element after a good one is enough to make construction fail.
  ExpectStdException<std::invalid_argument>(
      [] { FeaValue(std::string("abc"), 1); }, "stof");
  ExpectStdException<std::invalid_argument>(
      [] { FeaValue(std::string(""), 1); }, "stof");
  ExpectStdException<std::out_of_range>(
      [] { FeaValue(std::string("1e99"), 1); }, "stof");
  ExpectStdException<std::invalid_argument>(
      [] {
        FeaValue(std::vector<std::string>{"1", "abc"}, 2);
      },
      "stof");
  ExpectStdException<std::out_of_range>(
      [] { FeaValue(std::vector<std::string>{"1e99"}, 2); }, "stof");
  // A discrete value takes any text.
  EXPECT_EQ(*FeaValue(std::string("abc"), 0).GetDiscreteValue(),
            (std::vector<std::string>{"abc"}));
}

// The built value is dropped at once, since these constructions are expected to end in an
// exception.
struct ListCtor {
  const char* id;
  std::function<void()> build;
};

const ListCtor kContinuousLists[] = {
    {"IntRef", [] { FeaValue(std::vector<int32_t>{1}, 1); }},
    {"StringRef", [] { FeaValue(std::vector<std::string>{"1"}, 1); }},
    {"FloatRef", [] { FeaValue(std::vector<float>{1.0f}, 1); }},
    {"DoubleRef", [] { FeaValue(std::vector<double>{1.0}, 1); }},
    {"IntPointer",
     [] {
       // An empty list is refused too, so the check depends on the type code and not on the
       // elements.
       const std::vector<int32_t> v;
       FeaValue(&v, 1);
     }},
    {"StringPointer",
     [] {
       // The text "x" is not a number, yet the type error is expected and not "stof": the type is
       // checked before an element is parsed.
       const std::vector<std::string> v{"x"};
       FeaValue(&v, 1);
     }},
    {"FloatPointer",
     [] {
       const std::vector<float> v{2.0f};
       FeaValue(&v, 1);
     }},
    {"DoublePointer",
     [] {
       const std::vector<double> v{2.0};
       FeaValue(&v, 1);
     }},
};

TEST(FeaValueFailures, AnyListForContinuousLogsThenThrowsTypeError) {
  for (const ListCtor& ctor : kContinuousLists) {
    SCOPED_TRACE(ctor.id);
    // A fresh capture for each constructor, so the comparison below sees exactly one line and not
    // those of earlier rounds.
    LogCapture logs;
    try {
      ctor.build();
      ADD_FAILURE() << "nothing thrown";
    } catch (const char* message) {
      EXPECT_STREQ(message, "`type` parameter error");
    }
    // Read after the handler, which shows that the line was logged before the exception left the
    // constructor.
    EXPECT_EQ(logs.Lines(), (std::vector<std::string>{kListTypeError}));
  }
}

// ---- The two float formattings ----------------------------------------------

const double kFormatValues[] = {1.5,
                                2.0,
                                1234567.0,
                                0.00001,
                                -1.5,
                                -0.0,
                                0.0,
                                0.1,
                                100000.0,
                                1000000.0,
                                123456789.0,
                                -98765.4321,
                                3.14159265358979,
                                1e-5,
                                1e-4,
                                1e-38,
                                1e38,
                                -3e30,
                                16777217.0,
                                std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity()};

// A new stream has default flags and a precision of six significant digits, which is the format
// expected of list elements.
std::string StreamText(double number) {
  std::ostringstream out;
  out << number;
  return out.str();
}

// The callers pass numbers already narrowed to float, whose longest text is about 47 characters: a
// sign, 39 digits, the point and six decimals. A full-range double could need more than 300 and
// would be cut off at the buffer size.
std::string FixedText(double number) {
  char buffer[128];
  std::snprintf(buffer, sizeof buffer, "%f", number);
  return buffer;
}

TEST(FeaValueFormatting, ListElementsAreDefaultStreamText) {
  std::vector<float> floats;
  std::vector<double> doubles;
  for (double number : kFormatValues) {
    // Narrowing first gives the float list its own expectations; 1e-38, for example, becomes a
    // subnormal float.
    floats.push_back(static_cast<float>(number));
    doubles.push_back(number);
  }
  // One list holding every value: each element is formatted on its own.
  const FeaValue float_value(floats, 0);
  const FeaValue double_value(doubles, 0);
  // These references point into the two named values above, which must therefore outlive the loop.
  const std::vector<std::string>& float_texts = *float_value.GetDiscreteValue();
  const std::vector<std::string>& double_texts =
      *double_value.GetDiscreteValue();
  // A fatal check, because the loop indexes both text lists by the size of the inputs.
  ASSERT_EQ(float_texts.size(), floats.size());
  ASSERT_EQ(double_texts.size(), doubles.size());
  for (size_t i = 0; i < floats.size(); ++i) {
    EXPECT_EQ(float_texts[i], StreamText(static_cast<double>(floats[i])))
        << "float element " << i;
    EXPECT_EQ(double_texts[i], StreamText(doubles[i]))
        << "double element " << i;
  }
  EXPECT_EQ(*FeaValue(std::vector<float>{1.5f, 2.0f, 1234567.0f, 0.00001f}, 0)
                 .GetDiscreteValue(),
            (std::vector<std::string>{"1.5", "2", "1.23457e+06", "1e-05"}));
}

TEST(FeaValueFormatting, ScalarIsPrintfFixed) {
  for (double number : kFormatValues) {
    // Both scalar constructors are compared with the text of the narrowed number. For 123456789.0
    // that is "123456792.000000", as floats of that size lie 8 apart.
    const float narrowed = static_cast<float>(number);
    EXPECT_EQ(*FeaValue(narrowed, 0).GetDiscreteValue(),
              (std::vector<std::string>{FixedText(narrowed)}))
        << number;
    EXPECT_EQ(*FeaValue(number, 0).GetDiscreteValue(),
              (std::vector<std::string>{FixedText(narrowed)}))
        << number;
  }
}

// The same number hashes differently as a scalar and as a one-element list, so a feature must be
// given in the same form in every record to keep its hash.
TEST(FeaValueFormatting, ScalarAndListTextsHashDifferently) {
  const FeaValue scalar(1.5f, 0);
  const FeaValue list(std::vector<float>{1.5f}, 0);
  EXPECT_EQ(scalar.GetHash(), (std::vector<int64_t>{StdHash("1.500000")}));
  EXPECT_EQ(list.GetHash(), (std::vector<int64_t>{StdHash("1.5")}));
  EXPECT_NE(scalar.GetHash(), list.GetHash());
}

// Serves as the reference for list elements: %g also keeps six significant digits, drops trailing
// zeros and picks the shorter notation.
std::string PrintfGeneral(double number) {
  char buffer[128];
  std::snprintf(buffer, sizeof buffer, "%g", number);
  return buffer;
}

// Returns a copy, as the temporary value and its texts end with this statement.
std::string ListElementText(double number) {
  return FeaValue(std::vector<double>{number}, 0).GetDiscreteValue()->at(0);
}

// Goes through the float list constructor, which the double version above does not exercise.
std::string FloatListElementText(float number) {
  return FeaValue(std::vector<float>{number}, 0).GetDiscreteValue()->at(0);
}

// Every 4099th float bit pattern (all exponents, both signs, subnormals,
// infinities and NaNs) as a list element, against printf's "%g" of the float
// widened to double.
TEST(FeaValueFormatting, ListElementsMatchPrintfGeneralAcrossAllFloats) {
  int mismatches = 0;
  tamsel_test::ForSampledFloats([&](uint32_t pattern, float value) {
    const std::string expected = PrintfGeneral(static_cast<double>(value));
    // The counter moves only on a mismatch, and only the first five are reported in full; the
    // check after the loop still fails for any number of them.
    if (FloatListElementText(value) != expected && ++mismatches <= 5) {
      ADD_FAILURE() << "bits " << pattern << ": " << FloatListElementText(value)
                    << " != " << expected;
    }
  });
  EXPECT_EQ(mismatches, 0);
}

// Exact ties at the sixth significant digit round to even, as printf does;
// also the edges where the notation switches and extreme doubles.
TEST(FeaValueFormatting, ListElementsRoundTiesAndSwitchNotationAsPrintf) {
  // Worked ties: 100000.5 gives 100000 and 100001.5 gives 100002, each time the even neighbour,
  // while 999999.5 rounds up to 1e+06 and changes notation. Comparing texts and not numbers lets
  // the NaN entries take part, since NaN never equals itself.
  const double values[] = {
      100000.5,
      100001.5,
      999999.5,
      999998.5,
      1234565.0,
      1234575.0,
      12345650.0,
      0.0009765625,
      0.001953125,
      0.0001,
      0.000099999,
      999999.0,
      1e6,
      1e-5,
      0.00001234565,
      4.9e-324,
      2.2250738585072014e-308,
      1.7976931348623157e308,
      -0.0,
      std::nan(""),
      -std::nan(""),
  };
  for (const double value : values) {
    EXPECT_EQ(ListElementText(value), PrintfGeneral(value)) << value;
    const float narrowed = static_cast<float>(value);
    EXPECT_EQ(FloatListElementText(narrowed),
              PrintfGeneral(static_cast<double>(narrowed)))
        << narrowed;
  }
  // Doubles with ties at every exponent a float reaches: k * 2^e with an odd
  // five at the seventh digit shows up among these.
  for (int exponent = -60; exponent <= 60; exponent += 3) {
    for (int k = 1; k < 3000; k += 7) {
      const double value = std::ldexp(static_cast<double>(k), exponent);
      // Stops at the first mismatch, so one wrong rounding rule does not produce thousands of
      // failures.
      ASSERT_EQ(ListElementText(value), PrintfGeneral(value)) << value;
    }
  }
}

// A host program may set a locale with a decimal comma: the texts that are
// hashed and the numbers parsed from strings must not change.
TEST(FeaValueFormatting, NumberTextsIgnoreTheLocale) {
  // Copied into a string at once, because a later setlocale call may overwrite the text behind the
  // returned pointer.
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  // A failed call leaves the locale as it was, so skipping here needs no restore.
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) {
    GTEST_SKIP() << "locale de_DE.UTF-8 is not generated";
  }
  // All results are collected under the comma locale and checked only after it is restored.
  const std::string general = ListElementText(1.5);
  const std::string exponent = FloatListElementText(1234567.0f);
  const std::string fixed = FeaValue(2.5f, 0).GetDiscreteValue()->at(0);
  const float parsed = FeaValue(std::string(" 3.25x"), 1).GetContinuous();
  // The element "7,5" tells the two behaviours apart: parsing stops at the comma and gives 7,
  // where a decimal-comma locale would give 7.5.
  const std::vector<float> elements =
      *FeaValue(std::vector<std::string>{"0.5", "7,5"}, 2).GetVecValue();
  std::setlocale(LC_ALL, saved.c_str());
  EXPECT_EQ(general, "1.5");
  EXPECT_EQ(exponent, "1.23457e+06");
  EXPECT_EQ(fixed, "2.500000");
  EXPECT_EQ(parsed, 3.25f);
  EXPECT_EQ(elements, (std::vector<float>{0.5f, 7.0f}));
}

}  // namespace
