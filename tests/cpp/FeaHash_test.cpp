/*
 * Tests feature hashing from end to end: loading a schema, keeping the slot registry, turning
 * values into 64-bit hashes, numbering those hashes densely and finding a feature's name from a
 * hash. A hash is the slot id's text followed by a zero-padded bucket code, and the code's width
 * follows the longest bucket-size text registered so far: slot 101, bucket 4 at width 2 gives
 * 10104. Tables drive the schema tests and the comparison of the dense index with a per-bucket
 * model. The log capture is set up before the object under test, so lines logged during
 * construction are recorded too.
 */
#include "tamsel/FeaHash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "per_bucket_index.h"
#include "tamsel/utils.h"
#include "test_support.h"

namespace {

using tamsel::FeaHash;
using tamsel::FeaSlot;
using tamsel::FeaValue;
using tamsel_test::BucketOf;
using tamsel_test::LogCapture;
using tamsel_test::PerBucketIndex;
using tamsel_test::TempFile;

// Compared as a whole line, so the run of spaces inside the text is part of the expectation and
// must stay as it is.
const char kSlotIdErrorLine[] =
    "error Slot ID illegal, each slot-id should has same digits,         or "
    "its hight digit could not be zero.";
const char kContinuousCheck[] =
    "error The bucket-size of type 1 slot (continuous feature slot) must be 1.";

// Replaces every occurrence of `from`. `from` must not be empty: an empty text is found at each
// position, so the loop would never end.
std::string Replace(std::string text, const std::string& from,
                    const std::string& to) {
  // The search resumes behind the inserted text, so a `to` that itself contains `from` is not
  // replaced again.
  for (size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

using tamsel_test::Thrown;

// A plain copy of what a slot reports, so that a whole registry can be compared with a braced list
// in one EXPECT_EQ.
struct SlotSpec {
  std::string name;
  int32_t id;
  int32_t bucket_size;
  // Eight bits wide and signed, so a schema type of 255 is expected as -1.
  int8_t type;
  bool operator==(const SlotSpec& other) const {
    return name == other.name && id == other.id &&
           bucket_size == other.bucket_size && type == other.type;
  }
};

// GoogleTest finds this overload through the argument's namespace, so it has to stay in the same
// namespace as SlotSpec. The cast is needed because streaming an int8_t would print a character
// instead of a number.
void PrintTo(const SlotSpec& s, std::ostream* out) {
  *out << "{" << s.name << ", " << s.id << ", " << s.bucket_size << ", "
       << static_cast<int>(s.type) << "}";
}

// Copies the registry in its iteration order, which makes comparisons of the result
// order-sensitive. On the way it checks that looking up each name leads to the very slot object
// that the iteration yields.
std::vector<SlotSpec> SlotsOf(const FeaHash& hash) {
  std::vector<SlotSpec> slots;
  for (const FeaSlot* slot : *hash.GetSlots()) {
    slots.push_back({slot->GetName(), slot->GetSlotID(), slot->GetBucketSize(),
                     slot->GetType()});
    EXPECT_EQ(hash.GetSlot(slot->GetName()), slot);
  }
  EXPECT_EQ(hash.GetSlots()->size(), slots.size());
  return slots;
}

// ---- Loading schema files
// ----------------------------------------------------

struct SchemaCase {
  // Becomes the last part of the test's name, so it must be unique within the table and hold only
  // letters, digits and underscores.
  const char* id;
  std::string contents;
  // Loaded schema (when `error` is empty).
  std::vector<SlotSpec> slots;
  // The length of the first accepted slot id once converted to a number: "0123" becomes 123 and
  // gives 3, "+12" gives 2. It is -1 when no line was accepted, and is compared only for schemas
  // that load.
  int32_t slot_digits;
  // The length of the longest bucket-size text, sign included: 10 gives 2, -100 gives 4. A
  // repeated name still counts, although its second slot is dropped.
  int32_t width;
  // Otherwise the failure as Thrown() describes it; "{path}" stands for the
  // file's path. With `exact` false these are substrings of the description.
  std::vector<std::string> error;
  // When true, only the first entry of `error` is compared, and it must equal the whole
  // description.
  bool exact;
};

// Shown in test names and failure messages.
void PrintTo(const SchemaCase& c, std::ostream* out) { *out << c.id; }

// Later slot ids are held to the first one's length both as written and as converted. After 101,
// "0123" and "101x" convert to three-digit numbers but are four characters long; "+12" and "12x"
// are three characters long but convert to 12; "-12" meets both and loads. Overflow is judged at
// the final width: slot 2000000000 with bucket size 9 would fit at width 1, but the next line
// widens the code to ten characters, and the resulting twenty-digit hash does not fit in 64 bits.
const SchemaCase kSchemaCases[] = {
    {"EmptyFile", "", {}, -1, -1, {}, false},
    {"LastLineWithoutNewline",
     "a 101 10 0\nb 102 1 1",
     {{"a", 101, 10, 0}, {"b", 102, 1, 1}},
     3,
     2,
     {},
     false},
    {"CarriageReturns",
     "a 101 10 0\r\nb 102 1 1\r\n",
     {{"a", 101, 10, 0}, {"b", 102, 1, 1}},
     3,
     2,
     {},
     false},
    {"FieldsAfterTheFourthIgnored",
     "a 101 10 0 extra words\nb 102 5 2 \n",
     {{"a", 101, 10, 0}, {"b", 102, 5, 2}},
     3,
     2,
     {},
     false},
    {"EmptyFeatureName", " 101 10 0\n", {{"", 101, 10, 0}}, 3, 2, {}, false},
    {"TabBeforeNumber",
     "a 101 \t10 \t2\n",
     {{"a", 101, 10, 2}},
     3,
     2,
     {},
     false},
    {"LeadingZeroOnFirstLine",
     "a 0123 10 0\n",
     {{"a", 123, 10, 0}},
     3,
     2,
     {},
     false},
    {"PlusSignOnFirstLine",
     "a +12 10 0\nb 34 10 0\n",
     {{"a", 12, 10, 0}, {"b", 34, 10, 0}},
     2,
     2,
     {},
     false},
    {"NegativeIdOfSameLength",
     "a 101 10 0\nb -12 10 0\n",
     {{"a", 101, 10, 0}, {"b", -12, 10, 0}},
     3,
     2,
     {},
     false},
    {"TypeKeptInEightBits",
     "a 101 10 256\nb 102 1 257\nc 103 10 255\nd 104 10 -1\n",
     {{"a", 101, 10, 0},
      {"b", 102, 1, 1},
      {"c", 103, 10, -1},
      {"d", 104, 10, -1}},
     3,
     2,
     {},
     false},
    {"WidthOfWidestBucketSize",
     "a 101 9 0\nb 102 10 0\nc 103 100 0\n",
     {{"a", 101, 9, 0}, {"b", 102, 10, 0}, {"c", 103, 100, 0}},
     3,
     3,
     {},
     false},
    {"NegativeBucketSizeCountsItsSign",
     "a 101 -100 0\n",
     {{"a", 101, -100, 0}},
     3,
     4,
     {},
     false},
    {"RepeatedNameFirstWins",
     "a 101 10 0\na 202 1000 0\n",
     {{"a", 101, 10, 0}},
     3,
     4,
     {},
     false},
    {"EmptyLinesSkipped",
     "\na 101 10 0\n\r\n\nb 102 1 0\n",
     {{"a", 101, 10, 0}, {"b", 102, 1, 0}},
     3,
     2,
     {},
     false},
    // Slot-id rule, from the second accepted line on.
    {"LeadingZeroOnLaterLine",
     "a 101 10 0\nb 0123 10 0\n",
     {},
     0,
     0,
     {"const char*: Slot ID illegal."},
     true},
    {"PlusSignOnLaterLine",
     "a 101 10 0\nb +12 10 0\n",
     {},
     0,
     0,
     {"const char*: Slot ID illegal."},
     true},
    {"ShortIdWithLetters",
     "a 101 10 0\nb 12x 10 0\n",
     {},
     0,
     0,
     {"const char*: Slot ID illegal."},
     true},
    {"TrailingLetters",
     "a 101 10 0\nb 101x 10 0\n",
     {},
     0,
     0,
     {"const char*: Slot ID illegal."},
     true},
    {"LongerId",
     "a 101 10 0\nb 1234 10 0\n",
     {},
     0,
     0,
     {"const char*: Slot ID illegal."},
     true},
    {"ShorterId",
     "a 101 10 0\nb 99 10 0\n",
     {},
     0,
     0,
     {"const char*: Slot ID illegal."},
     true},
    // Number conversions, slot id first.
    {"TwoSpacesGiveEmptySlotField",
     "a  101 10 0\n",
     {},
     0,
     0,
     {"invalid_argument: stol"},
     true},
    {"ConversionOrder",
     "a x y z\n",
     {},
     0,
     0,
     {"invalid_argument: stol"},
     true},
    {"BadBucketSize",
     "a 101 x 0\n",
     {},
     0,
     0,
     {"invalid_argument: stoi"},
     true},
    {"ConversionsBeforeSlotIdRule",
     "a 101 10 0\nb 0123 x 0\n",
     {},
     0,
     0,
     {"invalid_argument: stoi"},
     true},
    {"BadType", "a 101 10 t\n", {}, 0, 0, {"invalid_argument: stoi"}, true},
    {"EmptyTypeField",
     "a 101 10 \n",
     {},
     0,
     0,
     {"invalid_argument: stoi"},
     true},
    {"BucketSizeBeyond32Bits",
     "a 101 99999999999 0\n",
     {},
     0,
     0,
     {"out_of_range: stoi"},
     true},
    {"SlotIdBeyond64Bits",
     "a 99999999999999999999 10 0\n",
     {},
     0,
     0,
     {"out_of_range: stol"},
     true},
    // Lines that are not schema lines.
    {"TooFewFields",
     "a 101 10 0\nb 102 10\n",
     {},
     0,
     0,
     {"invalid_argument: {path}:2:", "4 fields", "'b 102 10'"},
     false},
    {"NonUtf8LineQuotedEscaped",
     "caf\xe9 101 10\n",
     {},
     0,
     0,
     {"invalid_argument: {path}:1:", "'caf\\xe9 101 10'"},
     false},
    {"NonUtf8SlotIdBeyond32Bits",
     "caf\xe9 3000000000 1 1\n",
     {},
     0,
     0,
     {"out_of_range: {path}:1:", "'caf\\xe9 3000000000 1 1'"},
     false},
    {"NonUtf8HashBeyond64Bits",
     "caf\xe9 1000000000 2147483647 0\n",
     {},
     0,
     0,
     {"overflow_error: ", "'caf\\xe9'"},
     false},
    {"OnlyASpace",
     " \n",
     {},
     0,
     0,
     {"invalid_argument: {path}:1:", "4 fields"},
     false},
    {"SlotIdBeyond32Bits",
     "a 3000000000 10 0\n",
     {},
     0,
     0,
     {"out_of_range: {path}:1:", "'a 3000000000 10 0'"},
     false},
    {"NegativeSlotIdBeyond32Bits",
     "a -3000000000 10 0\n",
     {},
     0,
     0,
     {"out_of_range: {path}:1:", "'a -3000000000 10 0'"},
     false},
    {"SlotIdBeyond32BitsOnLaterLine",
     "a 1000000000 10 0\nb 9999999999 10 0\n",
     {},
     0,
     0,
     {"out_of_range: {path}:2:", "'b 9999999999 10 0'"},
     false},
    // Feature hashes beyond signed 64 bits.
    {"HashBeyond64Bits",
     "a 922337204 1000000000 0\n",
     {},
     0,
     0,
     {"overflow_error: ", "'a'", "922337204", "1000000000"},
     false},
    {"NegativeHashBeyond64Bits",
     "n -922337204 1000000000 0\n",
     {},
     0,
     0,
     {"overflow_error: ", "'n'", "-922337204", "1000000000"},
     false},
    {"FinalWidthDecidesOverflow",
     "a 2000000000 9 0\nb 2000000001 1000000000 0\n",
     {},
     0,
     0,
     {"overflow_error: ", "'a'", "2000000000", "9"},
     false},
};

class SchemaFile : public testing::TestWithParam<SchemaCase> {};

// An empty `error` marks a row that must load; the others must throw from the constructor.
TEST_P(SchemaFile, Loads) {
  const SchemaCase& c = GetParam();
  const TempFile file(c.contents);
  LogCapture logs;
  if (c.error.empty()) {
    const FeaHash hash(file.path());
    EXPECT_EQ(SlotsOf(hash), c.slots);
    EXPECT_EQ(hash.GetSlotDigits(), c.slot_digits);
    EXPECT_EQ(hash.GetFeaBucketCodeLength(), c.width);
    return;
  }
  // Thrown() puts the exception's type before its text, so the rows tell a thrown const char* from
  // a std::string or a standard exception with the same wording.
  const std::string thrown = Thrown([&] { const FeaHash hash(file.path()); });
  if (c.exact) {
    EXPECT_EQ(thrown, c.error.front());
  } else {
    // The path is known only once the temporary file exists, so "{path}" is filled in here and not
    // in the table.
    for (const std::string& part : c.error) {
      EXPECT_TRUE(
          tamsel_test::HasSubstr(thrown, Replace(part, "{path}", file.path())));
    }
  }
  // The exception carries only a short text; the full explanation goes to the log, and it must be
  // the last line written before the throw.
  if (thrown == "const char*: Slot ID illegal.") {
    EXPECT_EQ(logs.Lines().back(), kSlotIdErrorLine);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, SchemaFile, testing::ValuesIn(kSchemaCases),
                         [](const testing::TestParamInfo<SchemaCase>& info) {
                           return std::string(info.param.id);
                         });

TEST(SchemaLoading, LogLines) {
  const TempFile file("a 101 10 0\n\nb 102 4 1\r\n\r\n");
  LogCapture logs;
  const FeaHash hash(file.path());
  const std::string& path = file.path();
  EXPECT_EQ(logs.Lines(),
            (std::vector<std::string>{
                "info Initializing `FeaHash` with config '" + path + "'...",
                "info Registered type 0 feature 'a' to slot 101 with 10 as "
                "bucket-size.",
                "warning Skipping empty line 2 of schema '" + path + "'.",
                // Built, then copied into the registry: the check runs twice.
                kContinuousCheck, kContinuousCheck,
                "info Registered type 1 feature 'b' to slot 102 with 4 as "
                "bucket-size.",
                "warning Skipping empty line 4 of schema '" + path + "'."}));
}

// The second line for "a" is dropped from the slots, but it still leaves two traces: 1000 widens
// the code to four characters, and slot id 202 gets its own row in the name table. So 1010000
// (101, 0000) and 2020999 (202, 0999) both lead back to "a".
TEST(SchemaLoading, RepeatedNameKeepsFirstSlotAndBothRows) {
  const TempFile file("a 101 10 0\na 202 1000 0\n");
  LogCapture logs;
  const FeaHash hash(file.path());
  const FeaSlot* slot = hash.GetSlot("a");
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->GetSlotID(), 101);
  EXPECT_EQ(slot->GetBucketSize(), 10);
  EXPECT_EQ(hash.GetFeaBucketCodeLength(), 4);
  EXPECT_EQ(hash.FeaHash2FeaName(1010000), "a");
  EXPECT_EQ(hash.FeaHash2FeaName(2020999), "a");
  EXPECT_EQ(
      logs.Lines(),
      (std::vector<std::string>{
          "info Initializing `FeaHash` with config '" + file.path() + "'...",
          "info Registered type 0 feature 'a' to slot 101 with 10 as "
          "bucket-size.",
          "info Registered type 0 feature 'a' to slot 202 with 1000 as "
          "bucket-size."}));
}

// A file that cannot be opened neither throws nor logs an error. The result looks like that of an
// empty file, with -1 for the slot digits and the width.
TEST(SchemaLoading, UnopenablePathIsAnEmptySchema) {
  const std::string path = testing::TempDir() + "tamsel_no_such_dir/schema";
  LogCapture logs;
  const FeaHash hash(path);
  EXPECT_TRUE(hash.GetSlots()->empty());
  EXPECT_EQ(hash.GetSlotDigits(), -1);
  EXPECT_EQ(hash.GetFeaBucketCodeLength(), -1);
  EXPECT_EQ(logs.Lines(),
            (std::vector<std::string>{"info Initializing `FeaHash` with "
                                      "config '" +
                                      path + "'..."}));
}

TEST(SchemaLoading, LargestHashesStillInRangeLoad) {
  // 922337203 followed by a ten-character code stays below 2^63.
  const TempFile file("a 922337203 1000000000 0\n");
  LogCapture logs;
  FeaHash hash(file.path(), /*reversible=*/false);
  EXPECT_EQ(hash.GetFeaBucketCodeLength(), 10);
  EXPECT_EQ(hash.FeaRegister("a", std::string("x")),
            (std::vector<int64_t>{9223372030000000000LL +
                                  BucketOf("x", 1000000000)}));
  // The nine-digit bucket is padded to ten characters, so the text is 922337203 followed by
  // 0999999999. That is below the limit of 9223372036854775807, whereas slot 922337204 would pass
  // it even with bucket 0.
  EXPECT_EQ(hash.ComposeFeaHash(922337203, 999999999), 9223372030999999999LL);
  // The sign belongs to the slot id's text and so covers the whole number: in a negative slot,
  // higher buckets give lower hashes.
  EXPECT_EQ(hash.ComposeFeaHash(-922337203, 999999999), -9223372030999999999LL);
}

// ---- The registry -----------------------------------------------------------

TEST(SlotRegistry, EmptySchema) {
  LogCapture logs;
  const FeaHash hash;
  EXPECT_EQ(logs.Lines(),
            (std::vector<std::string>{"info Initializing `FeaHash`..."}));
  EXPECT_EQ(hash.GetSlotDigits(), -1);
  EXPECT_EQ(hash.GetFeaBucketCodeLength(), -1);
  EXPECT_EQ(hash.GetSlot("x"), nullptr);
  EXPECT_TRUE(hash.GetSlots()->empty());
}

// Registering directly skips two things that schema loading does: it adds no row for finding names
// from hashes, and it does not compare the lengths of slot ids. The slot digits therefore stay at
// -1 while the width is updated.
TEST(SlotRegistry, SlotRegisterAddsNoNameRowAndNoSlotIdRule) {
  LogCapture logs;
  FeaHash hash;
  EXPECT_EQ(hash.SlotRegister("a", 5, 10, 0), 0);
  EXPECT_EQ(hash.GetFeaBucketCodeLength(), 2);
  EXPECT_EQ(hash.GetSlotDigits(), -1);
  EXPECT_EQ(hash.SlotRegister("b", 12345, 3, 0), 0);  // any slot id length
  EXPECT_EQ(SlotsOf(hash),
            (std::vector<SlotSpec>{{"a", 5, 10, 0}, {"b", 12345, 3, 0}}));
  // It hashes, but its name cannot be found back.
  EXPECT_EQ(hash.FeaRegister("a", std::string("x")),
            (std::vector<int64_t>{501}));
  logs.Clear();
  // At width 2 the hash 501 splits into slot 5 and code 01; the lookup then fails on key 5,
  // because no name row was added for that slot.
  EXPECT_TRUE(tamsel_test::HasSubstr(Thrown([&] { hash.FeaHash2FeaName(501); }),
                                     "out_of_range: "));
  EXPECT_EQ(logs.Lines(),
            (std::vector<std::string>{
                "error In inner dict 'slot2fea_name', no key 5"}));
}

// A known name keeps its first slot, type and bucket size, and the call still returns 0. The new
// bucket size counts toward the width all the same: "-1000" has five characters.
TEST(SlotRegistry, SlotRegisterOfKnownNameOnlyWidensAndLogs) {
  LogCapture logs;
  FeaHash hash;
  hash.SlotRegister("a", 5, 10, 0);
  logs.Clear();
  EXPECT_EQ(hash.SlotRegister("a", 6, -1000, 2), 0);
  EXPECT_EQ(SlotsOf(hash), (std::vector<SlotSpec>{{"a", 5, 10, 0}}));
  EXPECT_EQ(hash.GetFeaBucketCodeLength(), 5);
  EXPECT_EQ(logs.Lines(),
            (std::vector<std::string>{
                "info Registered type 2 feature 'a' to slot 6 with "
                "-1000 as bucket-size."}));
  // Narrower sizes never shrink the width.
  hash.SlotRegister("b", 7, 1, 0);
  EXPECT_EQ(hash.GetFeaBucketCodeLength(), 5);
}

// The log shows the type as passed, while the slot keeps the low eight bits: 300 - 256 = 44.
TEST(SlotRegistry, SlotTypeLoggedAsPassedAndKeptInEightBits) {
  LogCapture logs;
  FeaHash hash;
  hash.SlotRegister("c", 1, 1, 300);
  EXPECT_EQ(hash.GetSlot("c")->GetType(), 44);
  EXPECT_EQ(logs.Lines(),
            (std::vector<std::string>{
                "info Initializing `FeaHash`...",
                "info Registered type 300 feature 'c' to slot 1 with 1 as "
                "bucket-size."}));
}

// Asking for an unknown name must not create an entry for it, as a map's operator[] would. Names
// are case-sensitive.
TEST(SlotRegistry, GetSlotOfUnknownNameAddsNothing) {
  LogCapture logs;
  FeaHash hash;
  hash.SlotRegister("a", 5, 10, 0);
  EXPECT_EQ(hash.GetSlot("b"), nullptr);
  EXPECT_EQ(hash.GetSlot("A"), nullptr);
  EXPECT_EQ(hash.GetSlots()->size(), 1u);
  EXPECT_EQ(hash.GetSlots()->count("b"), 0u);
}

// Checks that iteration follows registration order and not the names' order, and that names still
// lead to their slots after the container has grown and been moved twice.
TEST(SlotRegistry, OrderIsRegistrationOrderAndSurvivesGrowthAndMoves) {
  const TempFile file("z 101 1 0\na 102 1 0\nm 103 1 0\n");
  LogCapture logs;
  FeaHash loaded(file.path());
  std::vector<std::string> expected = {"z", "a", "m"};
  for (int i = 0; i < 500; ++i) {
    // The numbers run downwards, from n499 to n0, so that sorted names would not match the
    // registration order by chance.
    const std::string name = "n" + std::to_string(499 - i);
    loaded.SlotRegister(name, 200 + i, 2, 0);
    expected.push_back(name);
  }
  FeaHash moved(std::move(loaded));
  FeaHash assigned;
  assigned = std::move(moved);
  std::vector<std::string> names;
  for (const FeaSlot* slot : *assigned.GetSlots()) {
    names.push_back(slot->GetName());
    EXPECT_EQ(assigned.GetSlot(slot->GetName()), slot);
  }
  EXPECT_EQ(names, expected);
  // The index must move along with the slots. At width 1, slot 101 has the single hash 1010 with
  // index 1, so 1020, the only bucket of slot 102, has index 2.
  EXPECT_EQ(assigned.FeaHash2FeaIndex(1020), "2");
}

// ---- Hashing
// ------------------------------------------------------------------

class Hashing : public testing::Test {
 protected:
  // Declared before `hash_` so that it is constructed first and destroyed last, and captures the
  // constructor's log line too.
  LogCapture logs_;
  FeaHash hash_;
};

TEST_F(Hashing, DiscreteBucketCodes) {
  hash_.SlotRegister("f", 7, 10, 0);  // width 2
  // |hash("age")| mod 10 is 4 and |hash("x")| mod 10 is 1.
  EXPECT_EQ(hash_.FeaRegister("f", std::string("age")),
            (std::vector<int64_t>{704}));
  // Results follow the order of the input, and a repeated value gives a repeated hash; nothing is
  // sorted or merged.
  EXPECT_EQ(hash_.FeaRegister("f", std::vector<std::string>{"x", "age", "x"}),
            (std::vector<int64_t>{701, 704, 701}));
  EXPECT_TRUE((hash_.FeaRegister("f", std::vector<std::string>{})).empty());
  EXPECT_TRUE((hash_.FeaRegister("f", std::vector<int32_t>{})).empty());
  EXPECT_EQ(hash_.FeaValCheck("f"), 0);
}

// The bucket is computed from the value's text, and that text depends on how a float arrives. A
// single 3.0f is written as "3.000000", while the same number inside a vector is written as "3",
// so the two land in different buckets.
TEST_F(Hashing, DiscreteValueTextsOfEachKind) {
  hash_.SlotRegister("d", 5, 1000, 0);  // width 4
  const auto in_d = [](const std::string& text) {
    return 50000 + BucketOf(text, 1000);
  };
  EXPECT_EQ(hash_.FeaRegister("d", 3), (std::vector<int64_t>{in_d("3")}));
  // The same case with a fixed number: "3" falls into bucket 213 of 1000, so slot 5 gives 5
  // followed by 0213. This pins the result without relying on BucketOf.
  EXPECT_EQ(hash_.FeaRegister("d", 3), (std::vector<int64_t>{50213}));
  EXPECT_EQ(hash_.FeaRegister("d", 3.0f),
            (std::vector<int64_t>{in_d("3.000000")}));
  EXPECT_NE(in_d("3.000000"), in_d("3"));
  EXPECT_EQ(hash_.FeaRegister("d", 1.5f),
            (std::vector<int64_t>{in_d("1.500000")}));
  EXPECT_EQ(hash_.FeaRegister("d", std::vector<float>{1.5f, 3.0f}),
            (std::vector<int64_t>{in_d("1.5"), in_d("3")}));
  EXPECT_EQ(hash_.FeaRegister("d", std::vector<int32_t>{3, -3}),
            (std::vector<int64_t>{in_d("3"), in_d("-3")}));
}

// The value does not affect the hash of a continuous slot: it is always bucket 0, so 102 followed
// by 0000. A text must still convert to a float; leading blanks are accepted, letters are not.
TEST_F(Hashing, ContinuousGoesToBucketZero) {
  hash_.SlotRegister("price", 102, 1, 1);
  // Registered only to widen the shared code to four characters; on its own, "price" would have
  // width 1.
  hash_.SlotRegister("wide_code", 9, 1000, 0);  // width 4
  EXPECT_EQ(hash_.FeaRegister("price", 3.5f), (std::vector<int64_t>{1020000}));
  EXPECT_EQ(hash_.FeaRegister("price", -7), (std::vector<int64_t>{1020000}));
  EXPECT_EQ(hash_.FeaRegister("price", std::string(" 2.5")),
            (std::vector<int64_t>{1020000}));
  EXPECT_EQ(Thrown([&] { hash_.FeaRegister("price", std::string("abc")); }),
            "invalid_argument: stof");
  EXPECT_EQ(Thrown([&] { hash_.FeaRegister("price", std::vector<float>{1}); }),
            "const char*: `type` parameter error");
}

// The bucket numbers and codes behind the feature hashes, which FeaHash keeps
// for classes built on it.
class BucketsOf : public FeaHash {
 public:
  using FeaHash::FeaVal2FeaHashBucket;
  using FeaHash::FeaVal2FeaHashBucketCode;
};

// The three functions give the same result at successive stages: bucket 1, code "0001", hash
// 70001. Slot "f" alone would need width 2, but "wide" raises it to 4 for every slot.
TEST(Buckets, NumbersAndCodesFollowTheHashes) {
  LogCapture logs;
  BucketsOf hash;
  hash.SlotRegister("f", 7, 10, 0);
  hash.SlotRegister("wide", 8, 1000, 0);  // width 4
  const FeaSlot& slot = *hash.GetSlot("f");
  const FeaValue texts(std::vector<std::string>{"x", "age"}, 0);
  EXPECT_EQ(hash.FeaVal2FeaHashBucket(&texts, &slot),
            (std::vector<int32_t>{1, 4}));
  EXPECT_EQ(hash.FeaVal2FeaHashBucketCode(&texts, &slot),
            (std::vector<std::string>{"0001", "0004"}));
  EXPECT_EQ(hash.FeaVal2FeaHash(&texts, &slot),
            (std::vector<int64_t>{70001, 70004}));
  // The second argument is the value's type, and it decides which rule applies. Slot "f" has type
  // 0, yet a value of type 1 is checked against the one-bucket rule and fails on its ten buckets.
  const FeaValue number(2.5f, 1);
  EXPECT_EQ(Thrown([&] { hash.FeaVal2FeaHashBucket(&number, &slot); }),
            "const char*: Continuous feature's hash-bucket size must be 1");
}

// Registering such a slot succeeds; the exception comes only when a value is hashed.
TEST_F(Hashing, ContinuousSlotWithWideBucketFails) {
  hash_.SlotRegister("wide", 104, 4, 1);
  EXPECT_EQ(Thrown([&] { hash_.FeaRegister("wide", 1.0f); }),
            "const char*: Continuous feature's hash-bucket size must be 1");
}

TEST_F(Hashing, VectorElementsGoToTheirPositions) {
  hash_.SlotRegister("emb", 103, 3, 2);  // width 1
  EXPECT_EQ(hash_.FeaRegister("emb", std::vector<float>{0.5f, 0.0f, 7.0f}),
            (std::vector<int64_t>{1030, 1031, 1032}));
  EXPECT_EQ(hash_.FeaRegister("emb", std::vector<int32_t>{1, 2, 3}),
            (std::vector<int64_t>{1030, 1031, 1032}));
  EXPECT_EQ(hash_.FeaRegister("emb", std::vector<std::string>{"1", "2", "3e0"}),
            (std::vector<int64_t>{1030, 1031, 1032}));
}

// A vector slot needs exactly as many elements as it has buckets. The check happens twice, with
// different texts: once in FeaRegister, which names the feature, and once in the bucket
// computation, which callers of FeaVal2FeaHash reach directly.
TEST_F(Hashing, VectorSizeMismatch) {
  hash_.SlotRegister("emb", 103, 3, 2);
  const std::string size_error =
      "std::string: Size or vector feature emb should be same with its "
      "slot's bucket-size.";
  EXPECT_EQ(Thrown([&] {
              hash_.FeaRegister("emb", std::vector<int32_t>{1, 2});
            }),
            size_error);
  EXPECT_EQ(Thrown([&] { hash_.FeaRegister("emb", std::vector<float>{}); }),
            size_error);
  logs_.Clear();
  // A single number has no element count, so an error line is logged before the size exception is
  // thrown.
  EXPECT_EQ(Thrown([&] { hash_.FeaRegister("emb", 5); }), size_error);
  EXPECT_EQ(logs_.Lines(),
            (std::vector<std::string>{
                "error Current feature-value only belongs to       "
                "  descrete or continuous feature."}));
  // The count is right here, so the call gets as far as converting the elements and fails on "x".
  EXPECT_EQ(Thrown([&] {
              hash_.FeaRegister("emb", std::vector<std::string>{"1", "x", "2"});
            }),
            "invalid_argument: stof");

  // The extractor's road skips that check and meets the bucket computation's.
  const FeaValue short_value(std::vector<int32_t>{1, 2}, 2);
  EXPECT_EQ(
      Thrown([&] { hash_.FeaVal2FeaHash(&short_value, hash_.GetSlot("emb")); }),
      "const char*: Vector feature's hash-bucket size must be same to "
      "its dim");
  const FeaValue scalar(5, 2);
  EXPECT_EQ(
      Thrown([&] { hash_.FeaVal2FeaHash(&scalar, hash_.GetSlot("emb")); }),
      "const char*: Vector feature's hash-bucket size must be same to its "
      "dim");

  // With a bucket size of 0, an empty vector has the right size, so the result is empty and
  // nothing is thrown.
  hash_.SlotRegister("no_dims", 104, 0, 2);
  EXPECT_TRUE((hash_.FeaRegister("no_dims", std::vector<float>{})).empty());
}

// Type 5 is none of the three types hashed in the other tests (0 discrete, 1 continuous, 2
// vector). Such values, and a default-constructed one, give an empty result and not an exception.
TEST_F(Hashing, ValuesThatCarryNothingGiveNoHashes) {
  hash_.SlotRegister("odd", 9, 10, 5);
  EXPECT_TRUE((hash_.FeaRegister("odd", std::string("x"))).empty());
  EXPECT_TRUE((hash_.FeaRegister("odd", std::vector<int32_t>{1, 2})).empty());
  const FeaValue nothing;
  EXPECT_TRUE((hash_.FeaVal2FeaHash(&nothing, hash_.GetSlot("odd"))).empty());
}

// Registration is checked before anything else, so even empty vectors throw for an unknown name,
// and the failed calls leave no slot behind.
TEST_F(Hashing, UnknownFeatureForEveryKindOfValue) {
  const std::string error =
      "std::string: Feature nope should be registered to a slot first";
  EXPECT_EQ(Thrown([&] { hash_.FeaRegister("nope", std::string("x")); }),
            error);
  EXPECT_EQ(Thrown([&] { hash_.FeaRegister("nope", 1); }), error);
  EXPECT_EQ(Thrown([&] { hash_.FeaRegister("nope", 1.0f); }), error);
  EXPECT_EQ(Thrown([&] { hash_.FeaRegister("nope", std::vector<float>{}); }),
            error);
  EXPECT_EQ(
      Thrown([&] { hash_.FeaRegister("nope", std::vector<std::string>{}); }),
      error);
  EXPECT_EQ(Thrown([&] { hash_.FeaRegister("nope", std::vector<int32_t>{}); }),
            error);
  EXPECT_EQ(Thrown([&] { hash_.FeaValCheck("nope"); }), error);
  EXPECT_EQ(hash_.GetSlot("nope"), nullptr);
  EXPECT_TRUE(hash_.GetSlots()->empty());
}

// For slot 0, the text "0" followed by "081" is read as the number 81, so the leading zeros
// disappear. For slot -5 the width is still 3 because of "zero", which gives "-5" followed by
// "001".
TEST_F(Hashing, SlotIdsZeroAndNegative) {
  hash_.SlotRegister("zero", 0, 100, 0);  // width 3
  EXPECT_EQ(hash_.FeaRegister("zero", std::string("x")),
            (std::vector<int64_t>{81}));
  EXPECT_EQ(hash_.FeaRegister("zero", std::string("age")),
            (std::vector<int64_t>{64}));
  hash_.SlotRegister("neg", -5, 10, 0);
  EXPECT_EQ(hash_.FeaRegister("neg", std::string("x")),
            (std::vector<int64_t>{-5001}));
}

// The sign of a bucket size adds to the width but does not change the bucket: "x" lands in bucket
// 1 for -10 just as for 10. A size of 0 can be registered, and hashing then throws an error naming
// the feature and the size.
TEST_F(Hashing, NegativeAndZeroBucketSizes) {
  hash_.SlotRegister("nb", 7, -10, 0);  // width 3
  EXPECT_EQ(hash_.FeaRegister("nb", std::string("x")),
            (std::vector<int64_t>{7001}));
  hash_.SlotRegister("zero_bucket", 8, 0, 0);
  const std::string thrown =
      Thrown([&] { hash_.FeaRegister("zero_bucket", std::string("x")); });
  EXPECT_TRUE(tamsel_test::HasSubstr(thrown, "invalid_argument: "));
  EXPECT_TRUE(tamsel_test::HasSubstr(thrown, "zero_bucket"));
  EXPECT_TRUE(tamsel_test::HasSubstr(thrown, "bucket-size 0"));
}

// The width is shared by all slots and applied when a value is hashed. Bucket 81 of slot 7 is 7
// followed by 0081 at first, and 7 followed by 00081 once "g" has widened the code, so hashes
// stored earlier no longer match.
TEST_F(Hashing, WiderRegistrationChangesLaterHashes) {
  hash_.SlotRegister("f", 7, 1000, 0);
  EXPECT_EQ(hash_.FeaRegister("f", std::string("x")),
            (std::vector<int64_t>{70081}));
  hash_.SlotRegister("g", 8, 10000, 0);
  EXPECT_EQ(hash_.FeaRegister("f", std::string("x")),
            (std::vector<int64_t>{700081}));
}

// A slot registered directly is not rejected for its size. Ten digits of slot id and ten of code
// make a twenty-digit text, which fails only when it is converted to a number.
TEST_F(Hashing, TenDigitSlotWithTenDigitCodeOverflows) {
  hash_.SlotRegister("big", 1000000000, 1000000000, 0);
  EXPECT_EQ(Thrown([&] { hash_.FeaRegister("big", std::string("x")); }),
            "out_of_range: stol");
}

// ---- Dense indices and reverse lookup ---------------------------------------

TEST(IndexDictionary, NumbersByAscendingSlotThenBucket) {
  // The same two slots in both line orders: the numbering must depend on slot ids and not on the
  // order of lines. Slot 101 takes 1 to 10, and slot 102 goes on with 11.
  for (const char* contents :
       {"a 101 10 0\nb 102 1 1\n", "b 102 1 1\na 101 10 0\n"}) {
    SCOPED_TRACE(contents);
    const TempFile file(contents);
    LogCapture logs;
    const FeaHash hash(file.path());
    for (int bucket = 0; bucket < 10; ++bucket) {
      EXPECT_EQ(hash.FeaHash2FeaIndex(10100 + bucket),
                std::to_string(bucket + 1));
    }
    EXPECT_EQ(hash.FeaHash2FeaIndex(10200), "11");
    for (const std::string& line : logs.Lines()) {
      EXPECT_FALSE(tamsel_test::StartsWith(line, "error")) << line;
    }
  }
}

TEST(IndexDictionary, HashWithoutIndexLogsThenThrows) {
  const TempFile file("a 101 10 0\nb 102 1 1\n");
  LogCapture logs;
  const FeaHash hash(file.path());
  logs.Clear();
  // 10110 and 10201 each lie one past the last bucket of their slot, so they check the upper end
  // of a slot's range. -1 belongs to no slot.
  for (int64_t missing : {int64_t{10110}, int64_t{10201}, int64_t{-1}}) {
    const std::string thrown = Thrown([&] { hash.FeaHash2FeaIndex(missing); });
    EXPECT_TRUE(tamsel_test::HasSubstr(thrown, "out_of_range: "));
    EXPECT_TRUE(tamsel_test::HasSubstr(thrown, std::to_string(missing)));
  }
  EXPECT_EQ(logs.Lines(),
            (std::vector<std::string>{
                "error In inner dict 'fea_hash2fea_index', no key 10110",
                "error In inner dict 'fea_hash2fea_index', no key 10201",
                "error In inner dict 'fea_hash2fea_index', no key -1"}));
}

TEST(IndexDictionary, NotBuiltWhenNotReversible) {
  const TempFile file("a 101 10 0\n");
  LogCapture logs;
  const FeaHash hash(file.path(), /*reversible=*/false);
  logs.Clear();
  EXPECT_TRUE(tamsel_test::HasSubstr(
      Thrown([&] { hash.FeaHash2FeaIndex(10100); }), "out_of_range: "));
  EXPECT_EQ(logs.Lines(),
            (std::vector<std::string>{
                "error In inner dict 'fea_hash2fea_index', no key 10100"}));
  // The names are there all the same.
  EXPECT_EQ(hash.FeaHash2FeaName(10105), "a");
}

// Slots are numbered by ascending id, so -5 comes before 10. Inside a slot the bucket counts and
// not the hash: -500 is bucket 0 with index 1, and the lower number -509 is bucket 9 with index
// 10.
TEST(IndexDictionary, NegativeSlotIdsUseTheHashingKeys) {
  const TempFile file("n -5 10 0\np 10 3 0\n");  // width 2
  LogCapture logs;
  FeaHash hash(file.path());
  EXPECT_EQ(hash.FeaHash2FeaIndex(-500), "1");
  EXPECT_EQ(hash.FeaHash2FeaIndex(-503), "4");
  EXPECT_EQ(hash.FeaHash2FeaIndex(-509), "10");
  EXPECT_EQ(hash.FeaHash2FeaIndex(1000), "11");
  EXPECT_EQ(hash.FeaHash2FeaIndex(1002), "13");
  const std::vector<int64_t> hashed = hash.FeaRegister("n", std::string("x"));
  EXPECT_EQ(hashed, (std::vector<int64_t>{-501}));
  EXPECT_EQ(hash.FeaHash2FeaIndex(hashed[0]), "2");
  EXPECT_EQ(hash.FeaHash2FeaName(-503), "n");
}

// Two features on one slot id share its hashes. The index takes the bucket count of the later
// registration, 3 and not 10, so slot 102 goes on at 4 and 10103 has no index. The name lookup
// goes the other way and answers with the earlier feature.
TEST(IndexDictionary, SharedSlotIdTakesTheLastRegisteredBucketCount) {
  const TempFile file("a 101 10 0\nb 101 3 0\nc 102 1 0\n");
  LogCapture logs;
  const FeaHash hash(file.path());
  EXPECT_EQ(hash.FeaHash2FeaIndex(10100), "1");
  EXPECT_EQ(hash.FeaHash2FeaIndex(10102), "3");
  EXPECT_EQ(hash.FeaHash2FeaIndex(10200), "4");
  EXPECT_TRUE(tamsel_test::HasSubstr(
      Thrown([&] { hash.FeaHash2FeaIndex(10103); }), "out_of_range: "));
  EXPECT_EQ(hash.BucketCountsBySlotId(),
            (std::map<int64_t, int32_t>{{101, 3}, {102, 1}}));
  // Names answer with the earlier schema line.
  EXPECT_EQ(hash.FeaHash2FeaName(10105), "a");
  EXPECT_EQ(hash.FeaHash2FeaName(10200), "c");
}

// Slots with a bucket size of zero or less use up no numbers, so slot 103 starts at 1. They still
// count toward the width: "-5" makes it 2.
TEST(IndexDictionary, SlotsWithoutPositiveBucketsGetNoIndices) {
  const TempFile file("a 101 0 0\nb 102 -5 0\nc 103 2 0\n");  // width 2
  LogCapture logs;
  const FeaHash hash(file.path());
  EXPECT_EQ(hash.FeaHash2FeaIndex(10300), "1");
  EXPECT_EQ(hash.FeaHash2FeaIndex(10301), "2");
  EXPECT_TRUE(tamsel_test::HasSubstr(
      Thrown([&] { hash.FeaHash2FeaIndex(10100); }), "out_of_range: "));
  EXPECT_TRUE(tamsel_test::HasSubstr(
      Thrown([&] { hash.FeaHash2FeaIndex(10200); }), "out_of_range: "));
}

// Slot 0 at width 1 has the texts "00", "01" and "02", which are the numbers 0, 1 and 2; slot 1
// follows with 10 and 11. The index handles these, but a name lookup for 2 finds no characters
// left in front of the code.
TEST(IndexDictionary, SlotZero) {
  const TempFile file("z 0 3 0\ny 1 2 0\n");  // width 1
  LogCapture logs;
  const FeaHash hash(file.path());
  EXPECT_EQ(hash.FeaHash2FeaIndex(0), "1");
  EXPECT_EQ(hash.FeaHash2FeaIndex(2), "3");
  EXPECT_EQ(hash.FeaHash2FeaIndex(10), "4");
  EXPECT_EQ(hash.FeaHash2FeaIndex(11), "5");
  EXPECT_EQ(hash.FeaHash2FeaName(11), "y");
  // Slot 0's hashes are as wide as the code: the slot part is empty.
  EXPECT_TRUE(tamsel_test::HasSubstr(Thrown([&] { hash.FeaHash2FeaName(2); }),
                                     "out_of_range: "));
}

// Hashes that already have a number keep it when the index is built again.
TEST(IndexDictionary, SecondBuildKeepsTheFirstAnswers) {
  const TempFile file("a 101 2 0\n");
  LogCapture logs;
  FeaHash hash(file.path());
  hash.Hash2IndexDictBuild();  // width 1: hashes 1010 and 1011
  EXPECT_EQ(hash.FeaHash2FeaIndex(1010), "1");
  EXPECT_EQ(hash.FeaHash2FeaIndex(1011), "2");
}

// ---- Dense indices against the per-bucket table -----------------------------

// "index N" or the exception a lookup in the per-bucket table ends with, then
// the lines it logged into `logs`.
std::string ModelAnswer(const PerBucketIndex& model, int64_t fea_hash,
                        LogCapture* logs) {
  // Cleared first, so that the answer holds only the lines of this one lookup.
  logs->Clear();
  const std::string* found = model.Find(fea_hash);
  std::string answer =
      found != nullptr ? "index " + *found
                       : "out_of_range: " + PerBucketIndex::MissText(fea_hash);
  for (const std::string& line : logs->Lines()) answer += "\n" + line;
  return answer;
}

// What FeaHash answers for `fea_hash`, in the form of ModelAnswer.
// The numeric lookup and the text one answer alike.
std::string IndexAnswer(const FeaHash& hash, int64_t fea_hash,
                        LogCapture* logs) {
  // Runs one lookup and puts its result or exception, plus the lines it logged, into one text.
  // Thrown() returns "nothing" when no exception was thrown, and only then is `index` meaningful.
  const auto described = [&](const std::function<std::string()>& lookup) {
    logs->Clear();
    std::string index;
    std::string answer = Thrown([&] { index = lookup(); });
    if (answer == "nothing") answer = "index " + index;
    for (const std::string& line : logs->Lines()) answer += "\n" + line;
    return answer;
  };
  const std::string number = described(
      [&] { return std::to_string(hash.FeaHash2FeaIndexNumber(fea_hash)); });
  // Comparing the full descriptions means that both lookups must also throw the same text and log
  // the same lines on a miss.
  EXPECT_EQ(described([&] { return hash.FeaHash2FeaIndex(fea_hash); }), number);
  return number;
}

// The hash of `bucket` in slot `slot_id` at `width`, as its text reads, or
// nothing when that text is no signed 64-bit integer.
void AddComposed(int64_t slot_id, int64_t bucket, int32_t width,
                 std::set<int64_t>* probes) {
  // An empty registry reports width -1, and a slot of size 0 leads to a probe for bucket -1;
  // neither can form a hash.
  if (width < 1 || bucket < 0) return;
  try {
    // Composes the probe from text independently of FeaHash's own composition. Texts too large for
    // the result type make stol throw, and are dropped because no hash can equal them.
    probes->insert(std::stol(std::to_string(slot_id) +
                             tamsel::num2str_code(bucket, width)));
  } catch (...) {
  }
}

// Hashes worth asking about: every key and its neighbours; every bucket of
// every registered slot, and a few beyond, at every width seen; the ends of
// the 64-bit range; and hashes drawn at random.
std::set<int64_t> IndexProbes(const FeaHash& hash, const PerBucketIndex& model,
                              const std::set<int32_t>& widths) {
  std::set<int64_t> probes = {0,
                              1,
                              -1,
                              std::numeric_limits<int64_t>::min(),
                              std::numeric_limits<int64_t>::min() + 1,
                              std::numeric_limits<int64_t>::max()};
  for (const int64_t key : model.Keys()) {
    probes.insert({key, -key});
    if (key > std::numeric_limits<int64_t>::min()) probes.insert(key - 1);
    if (key < std::numeric_limits<int64_t>::max()) probes.insert(key + 1);
  }
  for (const FeaSlot* slot : *hash.GetSlots()) {
    // Widened to 64 bits before the sign is changed, because one table row uses -2147483648, whose
    // positive counterpart does not fit in 32 bits.
    const int64_t size = slot->GetBucketSize();
    const int64_t magnitude = size < 0 ? -size : size;
    for (const int32_t width : widths) {
      // Small slots are probed completely and a little past their end. Large ones stop at 300
      // buckets, and the loop below adds the area around their last bucket.
      for (int64_t bucket = 0; bucket < std::min<int64_t>(magnitude + 3, 300);
           ++bucket) {
        AddComposed(slot->GetSlotID(), bucket, width, &probes);
      }
      for (const int64_t bucket : {magnitude - 1, magnitude, magnitude + 1,
                                   int64_t{999999999}, int64_t{99999999999}}) {
        AddComposed(slot->GetSlotID(), bucket, width, &probes);
      }
    }
  }
  // A fixed seed makes each run probe the same hashes, so a failure can be repeated.
  std::mt19937_64 random(20261216);
  for (int i = 0; i < 300; ++i) {
    const auto drawn = static_cast<int64_t>(random());
    // The remainders bring draws into ranges of up to five and eleven digits, where hashes of the
    // small schemas lie. The remainder keeps the sign, so negative hashes are drawn as well.
    probes.insert({drawn, drawn % 100000, drawn % 100000000000LL});
  }
  return probes;
}

// One step after the schema load: a SlotRegister call or another build.
struct IndexStep {
  // True for another index build, in which case the other fields are not used.
  bool build;
  std::string name;
  int32_t slot_id;
  int32_t bucket_size;
};

IndexStep AddSlot(const std::string& name, int32_t slot_id,
                  int32_t bucket_size) {
  return {false, name, slot_id, bucket_size};
}
// Has to stay above kIndexCases, which copies it: objects in one source file are initialized in
// the order of their definitions.
const IndexStep kBuild = {true, "", 0, 0};

struct IndexCase {
  const char* id;
  // A schema file loaded with `reversible`; none: the empty constructor.
  const char* schema;
  // Matters only together with a schema; without one, the index is built only by the steps.
  bool reversible;
  std::vector<IndexStep> steps;
};

void PrintTo(const IndexCase& c, std::ostream* out) { *out << c.id; }

// Slots with a negative bucket size, such as "pad" and "wide", get no indices; they serve to widen
// the code. -999999999 gives ten characters, so slot 2000000000 would need twenty digits, while
// 922337203 needs nineteen and fits. -2147483648 gives eleven characters, which leaves room for
// eight-digit ids such as 92233720. In the second failing row the oversized slot has the lowest
// id, so the build stops before anything is numbered.
const IndexCase kIndexCases[] = {
    {"AscendingSlotThenBucket", "b 102 1 1\na 101 10 0\nc 103 3 2\n", true, {}},
    {"NegativeSlotIds", "n -12 10 0\np 100 3 0\nm -99 5 0\n", true, {}},
    {"SlotZero", "z 0 3 0\ny 1 12 0\nx 9 1 1\n", true, {}},
    {"SharedSlotIdLastRegisteredDecides",
     "a 101 10 0\nb 101 3 0\nc 102 1 0\nd 102 5 0\n",
     true,
     {}},
    {"SharedSlotIdLastHasNoBuckets",
     "a 101 10 0\nb 101 0 0\nc 102 4 0\nd 102 -3 0\n",
     true,
     {}},
    {"RepeatedNameKeepsItsFirstSlot", "a 101 10 0\na 101 3 0\n", true, {}},
    {"NonPositiveBucketSizes", "a 101 0 0\nb 102 -5 0\nc 103 2 0\n", true, {}},
    {"NotReversible", "a 101 10 0\nb 102 3 0\n", false, {}},
    {"NotReversibleThenBuilt", "a 101 10 0\nb 102 3 0\n", false, {kBuild}},
    // Wider slots after the build: slot 10's bucket 100 at width 3 is the
    // hash 10100, the key of slot 101's bucket 0 at width 2.
    {"SlotsAddedAfterTheBuild",
     "a 101 10 0\nb 102 3 0\n",
     true,
     {AddSlot("late", 103, 5), AddSlot("ten", 10, 200), AddSlot("neg", -7, 4)}},
    // The second build works at width 2: slot 10's hashes 1000 to 1019 take
    // in 1010 and 1011, which the first build numbered already.
    {"SecondBuildContinuesTheNumbering",
     "a 101 2 0\nb 102 3 0\n",
     true,
     {AddSlot("ten", 10, 20), AddSlot("neg", -3, 2), kBuild}},
    {"BuildingTwiceWithoutChange", "a 101 4 0\nz -10 2 0\n", true, {kBuild}},
    {"EmptySchemaBuildsNothing",
     nullptr,
     true,
     {kBuild, AddSlot("a", 5, 3), kBuild, AddSlot("b", 6, 2), kBuild}},
    // The slots below the one whose hashes leave 64 bits are numbered before
    // the build fails; a later build fails at the same slot.
    {"BuildFailsBeyond64Bits",
     nullptr,
     true,
     {AddSlot("wide", 5, -999999999), AddSlot("big", 2000000000, 3),
      AddSlot("low", -1, 4), AddSlot("mid", 7, 2), kBuild, kBuild}},
    {"BuildFailsAtFirstSlotBeyond64Bits",
     nullptr,
     true,
     {AddSlot("wide", 5, -999999999), AddSlot("neg", -2000000000, 3),
      AddSlot("low", -1, 4), kBuild}},
    // The widest schemas whose hashes fit: a ten-character code after a
    // nine-character slot id, an eleven-character code after eight.
    {"WidestHashesTenCharacterCode",
     nullptr,
     true,
     {AddSlot("pad", 1, -999999999), AddSlot("hi", 922337203, 7),
      AddSlot("lo", -922337203, 7), AddSlot("zero", 0, 5), kBuild}},
    {"WidestHashesElevenCharacterCode",
     nullptr,
     true,
     {AddSlot("pad", 1, -2147483648), AddSlot("hi", 92233720, 9),
      AddSlot("lo", -92233720, 9), AddSlot("zero", 0, 5), kBuild}},
    {"WidestHashesFromAFile",
     "hi 922337203 7 0\npad 100000000 -999999999 0\nlo -92233720 3 0\n",
     true,
     {}},
};

class DenseIndexAgainstPerBucketTable
    : public testing::TestWithParam<IndexCase> {};

// Takes the model and the real index through the same steps, then compares every answer, exception
// and log line over a large set of hashes.
TEST_P(DenseIndexAgainstPerBucketTable, AnswersAlike) {
  const IndexCase& c = GetParam();
  LogCapture logs;
  PerBucketIndex model;
  std::unique_ptr<TempFile> file;
  std::unique_ptr<FeaHash> hash;
  if (c.schema != nullptr) {
    file = std::make_unique<TempFile>(c.schema);
    hash = std::make_unique<FeaHash>(file->path(), c.reversible);
    // Loading builds the index only when `reversible` is set, so the model is built only then too;
    // otherwise both start empty.
    if (c.reversible) {
      EXPECT_EQ(model.Build(*hash), "nothing");
    }
  } else {
    hash = std::make_unique<FeaHash>();
  }
  // Collects each width in use along the way. The index keeps keys from builds at earlier widths,
  // so hashes of those widths must be probed too.
  std::set<int32_t> widths = {hash->GetFeaBucketCodeLength()};
  for (const IndexStep& step : c.steps) {
    if (step.build) {
      // A build may fail partway. Both sides must then fail with the same text, and the probes
      // below show whether they kept the same part of the numbering.
      const std::string expected = model.Build(*hash);
      EXPECT_EQ(Thrown([&] { hash->Hash2IndexDictBuild(); }), expected);
    } else {
      hash->SlotRegister(step.name, step.slot_id, step.bucket_size, 0);
      widths.insert(hash->GetFeaBucketCodeLength());
    }
  }
  // Stops at the first difference, since one wrong offset would otherwise be reported for a great
  // many hashes.
  for (const int64_t probe : IndexProbes(*hash, model, widths)) {
    ASSERT_EQ(IndexAnswer(*hash, probe, &logs),
              ModelAnswer(model, probe, &logs))
        << "feature hash " << probe;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, DenseIndexAgainstPerBucketTable,
                         testing::ValuesIn(kIndexCases),
                         [](const testing::TestParamInfo<IndexCase>& info) {
                           return std::string(info.param.id);
                         });

// The lower slot id comes first: "lo" holds 1 to 1000000000 and "hi" goes on from 1000000001. The
// first and last bucket of each slot are checked.
TEST(DenseIndex, HashesOfTheWidestSlotsNumberWithoutATable) {
  // 10^9 buckets in each of two slots: far too many for a per-bucket table.
  const TempFile file("hi 922337203 1000000000 0\nlo -92233720 1000000000 0\n");
  LogCapture logs;
  FeaHash hash(file.path());
  EXPECT_EQ(hash.FeaHash2FeaIndexNumber(-922337200000000000LL), 1);
  EXPECT_EQ(hash.FeaHash2FeaIndexNumber(-922337200999999999LL), 1000000000);
  EXPECT_EQ(hash.FeaHash2FeaIndexNumber(9223372030000000000LL), 1000000001);
  EXPECT_EQ(hash.FeaHash2FeaIndexNumber(9223372030999999999LL), 2000000000);
  const int64_t x = hash.FeaRegister("hi", std::string("x")).at(0);
  EXPECT_EQ(hash.FeaHash2FeaIndexNumber(x),
            1000000001 + BucketOf("x", 1000000000));
}

// Each bucket count fits in 32 bits, but their sum does not. With two slots of 2000000000 buckets
// ahead, slot 3 starts at 4000000001, and its last bucket, 1999999999, has index 6000000000.
TEST(DenseIndex, NumberingGoesOnBeyond32Bits) {
  LogCapture logs;
  FeaHash hash;
  hash.SlotRegister("a", 1, 2000000000, 0);
  hash.SlotRegister("b", 2, 2000000000, 0);
  hash.SlotRegister("c", 3, 2000000000, 0);
  hash.Hash2IndexDictBuild();
  EXPECT_EQ(hash.FeaHash2FeaIndexNumber(31999999999LL), 6000000000LL);
  EXPECT_EQ(hash.FeaHash2FeaIndex(30000000000LL), "4000000001");
}

TEST(DenseIndex, MissLogsTheDictionaryLineAndNamesTheHash) {
  const TempFile file("a 101 10 0\n");
  LogCapture logs;
  const FeaHash hash(file.path());
  logs.Clear();
  EXPECT_EQ(Thrown([&] { hash.FeaHash2FeaIndexNumber(10110); }),
            "out_of_range: Feature hash 10110 has no dense index: no bucket of "
            "the schema has this hash.");
  EXPECT_EQ(logs.Lines(),
            (std::vector<std::string>{
                "error In inner dict 'fea_hash2fea_index', no key 10110"}));
}

// The last four characters are taken as the code and the rest as the slot id; the bucket is not
// checked against the slot's size. A text shorter than the width is used whole, so 101 finds slot
// 101, but one of exactly four characters, such as 1010, leaves an empty key and fails.
TEST(ReverseLookup, SplitsAtTheCurrentWidth) {
  const TempFile file("a 101 10 0\nb 102 1000 0\n");  // width 4
  LogCapture logs;
  FeaHash hash(file.path());
  EXPECT_EQ(hash.FeaHash2FeaName(1010037), "a");
  EXPECT_EQ(hash.FeaHash2FeaName(1019999), "a");  // bucket beyond the size
  EXPECT_EQ(hash.FeaHash2FeaName(1020999), "b");
  EXPECT_EQ(hash.FeaHash2FeaName(101), "a");  // shorter: the whole text
  logs.Clear();
  const std::string thrown = Thrown([&] { hash.FeaHash2FeaName(1010); });
  EXPECT_TRUE(tamsel_test::HasSubstr(thrown, "out_of_range: "));
  EXPECT_TRUE(tamsel_test::HasSubstr(thrown, "1010"));
  EXPECT_EQ(logs.Lines(), (std::vector<std::string>{
                              "error In inner dict 'slot2fea_name', no key "}));

  // After widening, the split moves for old hashes too: 1010037 is now read as slot 10 and code
  // 10037, and no slot 10 exists. The same bucket has to be asked for as 101 followed by 00037.
  hash.SlotRegister("c", 103, 10000, 0);  // width 5
  EXPECT_EQ(hash.FeaHash2FeaName(10100037), "a");
  EXPECT_TRUE(tamsel_test::HasSubstr(
      Thrown([&] { hash.FeaHash2FeaName(1010037); }), "out_of_range: "));
}

// Without any slot the width is -1 and nothing is cut off, so the whole text "5" becomes the key
// that is reported as missing.
TEST(ReverseLookup, EmptySchemaLooksUpTheWholeText) {
  LogCapture logs;
  const FeaHash hash;
  logs.Clear();
  EXPECT_TRUE(tamsel_test::HasSubstr(Thrown([&] { hash.FeaHash2FeaName(5); }),
                                     "out_of_range: "));
  EXPECT_EQ(logs.Lines(),
            (std::vector<std::string>{
                "error In inner dict 'slot2fea_name', no key 5"}));
}

}  // namespace
