// The fast record road against the reference road: for every record of a
// deterministic stream of generated records and of a list of hostile ones,
// under schemas with all slot kinds, feature hashes and dense indices, both
// roads must give the same line, or the fast road must decline the record
// without a log line, and the extractor must then give exactly what the
// reference road gives: line, exception kind and text, and log lines.
#include "tamsel/FastRecordPath.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <typeinfo>
#include <vector>

#include "recording_report.h"
#include "tamsel/FeaHash.h"
#include "tamsel/FeaValue.h"
#include "tamsel/LibsvmExtractor.h"
#include "test_support.h"

namespace {

using tamsel::LibsvmExtractor;
using tamsel_test::LogCapture;
using tamsel_test::RecordingReport;
using tamsel_test::TempFile;

// ---- What a call did
// ---------------------------------------------------------

struct Outcome {
  std::string line;
  std::string thrown;  // empty when nothing was thrown
  std::vector<std::string> logs;

  bool operator==(const Outcome& other) const {
    return line == other.line && thrown == other.thrown && logs == other.logs;
  }
};

// Every kind the extractor can throw, told apart as Python would (the JSON
// library's errors by id) and with the text a native caller sees.
std::string Describe(const std::function<void()>& body) {
  try {
    body();
  } catch (const char* text) {
    return std::string("const char*: ") + text;
  } catch (const std::string& text) {
    return "std::string: " + text;
  } catch (const nlohmann::json::exception& e) {
    return "json " + std::to_string(e.id) + ": " + e.what();
  } catch (const std::exception& e) {
    return std::string(typeid(e).name()) + ": " + e.what();
  }
  return "";
}

Outcome Run(LogCapture& logs, const std::function<std::string()>& body) {
  logs.Clear();
  Outcome outcome;
  outcome.thrown = Describe([&] { outcome.line = body(); });
  outcome.logs = logs.Lines();
  return outcome;
}

// Bytes that are not printable ASCII as \xHH, so that failures can be read.
std::string Printable(const std::string& text) {
  std::string shown;
  for (const char c : text.substr(0, 300)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f) {
      shown += c;
    } else {
      static const char kHex[] = "0123456789abcdef";
      shown += "\\x";
      shown += kHex[byte >> 4];
      shown += kHex[byte & 0xf];
    }
  }
  if (text.size() > 300) shown += "... (" + std::to_string(text.size()) + ")";
  return shown;
}

std::string Show(const Outcome& outcome) {
  std::string shown = "line '" + Printable(outcome.line) + "' thrown '" +
                      Printable(outcome.thrown) + "' logs [";
  for (const std::string& line : outcome.logs) shown += Printable(line) + "; ";
  return shown + "]";
}

// ---- The comparison --------------------------------------------------------

struct Tally {
  size_t records = 0;
  size_t fast = 0;  // records the fast road took
};

// Runs `record` down both roads and through the extractor's entry points;
// returns false (with a failure reported) on any difference.
bool Compare(const LibsvmExtractor& extractor, const std::string& record,
             LogCapture& logs, Tally* tally) {
  RecordingReport reference_report;
  const Outcome reference = Run(logs, [&] {
    return extractor.ExtractByReference(record, &reference_report);
  });

  // The fast road alone: takes the record with the reference line, or
  // declines it with nothing written and nothing logged. What it reports of
  // a record it takes is what the reference road reports.
  logs.Clear();
  std::string fast_line = "earlier text|";
  RecordingReport fast_report;
  const bool took =
      extractor.GetFastRecordPath().Extract(record, &fast_line, &fast_report);
  const std::vector<std::string> fast_logs = logs.Lines();
  EXPECT_TRUE(fast_logs.empty())
      << "the fast road logged on " << Printable(record);
  if (took) {
    EXPECT_EQ(Show(reference), Show(Outcome{fast_line.substr(13), "", {}}))
        << "the fast road took " << Printable(record);
    EXPECT_EQ(reference_report.Events(), fast_report.Events())
        << "the fast road reported otherwise on " << Printable(record);
  } else {
    EXPECT_EQ(fast_line, "earlier text|")
        << "the fast road wrote before declining " << Printable(record);
  }

  // Both entry points of the extractor give the reference outcome.
  const Outcome whole = Run(logs, [&] { return extractor.Extract(record); });
  EXPECT_EQ(Show(reference), Show(whole)) << "Extract of " << Printable(record);
  std::string appended = "earlier text|";
  RecordingReport report;
  Outcome appending = Run(logs, [&] {
    extractor.Extract(std::string_view(record), &appended, &report);
    return std::string();
  });
  EXPECT_EQ(appended.substr(0, 13), "earlier text|");
  appending.line = appended.substr(13);
  EXPECT_EQ(Show(reference), Show(appending))
      << "appending Extract of " << Printable(record);
  // A record may begin twice (the fast road declines it); what counts is
  // what the road that decided it reported.
  EXPECT_TRUE(report.Begun());
  if (reference.thrown.empty()) {
    EXPECT_EQ(reference_report.Events(), report.Events())
        << "reporting Extract of " << Printable(record);
  }

  ++tally->records;
  if (took) ++tally->fast;
  return !testing::Test::HasFailure();
}

