/*
 * Checks how a LibsvmExtractor, built from a schema file, a label key and a dense-index flag,
 * turns a JSON record into a line made of the label and then id:value pairs in ascending id order.
 * Most tests write a schema to a TempFile, build the extractor under a LogCapture, clear the
 * construction messages and then compare the line, the exception or the log of one record. Tables
 * cover the good and the failing records of one worked schema, and separate tests cover schema
 * order, shared slots, dense indices and the conversion step on its own.
 */
#include "tamsel/LibsvmExtractor.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using json = nlohmann::json;
using tamsel::FeaValue;
using tamsel::LibsvmExtractor;
using tamsel_test::BucketOf;
using tamsel_test::LogCapture;
using tamsel_test::TempFile;

// Each line holds a name, a slot, a bucket size and a type. An id is the slot followed by the
// bucket number, padded to the digits of the largest bucket size. Here that size is 100, so slot
// 101 with bucket 0 gives 101000.
const char kWorkedSchema[] = "age 101 1 1\ncity 102 100 0\nemb 103 3 2\n";
// Logged while extracting, once per record, when a type 1 slot has more than one bucket.
const char kContinuousCheck[] =
    "error The bucket-size of type 1 slot (continuous feature slot) must be 1.";

using tamsel_test::Thrown;

// Extract on a record text (a bare literal would also convert to a json).
std::string Line(const LibsvmExtractor& extractor, const std::string& text) {
  return extractor.Extract(text);
}

// Gives the expected id in slot 102 for one text. The literal lines below show two of them: "x"
// falls in bucket 81 and gives 102081, "a" falls in 59 and gives 102059.
std::string CityId(const std::string& text) {
  return std::to_string(102000 + BucketOf(text, 100));
}

// ---- Lines of the worked schema ---------------------------------------------

struct LineCase {
  // The expected line includes its trailing space, which follows the label even when no feature is
  // present.
  const char* id;
  std::string record;
  std::string line;
};

// Shown in test names and failure messages.
void PrintTo(const LineCase& c, std::ostream* out) { *out << c.id; }

