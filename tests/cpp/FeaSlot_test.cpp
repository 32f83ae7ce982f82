/*
 * Pins down the observable behaviour of FeaSlot: its stored definition, printed and logged text,
 * and the mapping from hash to bucket. Each test builds its own slots, so nothing carries over
 * between tests. A value goes in through ValRegister with a hash and comes back through
 * GetBucketID as a one-element vector. Where log lines matter, a LogCapture is created before the
 * slot, because the constructor itself can log.
 */
#include "tamsel/FeaSlot.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>

#include "test_support.h"

namespace {

using tamsel::FeaSlot;
using tamsel_test::CapturedStdout;
using tamsel_test::LogCapture;

// The 64-bit minimum has no positive counterpart in int64_t, so negating a hash before taking its
// remainder would overflow.
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int32_t kInt32Min = std::numeric_limits<int32_t>::min();
constexpr int32_t kInt32Max = std::numeric_limits<int32_t>::max();

// Captured lines start with the level, here "error", and are compared whole, so any change of
// wording fails the tests.
const char kContinuousCheck[] =
    "error The bucket-size of type 1 slot (continuous feature slot) must be 1.";

TEST(FeaSlotDefinition, DefaultSlot) {
  const FeaSlot slot;
  EXPECT_EQ(slot.GetName(), "");
  EXPECT_EQ(slot.GetSlotID(), -1);
  EXPECT_EQ(slot.GetBucketSize(), -1);
  EXPECT_EQ(slot.GetType(), 0);
  EXPECT_EQ(CapturedStdout([&] { slot.Info(); }),
            "SlotFea:\n\tname: \n\tslot_id: -1\n\tbucket_size: -1\n"
            "\tslot_type: 0\n");
}

TEST(FeaSlotDefinition, InfoPrintsTheDefinition) {
  LogCapture logs;
  EXPECT_EQ(CapturedStdout([] { FeaSlot("city", 102, 100, 0).Info(); }),
            "SlotFea:\n\tname: city\n\tslot_id: 102\n\tbucket_size: 100\n"
            "\tslot_type: 0\n");
  // Negative ids, sizes and types are accepted without a log line, and the type prints as a
  // number, not as a character.
  EXPECT_EQ(CapturedStdout([] { FeaSlot("n", -12, kInt32Min, -1).Info(); }),
            "SlotFea:\n\tname: n\n\tslot_id: -12\n\tbucket_size: -2147483648\n"
            "\tslot_type: -1\n");
  EXPECT_TRUE((logs.Lines()).empty());
}

TEST(FeaSlotDefinition, ContinuousSlotWithWideBucketLogsAndKeepsIt) {
  LogCapture logs;
  const FeaSlot slot("price", 7, 4, 1);
  EXPECT_EQ(logs.Lines(), (std::vector<std::string>{kContinuousCheck}));
  // The failed check only logs: construction succeeds and the size stays 4 instead of being
  // corrected to 1.
  EXPECT_EQ(slot.GetBucketSize(), 4);
  EXPECT_EQ(CapturedStdout([&] { slot.Info(); }),
            "SlotFea:\n\tname: price\n\tslot_id: 7\n\tbucket_size: 4\n"
            "\tslot_type: 1\n");
  // A copy runs the check again.
  const FeaSlot copy(slot);
  EXPECT_EQ(logs.Lines(),
            (std::vector<std::string>{kContinuousCheck, kContinuousCheck}));

  // Drops the two earlier errors so the final check covers just the next three slots. The type 2
  // slot shows that a size of 4 is fine outside type 1.
  logs.Clear();
  const FeaSlot fine("price", 7, 1, 1);
  const FeaSlot fine_copy(fine);
  const FeaSlot vector("emb", 8, 4, 2);
  EXPECT_TRUE((logs.Lines()).empty());
}

TEST(FeaSlotDefinition, CopyKeepsDefinitionButNotRegistrations) {
  FeaSlot slot("a", 9, 10, 0);
  EXPECT_EQ(slot.ValRegister("x", 25), 5);
  FeaSlot copy(slot);
  EXPECT_EQ(copy.GetName(), "a");
  EXPECT_EQ(copy.GetSlotID(), 9);
  EXPECT_EQ(copy.GetBucketSize(), 10);
  EXPECT_EQ(copy.GetType(), 0);
  // 0 is the answer for an unknown value. The original's bucket is 5, so a copied registration
  // would show up here.
  EXPECT_EQ(copy.GetBucketID("x"), (std::vector<int32_t>{0}));
  EXPECT_EQ(slot.GetBucketID("x"), (std::vector<int32_t>{5}));
  // Registrations in the copy stay there too.
  EXPECT_EQ(copy.ValRegister("y", 3), 3);
  EXPECT_EQ(slot.GetBucketID("y"), (std::vector<int32_t>{0}));
}

// ---- Registration and bucket queries ---------------------------------------

TEST(FeaSlotRegistration, DiscreteBuckets) {
  FeaSlot slot("f", 1, 10, 0);
  EXPECT_EQ(slot.ValRegister("a", 25), 5);
  EXPECT_EQ(slot.ValRegister("b", -7), 7);
  // The minimum ends in 8, so its remainder by 10 is -8 and the bucket is 8.
  EXPECT_EQ(slot.ValRegister("c", kInt64Min), 8);
  EXPECT_EQ(slot.GetBucketID("a"), (std::vector<int32_t>{5}));
  EXPECT_EQ(slot.GetBucketID("b"), (std::vector<int32_t>{7}));
  EXPECT_EQ(slot.GetBucketID("c"), (std::vector<int32_t>{8}));
}

TEST(FeaSlotRegistration, LaterRegistrationReplacesBucket) {
  FeaSlot slot("f", 1, 10, 0);
  EXPECT_EQ(slot.ValRegister("a", 25), 5);
  EXPECT_EQ(slot.ValRegister("a", 31), 1);
  EXPECT_EQ(slot.GetBucketID("a"), (std::vector<int32_t>{1}));
}

TEST(FeaSlotRegistration, UnknownValueQueriesAsZeroUntilRegistered) {
  FeaSlot slot("f", 1, 10, 0);
  // 0 is also a real bucket, so a caller can't tell an unregistered value from one whose hash is a
  // multiple of the size.
  EXPECT_EQ(slot.GetBucketID("new"), (std::vector<int32_t>{0}));
  EXPECT_EQ(slot.ValRegister("new", 13), 3);
  EXPECT_EQ(slot.GetBucketID("new"), (std::vector<int32_t>{3}));
  // Keys are compared byte for byte.
  EXPECT_EQ(slot.GetBucketID("New"), (std::vector<int32_t>{0}));
  EXPECT_EQ(slot.GetBucketID("new "), (std::vector<int32_t>{0}));
}

TEST(FeaSlotRegistration, NonDiscreteSlotsAnswerMinusOne) {
  for (int8_t type : {1, 2, 5, -1}) {
    SCOPED_TRACE(static_cast<int>(type));
    LogCapture logs;
    // Size 1 keeps the type 1 case from logging the constructor's error, which would add a line to
    // the expected list.
    FeaSlot slot("g", 3, 1, type);
    EXPECT_EQ(slot.ValRegister("a", 25), -1);
    EXPECT_EQ(slot.GetBucketID("a"), (std::vector<int32_t>{-1}));
    // The debug line comes from ValRegister and the warning from GetBucketID, in call order.
    EXPECT_EQ(
        logs.Lines(),
        (std::vector<std::string>{
            "debug Continuous or Array feature 'g' do not needs registeration.",
            "warning Continuous or Array feature 'g' doesn't have "
            "bucket-id."}));
  }
}

// Fields follow the order of the table's initializers. A remainder takes the sign of the hash, so
// sizes 10 and -10 both give 5 for 25. With size -1 and the minimum hash the quotient doesn't fit
// in int64_t, yet the expected bucket is 0.
struct BucketCase {
  int32_t bucket_size;
  int64_t hash;
  int32_t bucket;
};

// |hash % size|: the remainder first, then its magnitude, for every size.
const BucketCase kBucketCases[] = {
    {10, 25, 5},
    {10, -7, 7},
    {10, 0, 0},
    {10, kInt64Min, 8},
    {10, kInt64Max, 7},
    {1, kInt64Min, 0},
    {1, 12345, 0},
    {-1, kInt64Min, 0},
    {-1, kInt64Max, 0},
    {-1, -5, 0},
    {-10, 25, 5},
    {-10, -7, 7},
    {3, kInt64Min, 2},
    {7, kInt64Min, 1},
    {kInt32Max, kInt64Min, 2},
    {kInt32Max, kInt64Max, 1},
    {kInt32Min, kInt64Min, 0},
    {kInt32Min, kInt64Max, kInt32Max},
    {kInt32Min, -1, 1},
};

TEST(FeaSlotRegistration, BucketIsMagnitudeOfRemainder) {
  for (const BucketCase& c : kBucketCases) {
    SCOPED_TRACE("size " + std::to_string(c.bucket_size) + ", hash " +
                 std::to_string(c.hash));
    FeaSlot slot("f", 1, c.bucket_size, 0);
    // Direct hashing, registration and lookup must all agree on the bucket.
    EXPECT_EQ(slot.Hash2BucketID(c.hash), c.bucket);
    EXPECT_EQ(slot.ValRegister("v", c.hash), c.bucket);
    EXPECT_EQ(slot.GetBucketID("v"), (std::vector<int32_t>{c.bucket}));
  }
}

TEST(FeaSlotRegistration, BucketSizeZeroIsRefusedWhenHashing) {
  FeaSlot slot("zero_fea", 42, 0, 0);  // the constructor accepts it
  EXPECT_EQ(slot.GetBucketSize(), 0);
  // Even hash 0 must throw; it gets no shortcut to bucket 0.
  for (int64_t hash : {int64_t{0}, int64_t{25}, kInt64Min}) {
    try {
      slot.ValRegister("v", hash);
      // Reached only if the call returns normally; without it, a missing exception would pass
      // unnoticed.
      ADD_FAILURE() << "nothing thrown";
    } catch (const std::invalid_argument& e) {
      EXPECT_TRUE(tamsel_test::HasSubstr(e.what(), "zero_fea"));
      EXPECT_TRUE(tamsel_test::HasSubstr(e.what(), "bucket-size 0"));
    }
  }
  EXPECT_THROW(slot.Hash2BucketID(1), std::invalid_argument);
  // A name that is not UTF-8 is quoted with its bytes escaped.
  try {
    // A lone byte e9 begins a multi-byte UTF-8 sequence that never completes. The message must
    // hold a literal backslash followed by xe9, not the raw byte.
    FeaSlot("caf\xe9", 42, 0, 0).Hash2BucketID(1);
    ADD_FAILURE() << "nothing thrown";
  } catch (const std::invalid_argument& e) {
    EXPECT_TRUE(tamsel_test::HasSubstr(e.what(), "'caf\\xe9'"));
  }
}

}  // namespace
