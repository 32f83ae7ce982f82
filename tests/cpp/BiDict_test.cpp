/*
 * Exercises BiDict through its public calls: a schema of column names is given at construction,
 * Register adds one record across the columns, Map looks a key up from one column to another, and
 * Persistence prints the entries. The failure helpers turn what is thrown into text, so that a
 * test can compare it like any other value. Printed entries are captured from standard output and
 * mostly compared sorted, which keeps those tests free of the print order. The later tests cover
 * schemas with no, one, three or repeated columns.
 */
#include "tamsel/BiDict.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using tamsel::BiDict;
using tamsel_test::CapturedStdout;
using tamsel_test::LogCapture;

using Strings = std::vector<std::string>;

// The adjacent literals join into one text, and the run of blanks before "schema" belongs to it:
// the tests compare the whole message.
const char kLengthError[] =
    "The element number of record should be same with         schema field "
    "number.";
const char kNoDictError[] =
    "No schema or dict has been registered/initialized.";

// The text of the std::string that Map throws for a missing column pair.
std::string MapFailure(const BiDict& dict, const std::string& from,
                       const std::string& to) {
  // Map throws a std::string, which is no std::exception; an exception of another type passes
  // through this handler and fails the calling test.
  try {
    dict.Map(from, to, "key");
  } catch (const std::string& message) {
    return message;
  }
  return "<nothing thrown>";
}

// Register throws a const char*, unlike Map, and a std::string handler would not catch that, so
// the two failure helpers cannot share one catch clause.
std::string RegisterFailure(BiDict& dict, const Strings& record) {
  try {
    dict.Register(record);
  } catch (const char* message) {
    return message;
  }
  return "<nothing thrown>";
}

// Whether the inner dictionary (from, to) exists: a lookup of an unknown key
// answers empty there and throws otherwise.
bool HasInnerDict(const BiDict& dict, const std::string& from,
                  const std::string& to) {
  // The probe misses on purpose, and a miss in an existing dictionary logs an error line.
  LogCapture quiet;
  try {
    // The hex escape ends before 'n', which is no hex digit, so the key starts with the single
    // byte 1, unlike the keys the tests register.
    dict.Map(from, to, "\x01never-a-key");
    return true;
  } catch (const std::string&) {
    return false;
  }
}

// A closing newline adds no empty line, and empty text gives an empty list.
std::vector<std::string> SortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// googletest builds a new fixture object for each test, so records registered in one test are not
// seen by the next.
class SlotNameDict : public testing::Test {
 protected:
  BiDict dict_{Strings{"fea_name", "slot"}};
};

TEST_F(SlotNameDict, ConstructionMakesBothDirections) {
  EXPECT_TRUE(HasInnerDict(dict_, "fea_name", "slot"));
  EXPECT_TRUE(HasInnerDict(dict_, "slot", "fea_name"));
  // Both dictionaries exist and have just been probed, yet nothing is printed: neither
  // construction nor a failed lookup leaves an entry.
  EXPECT_EQ(CapturedStdout([&] { dict_.Persistence(""); }), "");
}

TEST_F(SlotNameDict, LooksUpBothWays) {
  EXPECT_EQ(dict_.Register({"age", "101"}), 0);
  EXPECT_EQ(dict_.Map("slot", "fea_name", "101"),
            (std::vector<std::string>{"age"}));
  EXPECT_EQ(dict_.Map("fea_name", "slot", "age"),
            (std::vector<std::string>{"101"}));
}

TEST_F(SlotNameDict, ValuesKeepRegistrationOrderAndDuplicates) {
  dict_.Register({"age", "101"});
  dict_.Register({"height", "101"});
  dict_.Register({"age", "101"});
  // Three records share slot 101, so it collects age, height, age in that order; the repeated pair
  // is stored again, not merged.
  EXPECT_EQ(dict_.Map("slot", "fea_name", "101"),
            (std::vector<std::string>{"age", "height", "age"}));
  EXPECT_EQ(dict_.Map("fea_name", "slot", "age"),
            (std::vector<std::string>{"101", "101"}));
  EXPECT_EQ(dict_.Map("fea_name", "slot", "height"),
            (std::vector<std::string>{"101"}));
}