// A missing label, or a record that is no object, gives "null"; a label of an unusable kind gives
// "error", and neither stops the features. Integers in discrete slots keep their low 32 bits:
// 4294967297 is 2^32 + 1 and is hashed as "1". Two elements in the same bucket give one pair. In
// the vector slot the printed numbers come from the JSON elements, so 0.5 in an integer-led array
// still prints as 0.500000.
const LineCase kLineCases[] = {
    {"WorkedExample",
     R"({"click": 1, "age": 25, "emb": [0.5, 1, -2], "other": "x"})",
     "1.000000 101000:25.000000 103000:0.500000 103001:1.000000 "
     "103002:-2.000000 "},
    {"WorkedExampleWithCity",
     R"({"click": 1, "age": 25, "emb": [0.5, 1, -2], "other": "x", "city": "x"})",
     "1.000000 101000:25.000000 102081:1 103000:0.500000 103001:1.000000 "
     "103002:-2.000000 "},
    // Labels.
    {"LabelOnly", R"({"click": 0})", "0.000000 "},
    {"MissingLabel", R"({"age": 2})", "null 101000:2.000000 "},
    {"NullLabel", R"({"click": null})", "error "},
    {"TrueLabel", R"({"click": true})", "error "},
    {"ArrayLabel", R"({"click": [1]})", "error "},
    {"ObjectLabel", R"({"click": {}})", "error "},
    {"StringLabel", R"({"click": "pos"})", "pos "},
    {"EmptyStringLabel", R"({"click": "", "age": 1})", " 101000:1.000000 "},
    {"LabelWithSpaceAndEscape", R"({"click": "a b\"c"})", "a b\"c "},
    {"TenthLabel", R"({"click": 0.1})", "0.100000 "},
    {"TinyLabel", R"({"click": 1e-7})", "0.000000 "},
    {"NegativeLabel", R"({"click": -1})", "-1.000000 "},
    {"HugeUnsignedLabel", R"({"click": 18446744073709551615})",
     "18446744073709551616.000000 "},
    {"LabelNearestFloat", R"({"click": 16777217})", "16777216.000000 "},
    // Records that are not objects.
    {"ArrayRecord", "[1, 2]", "null "},
    {"NumberRecord", "3", "null "},
    {"NullRecord", "null", "null "},
    {"StringRecord", R"("click")", "null "},
    // Continuous values.
    {"ContinuousString", R"({"age": "3.5"})", "null 101000:3.500000 "},
    {"ContinuousNearestFloat", R"({"age": 16777217})",
     "null 101000:16777216.000000 "},
    {"ContinuousFloat", R"({"age": 0.1})", "null 101000:0.100000 "},
    // Fields that carry nothing.
    {"NullBooleanObjectFields", R"({"age": null, "city": true, "emb": {}})",
     "null "},
    {"FalseField", R"({"age": false})", "null "},
    // Discrete values and their texts.
    {"SameBucketTwice", R"({"city": ["a", "a"]})", "null 102059:1 "},
    {"TwoBuckets", R"({"city": ["x", "a"]})", "null 102059:1 102081:1 "},
    {"DiscreteInteger", R"({"city": 3})", "null " + CityId("3") + ":1 "},
    {"DiscreteFloatIsFixedText", R"({"city": 1.5})",
     "null " + CityId("1.500000") + ":1 "},
    {"DiscreteFloatListIsStreamText", R"({"city": [1.5]})",
     "null " + CityId("1.5") + ":1 "},
    {"DiscreteIntegerLowBits", R"({"city": 4294967297})",
     "null " + CityId("1") + ":1 "},
    {"DiscreteIntegerListLowBits", R"({"city": [4294967298, -4294967295]})",
     "null " + CityId("1") + ":1 " + CityId("2") + ":1 "},
    // Vector values: ids from the integers, texts from the JSON elements.
    {"VectorMixedElements", R"({"emb": [1, true, 0.5]})",
     "null 103000:1.000000 103001:1.000000 103002:0.500000 "},
    {"VectorFloatLed", R"({"emb": [0.25, 2, false]})",
     "null 103000:0.250000 103001:2.000000 103002:0.000000 "},
    {"VectorIntegerBoundary", R"({"emb": [1, -2147483648.5, 2147483647.5]})",
     "null 103000:1.000000 103001:-2147483648.000000 "
     "103002:2147483648.000000 "},
    // A key given twice counts with its last value.
    {"DuplicateKey", R"({"age": 1, "age": 2})", "null 101000:2.000000 "},
};

class WorkedSchemaLines : public testing::TestWithParam<LineCase> {};

// None of these records may log anything, including those with an "error" label or with fields
// that carry no value.
TEST_P(WorkedSchemaLines, Extract) {
  const TempFile file(kWorkedSchema);
  LogCapture logs;
  const LibsvmExtractor extractor(file.path(), "click", false);
  // Removes the messages of the constructor, so the last check concerns this one record only.
  logs.Clear();
  EXPECT_EQ(extractor.Extract(GetParam().record), GetParam().line);
  EXPECT_TRUE((logs.Lines()).empty());
}

// The ids name the tests, so each must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Table, WorkedSchemaLines,
                         testing::ValuesIn(kLineCases),
                         [](const testing::TestParamInfo<LineCase>& info) {
                           return std::string(info.param.id);
                         });

TEST(LibsvmExtract, WorkedExampleWithDenseIndices) {
  const TempFile file(kWorkedSchema);
  LogCapture logs;
  // With the flag set, buckets are numbered from 1 in slot order: age takes 1, the 100 buckets of
  // city take 2 to 101, and emb takes 102 to 104.
  const LibsvmExtractor extractor(file.path(), "click", true);
  EXPECT_EQ(
      Line(extractor,
           R"({"click": 1, "age": 25, "emb": [0.5, 1, -2], "other": "x"})"),
      "1.000000 1:25.000000 102:0.500000 103:1.000000 104:-2.000000 ");
  // City "x" is bucket 81, so its index is 2 + 81 = 83. The line break inside the raw string is
  // plain JSON whitespace.
  EXPECT_EQ(Line(extractor, R"({"click": 1, "age": 25, "city": "x",
                                  "emb": [0.5, 1, -2]})"),
            "1.000000 1:25.000000 83:1 102:0.500000 103:1.000000 "
            "104:-2.000000 ");
}