// ---- Schemas
// -----------------------------------------------------------------

struct SchemaCase {
  const char* id;
  std::string schema;
  std::string label;
  // Least share of generated records the fast road must take (in percent),
  // so that a fast road that declines everything cannot pass.
  int least_fast_percent;
};

const SchemaCase kSchemas[] = {
    {"AllKinds",
     "c1 101 1 1\nc2 102 1 1\nd1 103 1000 0\nd2 104 7 0\nd3 105 1 0\n"
     "v1 106 3 2\nv2 107 1 2\nx 108 5 3\n",
     "click", 25},
    {"LabelIsAFeature", "c1 11 1 1\nd1 12 100 0\nv1 13 3 2\n", "d1", 25},
    {"SharedSlotIds",
     "d1 101 10 0\nc1 101 1 1\nv1 101 3 2\nd2 102 1000 0\nc2 102 1 1\n",
     "click", 5},
    {"NegativeAndZeroSlotIds", "d1 -11 100 0\nc1 -12 1 1\nv1 -13 3 2\n",
     "click", 10},
    {"SlotZero", "d1 0 100 0\nc1 5 1 1\nv1 7 3 2\n", "click", 10},
    {"OddBucketSizes", "d1 101 0 0\nd2 102 -5 0\nc1 103 1 1\nv1 104 0 2\n",
     "click", 0},
    {"WideContinuousSlot", "c1 101 4 1\nd1 102 10 0\n", "click", 0},
    {"NoSlotsEmptyLabel", "", "", 25},
};

// ---- Generated records ------------------------------------------------------

// splitmix64: the same stream on every platform.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }
  bool OneIn(size_t n) { return Below(n) == 0; }
  template <typename T>
  const T& Pick(const std::vector<T>& items) {
    return items[Below(items.size())];
  }

 private:
  uint64_t state_;
};