TEST_F(SlotNameDict, UnknownKeyLogsEveryTimeAndAnswersEmpty) {
  dict_.Register({"age", "101"});
  LogCapture logs;
  EXPECT_TRUE((dict_.Map("slot", "fea_name", "7")).empty());
  EXPECT_TRUE((dict_.Map("slot", "fea_name", "7")).empty());
  // Keys are compared as text: 0101 is not 101, "Age" is not "age".
  EXPECT_TRUE((dict_.Map("slot", "fea_name", "0101")).empty());
  EXPECT_TRUE((dict_.Map("fea_name", "slot", "Age")).empty());
  // Braces in a key are not format placeholders.
  EXPECT_TRUE((dict_.Map("fea_name", "slot", "{0} {}")).empty());
  // Comparing the whole list checks order and count too: the repeated lookup of 7 must give two
  // lines.
  EXPECT_EQ(logs.Lines(),
            (std::vector<std::string>{
                "error In inner dict 'slot2fea_name', no key 7",
                "error In inner dict 'slot2fea_name', no key 7",
                "error In inner dict 'slot2fea_name', no key 0101",
                "error In inner dict 'fea_name2slot', no key Age",
                "error In inner dict 'fea_name2slot', no key {0} {}"}));
}

TEST_F(SlotNameDict, MissingColumnPairThrowsString) {
  EXPECT_EQ(MapFailure(dict_, "slot", "slot"),
            "No dict can mapping from slot to slot");
  EXPECT_EQ(MapFailure(dict_, "slot", "fea_hash"),
            "No dict can mapping from slot to fea_hash");
  // An empty column name leaves two blanks in a row in the message.
  EXPECT_EQ(MapFailure(dict_, "", "slot"), "No dict can mapping from  to slot");
}

TEST_F(SlotNameDict, WrongRecordLengthThrowsAndChangesNothing) {
  dict_.Register({"age", "101"});
  EXPECT_EQ(RegisterFailure(dict_, {"x", "y", "z"}), kLengthError);
  EXPECT_EQ(RegisterFailure(dict_, {"x"}), kLengthError);
  EXPECT_EQ(RegisterFailure(dict_, {}), kLengthError);
  // Only the entries of the valid record remain; a length check made after the first insertion
  // would leave traces of "x" here.
  EXPECT_EQ(SortedLines(CapturedStdout([&] { dict_.Persistence(""); })),
            (std::vector<std::string>{"dbg: fea_name2slot: key=age, val=101",
                                      "dbg: slot2fea_name: key=101, val=age"}));
}

TEST_F(SlotNameDict, PersistencePrintsFirstValuesAndWritesNoFile) {
  dict_.Register({"age", "101"});
  dict_.Register({"height", "101"});
  dict_.Register({"w", "7"});
  // The working directory may already hold such a file, so its absence is checked below only if it
  // was absent before the call.
  const bool existed = std::ifstream("./default.txt").good();
  std::string result;
  const std::string printed =
      CapturedStdout([&] { result = dict_.Persistence(""); });
  EXPECT_EQ(result, "./default.txt");
  // Slot 101 holds age and height, but only age, the first, is printed for it.
  EXPECT_EQ(SortedLines(printed),
            (std::vector<std::string>{"dbg: fea_name2slot: key=age, val=101",
                                      "dbg: fea_name2slot: key=height, val=101",
                                      "dbg: fea_name2slot: key=w, val=7",
                                      "dbg: slot2fea_name: key=101, val=age",
                                      "dbg: slot2fea_name: key=7, val=w"}));
  if (!existed) {
    EXPECT_FALSE(std::ifstream("./default.txt").good());
  }

  // A non-empty path prints the same lines and answers an empty name.
  const std::string path = testing::TempDir() + "tamsel_bidict_dump.txt";
  // Removes what an earlier run may have left, so that the check after the call can tell whether
  // Persistence created the file.
  std::remove(path.c_str());
  const std::string printed_again =
      CapturedStdout([&] { result = dict_.Persistence(path); });
  EXPECT_EQ(result, "");
  // Compared unsorted: two calls on an unchanged dictionary must print in the same order.
  EXPECT_EQ(printed_again, printed);
  EXPECT_FALSE(std::ifstream(path).good());
}

TEST(BiDictPersistence, NameFormsTheDefaultFileName) {
  const BiDict dict({"a", "b"}, "mine");
  std::string result;
  EXPECT_EQ(CapturedStdout([&] { result = dict.Persistence(""); }), "");
  EXPECT_EQ(result, "./mine.txt");
}

// ---- Unusual schemas
// ---------------------------------------------------------