TEST(LibsvmExtract, ParsedRecordAndLabel) {
  const TempFile file(kWorkedSchema);
  LogCapture logs;
  // The label key is also a schema field here, so the same number is printed both as the label and
  // as a feature.
  const LibsvmExtractor extractor(file.path(), "age", false);
  const json record = json::parse(R"({"age": 2, "city": "x"})");
  // One key can be both the label and a feature.
  EXPECT_EQ(extractor.Extract(record), "2.000000 101000:2.000000 102081:1 ");
  // The text and the parsed overload must agree, and extracting twice from one record must give
  // the same line.
  EXPECT_EQ(extractor.Extract(record.dump()), extractor.Extract(record));
  // ExtractLabel returns the bare label; the space after it appears only in the full line.
  EXPECT_EQ(extractor.ExtractLabel(record), "2.000000");
  EXPECT_EQ(extractor.ExtractLabel(json::parse("[1]")), "null");
  EXPECT_EQ(extractor.ExtractLabel(json::parse(R"({"age": "s"})")), "s");
}

TEST(LibsvmExtract, ConstructionLogLines) {
  const TempFile file("city 102 100 0\n");
  // The path differs from run to run, so the expected text is put together from the file object.
  const std::string opening =
      "info Initializing `FeaHash` with config '" + file.path() + "'...";
  const std::string registered =
      "info Registered type 0 feature 'city' to slot 102 with 100 as "
      "bucket-size.";
  {
    // Each capture lives in its own block and ends before the next begins, so the two
    // constructions cannot mix their lines.
    LogCapture logs;
    const LibsvmExtractor extractor(file.path(), "click", true);
    // The dense flag adds exactly one warning, placed after the first message and before the
    // schema is opened.
    EXPECT_EQ(logs.Lines(), (std::vector<std::string>{
                                "info Initializing `FeaHash`...",
                                "warning `LibsvmExtractor` will convert "
                                "feature-hash to index maginitude...",
                                opening, registered}));
  }
  {
    LogCapture logs;
    const LibsvmExtractor extractor(file.path(), "click", false);
    EXPECT_EQ(logs.Lines(),
              (std::vector<std::string>{"info Initializing `FeaHash`...",
                                        opening, registered}));
  }
}

TEST(LibsvmExtract, DefaultExtractorHasNoSlotsAndEmptyLabelName) {
  LogCapture logs;
  // Without a schema path no schema is opened, so only the first message is logged.
  const LibsvmExtractor extractor;
  EXPECT_EQ(logs.Lines(),
            (std::vector<std::string>{"info Initializing `FeaHash`..."}));
  EXPECT_EQ(Line(extractor, R"({"a": 1})"), "null ");
  // The label name is the empty string, and JSON allows an empty key, so this field is found and
  // used as the label.
  EXPECT_EQ(Line(extractor, R"({"": 5})"), "5.000000 ");
}

TEST(LibsvmExtract, UnopenableSchemaGivesLabelsOnly) {
  LogCapture logs;
  // The directory in this path is not expected to exist. Construction does not throw: the
  // extractor is left without slots and still prints labels.
  const LibsvmExtractor extractor(testing::TempDir() + "tamsel_missing/schema",
                                  "click", true);
  EXPECT_EQ(Line(extractor, R"({"click": "y", "age": 1, "city": "x"})"), "y ");
}

TEST(LibsvmExtract, SchemaFailurePropagates) {
  // The first line has a form that other tests accept, so the slot text 0123 of the second is what
  // makes the constructor throw.
  const TempFile file("a 101 10 0\nb 0123 10 0\n");
  LogCapture logs;
  // Thrown turns the exception into text with its type in front, which also pins that a C string
  // is thrown and not a standard exception.
  EXPECT_EQ(Thrown([&] { LibsvmExtractor(file.path(), "click", false); }),
            "const char*: Slot ID illegal.");
}

// ---- Failing records
// ---------------------------------------------------------

struct FailureCase {
  // A prefix is used where the rest of the message holds details that the table does not pin. The
  // logged lines are compared in full, so an empty list means that the failure must be silent.
  const char* id;
  std::string record;
  std::string thrown;  // as Thrown() describes it; a prefix when `prefix`
  bool prefix;
  std::vector<std::string> logged;
};

// Shown in test names and failure messages.
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.id; }

// Logged when a scalar meets a vector slot. The spaces and the spelling are part of the
// comparison.
const char kScalarTypeError[] =
    "error Current feature-value only belongs to         descrete or "
    "continuous feature.";