// Value texts that test the edges of both parsers and of every conversion.
const std::vector<std::string> kHostileValues = {
    // Integers at the edges of 32 and 64 bits, and beyond.
    "0",
    "-0",
    "2147483647",
    "2147483648",
    "-2147483648",
    "-2147483649",
    "4294967296",
    "4294967297",
    "-4294967295",
    "9223372036854775807",
    "9223372036854775808",
    "-9223372036854775808",
    "-9223372036854775809",
    "18446744073709551615",
    "18446744073709551616",
    "123456789012345678901234567890",
    "16777217",
    "-16777217",
    // Floating-point numbers at the edges of float and double.
    "-0.0",
    "0.0",
    "1e400",
    "-1e400",
    "1e-400",
    "-1e-400",
    "3.4028234663852886e38",
    "3.4028235677973366e38",
    "3.5e38",
    "-3.5e38",
    "1.1754943508222875e-38",
    "1.401298464324817e-45",
    "7e-46",
    "4.9e-324",
    "2.4e-324",
    "1.7976931348623157e308",
    "1.7976931348623159e308",
    "0.1",
    "1e-7",
    "1E5",
    "1e+5",
    "-1.5e-3",
    "2147483647.5",
    "-2147483648.5",
    "2147483648.0",
    "-2147483649.0",
    "1e300",
    "0.30000000000000004",
    "9007199254740993",
    "9007199254740993.0",
    "1.00000000000000000000001",
    // Malformed numbers.
    "01",
    "-",
    "1.",
    ".5",
    "+1",
    "1e",
    "0x10",
    "NaN",
    "Infinity",
    "-01",
    // Other kinds.
    "null",
    "true",
    "false",
    "{}",
    "{\"a\": [1, {\"b\": null}]}",
    "[]",
    "[[]]",
    "[{}]",
    "[null]",
    "[true]",
    "[false, 1]",
    "[[1], 2]",
    "[1, \"a\"]",
    "[\"a\", 1]",
    "[\"a\", null]",
    "[1.5, null]",
    "[1.5, \"x\"]",
    "[\"1.5\", \"2\", \"3\"]",
    "[1, 1e300, 2]",
    "[1, 2147483648.0, 3]",
    "[1, -2147483649.0]",
    "[1, 2.9, -2.9]",
    "[2.5, 1, true]",
    "[1, true, 0.5]",
    "[18446744073709551615, -1, 0]",
    "[-0, -0.0, 0]",
    "[1e-400, 3.5e38, 1]",
    "[1.5]",
    "[2.0, 1234567.0]",
    "[0.00001, 1e-7, 123456789.0]",
    "[1, 2, 3]",
    "[\"a\", \"a\"]",
    "[\"x\", \"a\", \"b\", \"x\"]",
    // Strings: escapes, NUL, surrogates, UTF-8 well and ill formed.
    "\"\"",
    "\"pos\"",
    "\"a b\\\"c\"",
    "\"\\u0000\"",
    "\"a\\u0000b\"",
    "\"\\uD83D\\uDE00\"",
    "\"\\ud800\\udc00\"",
    "\"\\uD800\"",
    "\"\\uDC00\"",
    "\"\\uD800\\u0041\"",
    "\"\\uDC00\\uD800\"",
    "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"",
    "\"\\x\"",
    "\"\\u12\"",
    "\"\xC3\xA9t\xC3\xA9\"",
    "\"\xE2\x82\xAC\"",
    "\"\xF0\x9F\x98\x80\"",
    "\"\xFF\"",
    "\"\xC3\"",
    "\"\xED\xA0\x80\"",
    "\"\xF4\x90\x80\x80\"",
    "\"\xC0\xAF\"",
    "\"\xE0\x80\xAF\"",
    "\"a\tb\"",
    "\"a\x01\"",
    "\"\x7f\"",
    "\"unterminated",
    // Texts of continuous slots: numbers with leading blanks and trailing
    // letters, no number, out of float range, special words.
    "\"3.5\"",
    "\" 2.5abc\"",
    "\"  -3.25\"",
    "\"abc\"",
    "\"1e99\"",
    "\"1e-50\"",
    "\"nan\"",
    "\"-inf\"",
    "\"0x1p3\"",
    "\"1.5\\u00002\"",
    "\"\\t7\"",
};

std::string RandomWord(Random& random) {
  static const std::string kLetters = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string word;
  const size_t length = random.Below(12);
  for (size_t i = 0; i < length; ++i) word += kLetters[random.Below(36)];
  return word;
}

std::string RandomNumber(Random& random) {
  switch (random.Below(6)) {
    case 0:
      return std::to_string(static_cast<int64_t>(random.Below(2000)) - 1000);
    case 1:
      return std::to_string(random.Below(100)) + "." +
             std::to_string(random.Below(1000000));
    case 2:
      return "-" + std::to_string(random.Below(1000)) + "." +
             std::to_string(random.Below(100)) + "e" +
             std::to_string(static_cast<int64_t>(random.Below(80)) - 40);
    case 3:
      return std::to_string(static_cast<int64_t>(random.Next()));
    case 4:
      return std::to_string(random.Below(2));
    default:
      return std::to_string(random.Below(100000)) + ".0";
  }
}