TEST(BiDictSchemas, EmptySchemaStoresNothing) {
  BiDict dict(Strings{});
  // A record of no elements matches a schema of no columns, so it is accepted with 0, while one
  // element is already a length error.
  EXPECT_EQ(dict.Register({}), 0);
  EXPECT_EQ(RegisterFailure(dict, {"x"}), kLengthError);
  EXPECT_EQ(MapFailure(dict, "a", "b"), "No dict can mapping from a to b");
  EXPECT_EQ(CapturedStdout([&] { dict.Persistence(""); }), "");
}

TEST(BiDictSchemas, OneColumnStoresNothing) {
  BiDict dict(Strings{"a"});
  EXPECT_EQ(dict.Register({"x"}), 0);
  EXPECT_EQ(MapFailure(dict, "a", "a"), "No dict can mapping from a to a");
  EXPECT_EQ(CapturedStdout([&] { dict.Persistence(""); }), "");
}

TEST(BiDictSchemas, TwoEqualColumnsCannotRegister) {
  BiDict dict(Strings{"a", "a"});
  // The record has the right length, so the failure is the missing dictionary: two equal names
  // form no pair at construction.
  EXPECT_EQ(RegisterFailure(dict, {"x", "y"}), kNoDictError);
  EXPECT_EQ(MapFailure(dict, "a", "a"), "No dict can mapping from a to a");
  EXPECT_EQ(CapturedStdout([&] { dict.Persistence(""); }), "");
}

TEST(BiDictSchemas, RepeatedColumnGetsItsPairOnRegistration) {
  BiDict dict(Strings{"a", "b", "a"});
  EXPECT_TRUE(HasInnerDict(dict, "a", "b"));
  EXPECT_TRUE(HasInnerDict(dict, "b", "a"));
  // Construction skips the pair of equal names; the registration below creates it, since a and b
  // already gave this schema its dictionaries.
  EXPECT_FALSE(HasInnerDict(dict, "a", "a"));

  EXPECT_EQ(dict.Register({"x", "y", "z"}), 0);
  EXPECT_EQ(dict.Map("a", "b", "x"), (std::vector<std::string>{"y"}));
  EXPECT_EQ(dict.Map("a", "b", "z"), (std::vector<std::string>{"y"}));
  EXPECT_EQ(dict.Map("b", "a", "y"), (std::vector<std::string>{"x", "z"}));
  // Columns 0 and 2 are both "a", so x and z map to each other; neither maps to itself, because a
  // position is not paired with itself.
  EXPECT_EQ(dict.Map("a", "a", "x"), (std::vector<std::string>{"z"}));
  EXPECT_EQ(dict.Map("a", "a", "z"), (std::vector<std::string>{"x"}));
}

TEST(BiDictSchemas, ThreeColumnsMapEveryPair) {
  BiDict dict(Strings{"a", "b", "c"});
  dict.Register({"1", "2", "3"});
  EXPECT_EQ(dict.Map("a", "c", "1"), (std::vector<std::string>{"3"}));
  EXPECT_EQ(dict.Map("c", "b", "3"), (std::vector<std::string>{"2"}));
  // Three columns give 3 * 2 = 6 ordered pairs, and the one record puts one entry in each.
  EXPECT_EQ(SortedLines(CapturedStdout([&] { dict.Persistence(""); })),
            (std::vector<std::string>{
                "dbg: a2b: key=1, val=2", "dbg: a2c: key=1, val=3",
                "dbg: b2a: key=2, val=1", "dbg: b2c: key=2, val=3",
                "dbg: c2a: key=3, val=1", "dbg: c2b: key=3, val=2"}));
}

// The inner dictionary name of two column positions.
class DictNameProbe : public BiDict {
 public:
  using BiDict::BiDict;
  using BiDict::Indexs2DictName;
};

TEST(BiDictSchemas, InnerDictNameOfPositions) {
  const DictNameProbe dict(Strings{"fea_hash", "fea_index"});
  EXPECT_EQ(dict.Indexs2DictName(0, 1), "fea_hash2fea_index");
  EXPECT_EQ(dict.Indexs2DictName(1, 0), "fea_index2fea_hash");
  // None of these schemas has an inner dictionary after construction, so the name lookup throws
  // even where position 0 exists.
  for (const Strings& schema : {Strings{}, Strings{"a"}, Strings{"a", "a"}}) {
    const DictNameProbe empty(schema);
    try {
      empty.Indexs2DictName(0, 0);
      ADD_FAILURE() << "nothing thrown";
    } catch (const char* message) {
      // Compares the characters; == on two const char* would compare addresses.
      EXPECT_STREQ(message, kNoDictError);
    }
  }
}

}  // namespace