// The first element decides how an array is read: a number leads to numbers, anything else is read
// as strings and fails with error 302 if it is not one. A scalar in the vector slot first logs an
// error, then fails the size check because it yields no elements. Floats in an integer-led array
// must fit 32 bits after truncation, so 2147483648.0 fails here while 2147483647.5 passes in the
// table above.
const FailureCase kFailureCases[] = {
    {"EmptyArrayInDiscreteSlot",
     R"({"city": []})",
     "const char*: `json_val` error",
     false,
     {"error Vector value could not be a empty array."}},
    {"EmptyArrayInContinuousSlot",
     R"({"age": []})",
     "const char*: `json_val` error",
     false,
     {"error Vector value could not be a empty array."}},
    {"EmptyArrayInVectorSlot",
     R"({"emb": []})",
     "const char*: `json_val` error",
     false,
     {"error Vector value could not be a empty array."}},
    {"BooleanLedArray",
     R"({"city": [true]})",
     "json 302: [json.exception.type_error.302] type must be string, but is "
     "boolean",
     false,
     {}},
    {"NullLedArray",
     R"({"city": [null, "a"]})",
     "json 302: [json.exception.type_error.302] type must be string, but is "
     "null",
     false,
     {}},
    {"ArrayLedArray",
     R"({"emb": [[1], 2, 3]})",
     "json 302: [json.exception.type_error.302] type must be string, but is "
     "array",
     false,
     {}},
    {"ObjectLedArray",
     R"({"city": [{}]})",
     "json 302: [json.exception.type_error.302] type must be string, but is "
     "object",
     false,
     {}},
    {"NumberAmongStrings",
     R"({"city": ["a", 1]})",
     "json 302: [json.exception.type_error.302] type must be string, but is "
     "number",
     false,
     {}},
    {"StringAmongIntegers",
     R"({"emb": [1, "a", 2]})",
     "json 302: [json.exception.type_error.302] type must be number, but is "
     "string",
     false,
     {}},
    {"NullAmongFloats",
     R"({"emb": [1.5, null, 2]})",
     "json 302: [json.exception.type_error.302] type must be number, but is "
     "null",
     false,
     {}},
    {"StringsInVectorSlot",
     R"({"emb": ["1.5", "2", "3"]})",
     "json 302: [json.exception.type_error.302] type must be number, but is "
     "string",
     false,
     {}},
    {"ShortVector",
     R"({"emb": [1, 2]})",
     "const char*: Vector feature's hash-bucket size must be same to its dim",
     false,
     {}},
    {"ScalarInVectorSlot",
     R"({"emb": 5})",
     "const char*: Vector feature's hash-bucket size must be same to its dim",
     false,
     {kScalarTypeError}},
    {"ArrayInContinuousSlot",
     R"({"age": [1]})",
     "const char*: `type` parameter error",
     false,
     {"error A list value can not belong to a continuous feature: `type` 1 "
      "takes a single number."}},
    {"TextInContinuousSlot",
     R"({"age": "abc"})",
     "invalid_argument: stof",
     false,
     {}},
    {"HugeFloatInIntegerArray",
     R"({"emb": [1, 1e300, 2]})",
     "invalid_argument: Field 'emb'",
     true,
     {}},
    {"FloatJustBeyondInt32InIntegerArray",
     R"({"emb": [1, 2147483648.0, 2]})",
     "invalid_argument: Field 'emb'",
     true,
     {}},
    {"NegativeFloatBeyondInt32InIntegerArray",
     R"({"city": [1, -2147483649.0]})",
     "invalid_argument: Field 'city'",
     true,
     {}},
    {"TrailingText",
     R"({"a": 1} x)",
     "json 101: [json.exception.parse_error.101]",
     true,
     {}},
    {"Comment",
     R"(/* c */ {"a": 1})",
     "json 101: [json.exception.parse_error.101]",
     true,
     {}},
    {"TrailingComma",
     R"({"a": 1,})",
     "json 101: [json.exception.parse_error.101]",
     true,
     {}},
    {"EmptyText", "", "json 101: [json.exception.parse_error.101]", true, {}},
};

// Carries no state of its own; each case builds its own schema file and extractor.
class WorkedSchemaFailures : public testing::TestWithParam<FailureCase> {};