std::string Space(Random& random) {
  static const std::vector<std::string> kSpaces = {
      "", "", "", " ", "  ", "\t", "\n", "\r\n", " \r"};
  return random.OneIn(500) ? "\f" : random.Pick(kSpaces);
}

std::string RandomArray(Random& random, size_t length,
                        const std::function<std::string()>& element) {
  std::string text = "[" + Space(random);
  for (size_t i = 0; i < length; ++i) {
    if (i > 0) text += "," + Space(random);
    text += element() + Space(random);
  }
  return text + "]";
}

// A value that suits the slot kind most of the time.
std::string PlausibleValue(Random& random, int kind, int bucket_size) {
  switch (kind) {
    case 0:  // discrete
      switch (random.Below(5)) {
        case 0:
          return RandomNumber(random);
        case 1:
          return RandomArray(random, 1 + random.Below(4),
                             [&] { return "\"" + RandomWord(random) + "\""; });
        case 2:
          return RandomArray(random, 1 + random.Below(3),
                             [&] { return RandomNumber(random); });
        default:
          return "\"" + RandomWord(random) + "\"";
      }
    case 1:  // continuous
      return random.OneIn(8) ? "\"" + RandomNumber(random) + "\""
                             : RandomNumber(random);
    case 2:  // vector
      return RandomArray(
          random,
          random.OneIn(10) ? random.Below(5) : static_cast<size_t>(bucket_size),
          [&] {
            return random.OneIn(20)
                       ? std::string(random.OneIn(2) ? "true" : "false")
                       : RandomNumber(random);
          });
    case -1:  // the label
      return random.OneIn(4) ? "\"" + RandomWord(random) + "\""
                             : RandomNumber(random);
    default:  // slots of other types carry values of no kind
      return random.Pick(std::vector<std::string>{"null", "true", "{}"});
  }
}

struct Field {
  std::string name;
  int kind;  // slot type, or -1 for the label and unknown keys
  int bucket_size;
};

// A key as JSON text; now and then with its letters escaped.
std::string KeyText(Random& random, const std::string& name) {
  if (!random.OneIn(40)) return "\"" + name + "\"";
  std::string text = "\"";
  for (const char c : name) {
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\u%04x",
                  static_cast<unsigned char>(c));
    text += random.OneIn(2) ? std::string(escaped) : std::string(1, c);
  }
  return text + "\"";
}

std::string RandomRecord(Random& random, const std::vector<Field>& fields) {
  // Now and then a record that is not an object.
  if (random.OneIn(60)) return Space(random) + random.Pick(kHostileValues);
  std::vector<std::string> members;
  for (const Field& field : fields) {
    if (random.OneIn(4)) continue;
    const size_t copies = random.OneIn(50) ? 2 : 1;  // a key given twice
    for (size_t i = 0; i < copies; ++i) {
      const std::string value =
          random.OneIn(15)
              ? random.Pick(kHostileValues)
              : PlausibleValue(random, field.kind, field.bucket_size);
      members.push_back(KeyText(random, field.name) + Space(random) + ":" +
                        Space(random) + value);
    }
  }
  if (random.OneIn(3)) members.push_back("\"other\": " + RandomNumber(random));
  if (random.OneIn(5)) {
    members.push_back("\"nested\": {\"c1\": [1, 2], \"x\": {\"y\": null}}");
  }
  // Shuffle.
  for (size_t i = members.size(); i > 1; --i) {
    std::swap(members[i - 1], members[random.Below(i)]);
  }
  std::string text = Space(random) + "{" + Space(random);
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) text += Space(random) + "," + Space(random);
    text += members[i];
  }
  text += Space(random) + "}" + Space(random);
  // Now and then damage the whole text.
  switch (random.Below(120)) {
    case 0:
      return "\xEF\xBB\xBF" + text;  // byte order mark
    case 1:
      return text + " x";  // trailing garbage
    case 2:
      return text + ",";
    case 3:
      return "/* c */" + text;
    case 4:
      return text.substr(0, random.Below(text.size() + 1));  // cut short
    case 5:
      if (!text.empty()) {
        text[random.Below(text.size())] = static_cast<char>(random.Next());
      }
      return text;
    case 6:
      return text + "\n" + text;  // two documents
    default:
      return text;
  }
}