TEST_P(WorkedSchemaFailures, ThrowAndLeaveTheExtractorUsable) {
  const FailureCase& c = GetParam();
  const TempFile file(kWorkedSchema);
  LogCapture logs;
  const LibsvmExtractor extractor(file.path(), "click", false);
  const std::string good = R"({"click": 1, "age": 25, "city": "x"})";
  // Taken before the failure as the reference for the last check, which would reveal any state
  // left behind by the aborted record.
  const std::string before = extractor.Extract(good);
  // Drops the construction messages, so only lines logged for the failing record are compared.
  logs.Clear();
  const std::string thrown = Thrown([&] { extractor.Extract(c.record); });
  // An exact match is required unless the row asks for a prefix.
  if (c.prefix) {
    EXPECT_TRUE(tamsel_test::StartsWith(thrown, c.thrown));
  } else {
    EXPECT_EQ(thrown, c.thrown);
  }
  EXPECT_EQ(logs.Lines(), c.logged);
  // The same extractor must give the same line again after the exception; callers may skip a bad
  // record and go on.
  EXPECT_EQ(extractor.Extract(good), before);
}

// As with the table of good lines, the ids serve as test names and must be unique.
INSTANTIATE_TEST_SUITE_P(Table, WorkedSchemaFailures,
                         testing::ValuesIn(kFailureCases),
                         [](const testing::TestParamInfo<FailureCase>& info) {
                           return std::string(info.param.id);
                         });

// ---- Schema order, shared ids, wide continuous slots, missing indices -------

TEST(LibsvmSchemaOrder, FirstBadFieldInSchemaOrderIsReported) {
  // Both fields are bad in different ways, so the exception tells which was converted first. Key
  // order and slot ids are the same in both blocks; only the order of the schema lines changes.
  const std::string record = R"({"a": [], "b": [true]})";
  LogCapture logs;
  {
    const TempFile file("b 101 10 0\na 102 10 0\n");
    const LibsvmExtractor extractor(file.path(), "click", false);
    EXPECT_TRUE(
        tamsel_test::HasSubstr(Thrown([&] { extractor.Extract(record); }),
                               "type must be string, but is boolean"));
  }
  {
    // Now the line of "a" comes first, and its empty array is reported before the boolean in "b"
    // is reached.
    const TempFile file("a 102 10 0\nb 101 10 0\n");
    const LibsvmExtractor extractor(file.path(), "click", false);
    EXPECT_EQ(Thrown([&] { extractor.Extract(record); }),
              "const char*: `json_val` error");
  }
}

TEST(LibsvmSchemaOrder, SharedSlotIdKeepsTheLaterLinesText) {
  // Both fields end up with id 1010: slot 101 followed by bucket 0 in one digit, as the largest
  // bucket size is 1. A line holds an id once, so one text must give way.
  const std::string record = R"({"v": 2, "w": [7]})";
  LogCapture logs;
  {
    const TempFile file("v 101 1 1\nw 101 1 2\n");
    const LibsvmExtractor extractor(file.path(), "click", false);
    // The vector field comes later in the schema, so its 7 replaces the 2 of "v". Swapping the
    // lines below gives the opposite result.
    EXPECT_EQ(extractor.Extract(record), "null 1010:7.000000 ");
  }
  {
    const TempFile file("w 101 1 2\nv 101 1 1\n");
    const LibsvmExtractor extractor(file.path(), "click", false);
    EXPECT_EQ(extractor.Extract(record), "null 1010:2.000000 ");
  }
}

TEST(LibsvmSchemaOrder, WideContinuousSlotLogsOncePerRecord) {
  // A continuous slot with four buckets does not stop construction. Its effect shows only when
  // records are extracted.
  const TempFile file("p 102 4 1\nc 101 10 0\n");
  LogCapture logs;
  const LibsvmExtractor extractor(file.path(), "click", false);
  logs.Clear();
  EXPECT_EQ(Line(extractor, R"({"click": 1})"), "1.000000 ");
  // The bucket is 1 and the largest bucket size, 10, has two digits, so the id is 101 followed by
  // 01.
  EXPECT_EQ(Line(extractor, R"({"c": "x"})"), "null 10101:1 ");
  // Neither record contains "p", yet each logs the check once, so the message depends on the
  // schema and not on the field.
  EXPECT_EQ(logs.Lines(),
            (std::vector<std::string>{kContinuousCheck, kContinuousCheck}));
  logs.Clear();
  // Once the field is present, the same check is logged first and then the record fails.
  EXPECT_EQ(Thrown([&] { Line(extractor, R"({"p": 1})"); }),
            "const char*: Continuous feature's hash-bucket size must be 1");
  EXPECT_EQ(logs.Lines(), (std::vector<std::string>{kContinuousCheck}));
}