std::vector<Field> FieldsOf(const SchemaCase& schema) {
  std::vector<Field> fields;
  std::istringstream lines(schema.schema);
  for (std::string name, slot, size, kind;
       lines >> name >> slot >> size >> kind;) {
    fields.push_back({name, std::stoi(kind), std::stoi(size)});
  }
  fields.push_back({schema.label, -1, 0});
  fields.push_back({"unknown", -1, 0});
  return fields;
}

// Records that earlier found a difference between the roads, and records
// whose whole text is hostile.
std::vector<std::string> HostileRecords(const std::vector<Field>& fields) {
  std::vector<std::string> records = {
      "",
      " ",
      "\xEF\xBB\xBF{}",
      "{} x",
      "{},",
      "{\"a\": 1,}",
      "/* c */ {}",
      "[1, 2]",
      "3",
      "null",
      "\"click\"",
      "-0",
      "1e400",
      "{\"a\" 1}",
      "{\"a\": 1}}",
      "\t\n\r {\t\n\r}\t\n\r ",
      "{\f}",
      "\xEF\xBB\xBF",
      "{\"\": 5}",
      "{\"\\u0000\": 5}",
  };
  std::string deep;
  for (int i = 0; i < 3000; ++i) deep += "[";
  for (int i = 0; i < 3000; ++i) deep += "]";
  records.push_back(deep);
  records.push_back("{\"n\": " + deep + "}");
  const std::string long_text(200000, 'q');
  for (const Field& field : fields) {
    const std::string key = "\"" + field.name + "\"";
    for (const std::string& value : kHostileValues) {
      records.push_back("{" + key + ": " + value + "}");
    }
    records.push_back("{" + key + ": \"" + long_text + "\"}");
    records.push_back("{" + key + ": " + deep + "}");
    records.push_back("{" + key + ": 1, " + key + ": 2}");
    records.push_back("{" + key + ": [1, 2, 3], " + key + ": \"a\"}");
    records.push_back("{\t" + key + "\n:\r[\n1\t,2 ,\r3 ]\n}");
  }
  return records;
}

// Shown in test failure messages.
void PrintTo(const SchemaCase& schema, std::ostream* out) { *out << schema.id; }

class RoadsAgree : public testing::TestWithParam<std::tuple<SchemaCase, bool>> {
};

TEST_P(RoadsAgree, OnGeneratedAndHostileRecords) {
  const SchemaCase& schema = std::get<0>(GetParam());
  const bool index = std::get<1>(GetParam());
  const TempFile file(schema.schema);
  LogCapture logs;
  const LibsvmExtractor extractor(file.path(), schema.label, index);
  const std::vector<Field> fields = FieldsOf(schema);

  Tally hostile;
  for (const std::string& record : HostileRecords(fields)) {
    if (!Compare(extractor, record, logs, &hostile)) return;
  }
  Tally generated;
  Random random(20261216);
  for (int i = 0; i < 4000; ++i) {
    if (!Compare(extractor, RandomRecord(random, fields), logs, &generated)) {
      return;
    }
  }
  EXPECT_GE(generated.fast * 100,
            generated.records * static_cast<size_t>(schema.least_fast_percent))
      << generated.fast << " of " << generated.records
      << " generated records took the fast road";
}

INSTANTIATE_TEST_SUITE_P(
    Schemas, RoadsAgree,
    testing::Combine(testing::ValuesIn(kSchemas), testing::Bool()),
    [](const testing::TestParamInfo<RoadsAgree::ParamType>& info) {
      return std::string(std::get<0>(info.param).id) +
             (std::get<1>(info.param) ? "DenseIndices" : "FeatureHashes");
    });

// ---- Cases the fast road must take
// -------------------------------------------

TEST(FastRecordPath, TakesOrdinaryRecordsOfTheWorkedSchema) {
  const TempFile file("age 101 1 1\ncity 102 100 0\nemb 103 3 2\n");
  LogCapture logs;
  for (const bool index : {false, true}) {
    const LibsvmExtractor extractor(file.path(), "click", index);
    std::string line;
    EXPECT_TRUE(extractor.GetFastRecordPath().Extract(
        R"({"click": 1, "age": 25, "emb": [0.5, 1, -2], "other": "x"})",
        &line));
    EXPECT_EQ(line, index ? "1.000000 1:25.000000 102:0.500000 103:1.000000 "
                            "104:-2.000000 "
                          : "1.000000 101000:25.000000 103000:0.500000 "
                            "103001:1.000000 103002:-2.000000 ");
  }
}

// A report holds each value's text as it is hashed: a string as it is,
// an integer in decimal, a float as "%f" writes it, the elements of a float
// list as "%g" writes them; and the hashes and buckets of the other slots.
// One that declines the fields of two slots holds none of their features;
// one that keeps no fields holds the same features and no field.
TEST(FastRecordPath, ReportsHoldValuesAsHashed) {
  const TempFile file("age 101 1 1\ncity 102 100 0\nemb 103 3 2\n");
  LogCapture logs;
  const LibsvmExtractor extractor(file.path(), "click", false);
  const auto feature = [](const std::string& text, int64_t id) {
    const int64_t hash = tamsel::FeaValue::StringHash(text);
    return "feature 1 '" + text + "' " + std::to_string(hash) + " " +
           std::to_string(id - 102000) + " " + std::to_string(id);
  };
  struct Case {
    const char* city;
    std::vector<std::string> texts;
  };
  for (const Case& value : std::vector<Case>{{R"("Paris")", {"Paris"}},
                                             {"7", {"7"}},
                                             {"2.5", {"2.500000"}},
                                             {"[2.5, 3]", {"2.5", "3"}},
                                             {"[7, 8.9]", {"7", "8"}},
                                             {R"(["a", "a"])", {"a", "a"}}}) {
    const std::string record =
        std::string(R"({"click": 1, "age": 25, "city": )") + value.city +
        R"(, "emb": [0.5, 1, -2]})";
    std::vector<std::string> expected = {"feature 0 '' 1 0 101000",
                                         "feature 2 '' 3 0 103000",
                                         "feature 2 '' 4 1 103001",
                                         "feature 2 '' 5 2 103002",
                                         "field 0",
                                         "field 1",
                                         "field 2"};
    for (const std::string& text : value.texts) {
      const std::vector<int64_t> ids =
          tamsel::FeaHash(file.path()).FeaRegister("city", text);
      expected.push_back(feature(text, ids.at(0)));
    }
    std::sort(expected.begin(), expected.end());
    RecordingReport fast;
    std::string line;
    EXPECT_TRUE(extractor.GetFastRecordPath().Extract(record, &line, &fast));
    EXPECT_EQ(fast.Events(), expected) << record;
    RecordingReport reference;
    extractor.ExtractByReference(record, &reference);
    EXPECT_EQ(reference.Events(), expected) << record;

    std::vector<std::string> wanted_city;
    for (const std::string& event : expected) {
      if (event.rfind("feature 0", 0) != 0 &&
          event.rfind("feature 2", 0) != 0) {
        wanted_city.push_back(event);
      }
    }
    RecordingReport fast_city;
    RecordingReport reference_city;
    for (RecordingReport* report : {&fast_city, &reference_city}) {
      report->Decline(0);
      report->Decline(2);
    }
    EXPECT_TRUE(
        extractor.GetFastRecordPath().Extract(record, &line, &fast_city));
    EXPECT_EQ(fast_city.Events(), wanted_city) << record;
    extractor.ExtractByReference(record, &reference_city);
    EXPECT_EQ(reference_city.Events(), wanted_city) << record;

    std::vector<std::string> features_only;
    for (const std::string& event : expected) {
      if (event.rfind("field", 0) != 0) features_only.push_back(event);
    }
    RecordingReport fast_values(false);
    RecordingReport reference_values(false);
    EXPECT_TRUE(
        extractor.GetFastRecordPath().Extract(record, &line, &fast_values));
    EXPECT_EQ(fast_values.Events(), features_only) << record;
    extractor.ExtractByReference(record, &reference_values);
    EXPECT_EQ(reference_values.Events(), features_only) << record;
  }
}