TEST(LibsvmSchemaOrder, HashWithoutDenseIndexFails) {
  // Slot 101 is numbered with the 3 buckets of the later line.
  const TempFile file("a 101 10 0\nb 101 3 0\n");
  LogCapture logs;
  const LibsvmExtractor extractor(file.path(), "click", true);
  // Bucket 1 lies within the three numbered ones, and since numbering starts at 1 its index is 2.
  EXPECT_EQ(Line(extractor, R"({"a": "x"})"), "null 2:1 ");
  logs.Clear();
  const std::string thrown =
      Thrown([&] { Line(extractor, R"({"a": "age"})"); });
  // Only fragments are checked: the exception type and the missing id. The log line below is
  // compared in full.
  EXPECT_TRUE(tamsel_test::HasSubstr(thrown, "out_of_range: "));
  EXPECT_TRUE(tamsel_test::HasSubstr(thrown, "10104"));
  EXPECT_EQ(logs.Lines(),
            (std::vector<std::string>{
                "error In inner dict 'fea_hash2fea_index', no key "
                "10104"}));
}

// ---- Field conversion
// ----------------------------------------------------------

class ConversionProbe : public LibsvmExtractor {
 public:
  using LibsvmExtractor::JsonVal2FeaVal;
};

// Calls the conversion directly through the probe, whose using-declaration makes the member
// public. This shows the typed value before Extract puts its own texts from the JSON elements into
// a vector line.
TEST(LibsvmFieldConversion, ValuesBuiltFromJson) {
  LogCapture logs;
  // No schema is needed, because the type, the JSON value and the field name are passed with each
  // call.
  const ConversionProbe probe;
  const auto convert = [&](int8_t type, const char* text) {
    return probe.JsonVal2FeaVal(type, json::parse(text), "f");
  };
  // These kinds yield the default value: the type is -1 and not the requested 0, and without
  // hashes the field adds nothing to a line.
  for (const char* kind : {"true", "null", "{}", "{\"a\": 1}"}) {
    const FeaValue value = convert(0, kind);
    EXPECT_EQ(value.GetType(), -1) << kind;
    EXPECT_TRUE((value.GetHash()).empty()) << kind;
  }
  // A leading float makes a float list, so both elements get stream texts.
  EXPECT_EQ(*convert(0, "[1.5, 2]").GetDiscreteValue(),
            (std::vector<std::string>{"1.5", "2"}));
  // A leading integer makes an integer list, so 1.5 is cut to 1 before it becomes a text. The same
  // two numbers in the other order give different features.
  EXPECT_EQ(*convert(0, "[2, 1.5]").GetDiscreteValue(),
            (std::vector<std::string>{"2", "1"}));
  // -4294967295 is 1 - 2^32, so its low 32 bits are 1.
  EXPECT_EQ(*convert(0, "-4294967295").GetDiscreteValue(),
            (std::vector<std::string>{"1"}));
  // The boolean counts as 1 and 0.5 is cut to 0 here, while the line for the same array in the
  // table above prints 0.500000.
  EXPECT_EQ(*convert(2, "[1, true, 0.5]").GetVecValue(),
            (std::vector<float>{1.0f, 1.0f, 0.0f}));
  // Truncation goes toward zero, so -2.9 becomes -2 and not -3.
  EXPECT_EQ(*convert(2, "[1, 2.9, -2.9]").GetVecValue(),
            (std::vector<float>{1.0f, 2.0f, -2.0f}));
  EXPECT_EQ(convert(1, "\"2.5\"").GetContinuous(), 2.5f);
  EXPECT_EQ(convert(1, "0.1").GetContinuous(), 0.1f);
  // 1e300 does not fit a 32-bit integer, and the message names the field from the last argument,
  // which lets a caller find the bad key.
  EXPECT_TRUE(tamsel_test::StartsWith(Thrown([&] { convert(0, "[1, 1e300]"); }),
                                      "invalid_argument: Field 'f'"));
}

}  // namespace