// Both roads report the same fields whether a schema's slots fit one word of
// fields (the fast road then notes a record's fields at once) or not.
TEST(FastRecordPath, ReportsTheFieldsOfNarrowAndWideSchemas) {
  LogCapture logs;
  for (const size_t slots : {size_t{64}, size_t{70}}) {
    std::string schema;
    for (size_t i = 0; i < slots; ++i) {
      // Slot ids in the reverse of schema order, so that the fast road meets
      // the slots in another order than their positions.
      schema +=
          "s" + std::to_string(i) + " " + std::to_string(500 - i) + " 10 0\n";
    }
    const TempFile file(schema);
    const LibsvmExtractor extractor(file.path(), "click", false);
    for (const std::vector<size_t>& held :
         std::vector<std::vector<size_t>>{{0, 5, slots - 1}, {63}, {}}) {
      std::string record = R"({"click": 1)";
      std::vector<std::string> fields;
      for (const size_t slot : held) {
        record += ", \"s" + std::to_string(slot) + "\": \"v\"";
        fields.push_back("field " + std::to_string(slot));
      }
      record += "}";
      RecordingReport fast;
      std::string line;
      EXPECT_TRUE(extractor.GetFastRecordPath().Extract(record, &line, &fast));
      RecordingReport reference;
      extractor.ExtractByReference(record, &reference);
      EXPECT_EQ(fast.Events(), reference.Events()) << slots << " " << record;
      std::vector<std::string> fast_fields;
      for (const std::string& event : fast.Events()) {
        if (event.rfind("field", 0) == 0) fast_fields.push_back(event);
      }
      std::sort(fields.begin(), fields.end());
      EXPECT_EQ(fast_fields, fields) << slots << " " << record;
    }
  }
}

TEST(FastRecordPath, DeclinesWhatLogsOrThrows) {
  const TempFile file("age 101 1 1\ncity 102 100 0\nemb 103 3 2\n");
  LogCapture logs;
  const LibsvmExtractor extractor(file.path(), "click", false);
  logs.Clear();
  for (const char* record :
       {R"({"city": []})", R"({"age": [1]})", R"({"emb": 5})",
        R"({"emb": [1, 2]})", R"({"emb": ["1", "2", "3"]})",
        R"({"age": "abc"})", R"({"city": [1, 1e300]})",
        R"({"age": 1, "age": 2})", R"({"click": 1, "click": 2})",
        "\xEF\xBB\xBF{}", R"({"a": 1} x)"}) {
    std::string line = "kept";
    EXPECT_FALSE(extractor.GetFastRecordPath().Extract(record, &line))
        << record;
    EXPECT_EQ(line, "kept");
  }
  EXPECT_TRUE(logs.Lines().empty());
}

TEST(FastRecordPath, WideContinuousSlotSendsEveryRecordToTheReference) {
  const TempFile file("p 102 4 1\nc 101 10 0\n");
  LogCapture logs;
  const LibsvmExtractor extractor(file.path(), "click", false);
  EXPECT_FALSE(extractor.GetFastRecordPath().Enabled());
}

// Several threads share one extractor; each has its own parser and scratch.
TEST(FastRecordPath, ThreadsShareOneExtractor) {
  const TempFile file(kSchemas[0].schema);
  LogCapture logs;
  const LibsvmExtractor extractor(file.path(), "click", true);
  const std::vector<Field> fields = FieldsOf(kSchemas[0]);
  Random random(7);
  std::vector<std::string> records;
  for (int i = 0; i < 2000; ++i) {
    const std::string record = RandomRecord(random, fields);
    std::string line;
    if (extractor.GetFastRecordPath().Extract(record, &line)) {
      records.push_back(record);
    }
  }
  std::vector<std::string> expected;
  for (const std::string& record : records) {
    expected.push_back(extractor.ExtractByReference(record));
  }
  std::vector<std::string> got[2];
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (const std::string& record : records) {
        std::string line;
        extractor.Extract(std::string_view(record), &line);
        got[t].push_back(line);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(got[0], expected);
  EXPECT_EQ(got[1], expected);
}

}  // namespace
