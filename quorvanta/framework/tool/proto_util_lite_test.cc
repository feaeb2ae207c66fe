/*
 * Drives the descriptor-free message editing with bytes encoded by hand and compares the resulting
 * bytes, texts or statuses exactly. Small encoders build a message from tags, varints and
 * payloads; a test passes it to the static calls of ProtoUtilLite and rebuilds the expected result
 * with the same encoders. Edited fields are therefore expected at the end of their message, since
 * an edit writes the remaining bytes first and the field's values after them. Table-driven tests
 * cover malformed input, scalar conversions and FieldData, and many of them match error wording,
 * so changing a message or a checked condition in the implementation also means changing it here.
 * The tests share only constants and these helpers, so they can run in any order.
 */
#include "quorvanta/framework/tool/proto_util_lite.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "quorvanta/testing/status_matchers.h"

namespace quorvanta {
namespace tool {
namespace {

using ::testing::ElementsAre;
using ::testing::Eq;
using ::testing::HasSubstr;
using WireFormatLite = ProtoUtilLite::WireFormatLite;
using FieldType = ProtoUtilLite::FieldType;
using FieldNumberPath = ProtoUtilLite::FieldNumberPath;

constexpr FieldType kInt32 = WireFormatLite::TYPE_INT32;
constexpr FieldType kString = WireFormatLite::TYPE_STRING;

// Hand-made wire encoding, independent of the code under test.
std::string Varint(uint64_t value) {
  // Emits seven bits at a time, lowest first, and sets the top bit on every byte but the last. 300
  // leaves 0x2c in its low seven bits and 2 above them, giving 0xac 0x02. The loop tests its
  // condition at the end so that 0 still produces one byte.
  std::string out;
  do {
    uint8_t byte = value & 0x7f;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (value != 0);
  return out;
}
// A tag is the field number shifted left by three with the wire type in the low bits, so Tag(4, 2)
// is 34, or 0x22. The number is widened before the shift so that large field numbers do not
// overflow an int. The wire type is not checked, which lets a test build a tag with the undefined
// type 6.
std::string Tag(int number, int wire_type) {
  return Varint((static_cast<uint64_t>(number) << 3) | wire_type);
}
std::string VarintField(int number, uint64_t value) {
  return Tag(number, 0) + Varint(value);
}
// The length counts payload bytes, not values, so the same helper serves strings, nested messages
// and packed lists. A packed 1, 300, 5 has length 4 because 300 takes two bytes.
std::string BytesField(int number, const std::string& payload) {
  return Tag(number, 2) + Varint(payload.size()) + payload;
}
// Fixed-width values are little-endian whatever the host is: 0x01020304 is stored as 04 03 02 01.
// The cast keeps only the low byte of each shifted value.
std::string Fixed32Field(int number, uint32_t value) {
  std::string out = Tag(number, 5);
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<char>(value >> (8 * i)));
  return out;
}

// Index 1 counts only the values of field 2, not the fields of the message, so it selects 20
// although two other fields surround it. The untouched value 10 moves to the end along with the
// three new ones, because the field is rewritten as a whole.
TEST(ProtoUtilLiteTest, ReplacingOneValueByThreeMovesTheFieldToTheEnd) {
  const std::string message = VarintField(2, 10) + VarintField(1, 7) +
                              VarintField(2, 20) + BytesField(3, "x");
  std::vector<std::string> values;
  ASSERT_OK(ProtoUtilLite::Serialize({"30", "40", "50"}, kInt32, &values));

  std::string edited = message;
  ASSERT_OK(
      ProtoUtilLite::ReplaceFieldRange(&edited, {{2, 1}}, 1, kInt32, values));

  EXPECT_EQ(edited, VarintField(1, 7) + BytesField(3, "x") +
                        VarintField(2, 10) + VarintField(2, 30) +
                        VarintField(2, 40) + VarintField(2, 50));
  int count = 0;
  // The index 99 lies far past the four values and must not matter, as counting ignores the index
  // of the last step.
  ASSERT_OK(ProtoUtilLite::GetFieldCount(edited, {{2, 99}}, kInt32, &count));
  EXPECT_EQ(count, 4);
}

// A start equal to the number of values is a legal insertion point. With one value stored, start 1
// and length 0 select nothing and place the new value after it.
TEST(ProtoUtilLiteTest, RangeAtTheEndWithLengthZeroAppends) {
  std::string message = VarintField(1, 1);
  ASSERT_OK(ProtoUtilLite::ReplaceFieldRange(&message, {{1, 1}}, 0, kInt32,
                                             {Varint(2)}));
  EXPECT_EQ(message, VarintField(1, 1) + VarintField(1, 2));
  // An empty list removes values.
  ASSERT_OK(
      ProtoUtilLite::ReplaceFieldRange(&message, {{1, 0}}, 2, kInt32, {}));
  // Removing the last value leaves no tag or empty field behind, so the message shrinks to zero
  // bytes.
  EXPECT_EQ(message, "");
}

// The field is stored in two records, a packed one with three values and a plain one with a single
// value. Indexes run across both, so a range of length 4 from 0 covers them in message order.
TEST(ProtoUtilLiteTest, PackedValuesAreReadOneByOneAndWrittenUnpacked) {
  std::string message =
      BytesField(4, Varint(1) + Varint(300) + Varint(5)) + VarintField(4, 6);
  std::vector<std::string> values;
  ASSERT_OK(
      ProtoUtilLite::GetFieldRange(message, {{4, 0}}, 4, kInt32, &values));
  std::vector<std::string> texts;
  ASSERT_OK(ProtoUtilLite::Deserialize(values, kInt32, &texts));
  EXPECT_THAT(texts, ElementsAre("1", "300", "5", "6"));

  // Replacing nothing by nothing is still a rewrite: the packed record comes back as separate
  // tagged values. An edit that changes no value can therefore change the bytes.
  ASSERT_OK(
      ProtoUtilLite::ReplaceFieldRange(&message, {{4, 0}}, 0, kInt32, {}));
  EXPECT_EQ(message, VarintField(4, 1) + VarintField(4, 300) +
                         VarintField(4, 5) + VarintField(4, 6));
}

TEST(ProtoUtilLiteTest, OverLongPackedVarintsAreCountedByTheBytesTheyTake) {
  // 0 written in two bytes: its copy is one byte, but the count of the packed
  // values is of the two.
  const std::string message =
      BytesField(4, std::string("\x80\x00", 2) + Varint(5)) + VarintField(4, 6);
  // The packed record is three bytes long: two for the 0 and one for the 5. Subtracting the
  // one-byte copy of the 0 instead would leave one byte after the 5, and the tag of the following
  // field would be read as another packed value.
  int count = 0;
  ASSERT_OK(ProtoUtilLite::GetFieldCount(message, {{4, 0}}, kInt32, &count));
  EXPECT_EQ(count, 3);
  std::vector<std::string> values, texts;
  ASSERT_OK(
      ProtoUtilLite::GetFieldRange(message, {{4, 0}}, 3, kInt32, &values));
  ASSERT_OK(ProtoUtilLite::Deserialize(values, kInt32, &texts));
  EXPECT_THAT(texts, ElementsAre("0", "5", "6"));
  // Two bytes counted for a value that takes three overrun the count.
  EXPECT_THAT(
      ProtoUtilLite::GetFieldCount(
          Tag(4, 2) + Varint(2) + std::string("\x80\x80\x00", 3), {{4, 0}},
          kInt32, &count),
      StatusIs(absl::StatusCode::kInternal, HasSubstr("taken <= data_size")));
}

// The fetched values keep their own order and go ahead of what the vector held. A caller that
// reuses a vector without clearing it collects results from several calls, the latest first.
TEST(ProtoUtilLiteTest, GetFieldRangeInsertsAtTheFront) {
  const std::string message =
      BytesField(1, "a") + BytesField(1, "b") + BytesField(1, "c");
  std::vector<std::string> values = {"old"};
  ASSERT_OK(
      ProtoUtilLite::GetFieldRange(message, {{1, 1}}, 2, kString, &values));
  EXPECT_THAT(values, ElementsAre("b", "c", "old"));
}

// The first step picks the second value of field 5 and the second step works inside that value
// alone. Field 2 is already last in its inner message and field 5 is the only outer field, so
// moving edited fields to the end does not alter the order here.
TEST(ProtoUtilLiteTest, NestedPathsEditInnerMessages) {
  const std::string inner0 = BytesField(1, "keep") + VarintField(2, 3);
  const std::string inner1 = BytesField(1, "edit") + VarintField(2, 4);
  std::string message = BytesField(5, inner0) + BytesField(5, inner1);

  ASSERT_OK(ProtoUtilLite::ReplaceFieldRange(&message, {{5, 1}, {2, 0}}, 1,
                                             kInt32, {Varint(9)}));

  EXPECT_EQ(message,
            BytesField(5, inner0) +
                BytesField(5, BytesField(1, "edit") + VarintField(2, 9)));
  std::vector<std::string> values;
  ASSERT_OK(ProtoUtilLite::GetFieldRange(message, {{5, 1}, {1, 0}}, 1, kString,
                                         &values));
  EXPECT_THAT(values, ElementsAre("edit"));
}

TEST(ProtoUtilLiteTest, GroupsAndFixedValuesSurviveARoundTrip) {
  // A group has no length; it runs from a start tag (wire type 3) to an end tag with the same
  // number (wire type 4).
  const std::string group = Tag(7, 3) + VarintField(1, 5) + Tag(7, 4);
  std::string message =
      group + Fixed32Field(8, 0x01020304) + Tag(9, 1) + std::string(8, '\x11');
  std::vector<std::string> values;
  ASSERT_OK(ProtoUtilLite::GetFieldRange(message, {{7, 0}}, 1,
                                         WireFormatLite::TYPE_GROUP, &values));
  // The value of a group leaves out the start tag but keeps the end tag. Values passed back for a
  // group need that end tag too, because the start tag is what gets written in front of them.
  EXPECT_THAT(values, ElementsAre(VarintField(1, 5) + Tag(7, 4)));
  ASSERT_OK(ProtoUtilLite::ReplaceFieldRange(
      &message, {{7, 0}}, 1, WireFormatLite::TYPE_GROUP, values));
  // The two fixed-width fields are not addressed, so they are carried over byte for byte and the
  // rewritten group follows them.
  EXPECT_EQ(message, Fixed32Field(8, 0x01020304) + Tag(9, 1) +
                         std::string(8, '\x11') + group);
}

// One input that must fail, for reading and replacing alike. The condition is a piece of the
// source text of the failed check, so renaming a variable inside that check breaks the match.
struct BadAccessCase {
  const char* name;
  std::string message;
  FieldNumberPath path;
  int length;
  FieldType type;
  const char* condition;
};

TEST(ProtoUtilLiteTest, MalformedPathsAndBytesAreInternalErrors) {
  const std::string two_values = VarintField(1, 1) + VarintField(1, 2);
  const std::string nested = BytesField(5, VarintField(1, 1));
  std::string deep_group;
  // The start and end tags balance, so the nesting depth is the only thing wrong with these bytes.
  // 200 levels exceed protobuf's default recursion limit of 100.
  for (int i = 0; i < 200; ++i) deep_group += Tag(3, 3);
  for (int i = 0; i < 200; ++i) deep_group += Tag(3, 4);
  // This is 101 copies of the step {5, 0}, one more than allowed. The message has a single nested
  // level, so descending before checking the path length would report a bad index instead of the
  // expected depth condition.
  FieldNumberPath too_deep(ProtoUtilLite::kMaxPathDepth + 1, {5, 0});
  // Entries are chosen so that the named check is the one that fires. An inner index must be below
  // the count, while a start may equal it. Start 1 with length 2 ends at 3, past the two values.
  // Start 2 with length -1 ends at 1, which is in range, so only the check on length catches it. A
  // start of 2147483647 must be rejected before the length is added, or the sum would overflow. In
  // the last entry the packed count is 9 but one byte follows, so reading a second value fails.
  const BadAccessCase kCases[] = {
      {"inner index past end",
       nested,
       {{5, 1}, {1, 0}},
       1,
       kInt32,
       "index >= 0 && index < v.size()"},
      {"inner index negative",
       nested,
       {{5, -1}, {1, 0}},
       1,
       kInt32,
       "index >= 0 && index < v.size()"},
      {"start past end",
       two_values,
       {{1, 3}},
       0,
       kInt32,
       "index >= 0 && index <= v.size()"},
      {"start negative",
       two_values,
       {{1, -1}},
       1,
       kInt32,
       "index >= 0 && index <= v.size()"},
      {"range past end",
       two_values,
       {{1, 1}},
       2,
       kInt32,
       "index + length >= 0 && index + length <= v.size()"},
      {"huge start",
       two_values,
       {{1, 2147483647}},
       1,
       kInt32,
       "index >= 0 && index <= v.size()"},
      {"negative length", two_values, {{1, 2}}, -1, kInt32, "length >= 0"},
      {"empty path", two_values, {}, 1, kInt32, "!path.empty()"},
      {"field zero", two_values, {{0, 0}}, 1, kInt32, "field_id > 0"},
      {"field negative", two_values, {{-3, 0}}, 1, kInt32, "field_id > 0"},
      {"field too large",
       two_values,
       {{536870912, 0}},
       1,
       kInt32,
       "field_id > 0"},
      {"type zero",
       two_values,
       {{1, 0}},
       1,
       static_cast<FieldType>(0),
       "IsValidFieldType(field_type_)"},
      {"type 19",
       two_values,
       {{1, 0}},
       1,
       static_cast<FieldType>(19),
       "IsValidFieldType(field_type_)"},
      {"path too deep", nested, too_deep, 1, kInt32,
       "path.size() <= kMaxPathDepth"},
      {"truncated payload of the field",
       Tag(1, 2) + Varint(5) + "ab",
       {{1, 0}},
       1,
       kString,
       "in->ReadString(result, length)"},
      {"length of the field above INT_MAX",
       Tag(1, 2) + Varint(0xffffffffu) + "ab",
       {{1, 0}},
       1,
       kString,
       "in->ReadString(result, length)"},
      {"truncated length of the field",
       Tag(1, 2) + "\x80",
       {{1, 0}},
       1,
       kString,
       "in->ReadVarint32(&length)"},
      {"truncated varint of the field",
       Tag(1, 0) + "\xff",
       {{1, 0}},
       1,
       kInt32,
       "WireFormatLite::SkipField(in, tag, &cos)"},
      {"truncated other field",
       Tag(2, 2) + Varint(9) + "ab",
       {{1, 0}},
       1,
       kInt32,
       "WireFormatLite::SkipField(in, tag, out)"},
      {"end group at top level",
       Tag(2, 4),
       {{1, 0}},
       1,
       kInt32,
       "WireFormatLite::SkipField(in, tag, out)"},
      {"wire type 6",
       Tag(2, 6) + "xx",
       {{1, 0}},
       1,
       kInt32,
       "WireFormatLite::SkipField(in, tag, out)"},
      {"groups nested too deep",
       deep_group,
       {{1, 0}},
       1,
       kInt32,
       "WireFormatLite::SkipField(in, tag, out)"},
      {"zero tag",
       VarintField(1, 1) + std::string(1, '\0'),
       {{1, 0}},
       1,
       kInt32,
       "in->ConsumedEntireMessage()"},
      {"truncated tag",
       VarintField(1, 1) + "\x80",
       {{1, 0}},
       1,
       kInt32,
       "in->ConsumedEntireMessage()"},
      {"fixed32 value read as int32",
       Fixed32Field(1, 7),
       {{1, 0}},
       1,
       kInt32,
       "stored_wire_type == wire_type"},
      {"varint value read as message",
       VarintField(5, 1),
       {{5, 0}, {1, 0}},
       1,
       kInt32,
       "stored_wire_type == wire_type"},
      {"packed value overruns its count",
       Tag(1, 2) + Varint(1) + Varint(300),
       {{1, 0}},
       1,
       kInt32,
       "number.size() <= data_size"},
      {"packed count past the end",
       Tag(1, 2) + Varint(9) + Varint(3),
       {{1, 0}},
       1,
       kInt32,
       "WireFormatLite::SkipField(in, tag, &cos)"},
  };
  // Both operations must stop at the same condition, because replacing has to locate the range
  // before it can write anything. The replacement value is arbitrary, as no case gets far enough
  // to store it.
  for (const BadAccessCase& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> values;
    EXPECT_THAT(ProtoUtilLite::GetFieldRange(c.message, c.path, c.length,
                                             c.type, &values),
                StatusIs(absl::StatusCode::kInternal, HasSubstr(c.condition)));
    // Replacing works on a copy so that the table entry stays available for comparison afterwards.
    // A failure halfway down a path must leave the caller's bytes exactly as they were.
    std::string edited = c.message;
    EXPECT_THAT(ProtoUtilLite::ReplaceFieldRange(&edited, c.path, c.length,
                                                 c.type, {Varint(4)}),
                StatusIs(absl::StatusCode::kInternal, HasSubstr(c.condition)));
    EXPECT_EQ(edited, c.message);
  }
}

// MatchesRegex has to match the whole string, so this also fixes the leading "; " and the absence
// of any text after the condition. The line number is matched as digits only, which lets code move
// within the implementation file.
TEST(ProtoUtilLiteTest, ReturnCheckErrorsNameTheirLocation) {
  std::vector<std::string> values;
  EXPECT_THAT(
      ProtoUtilLite::GetFieldRange(VarintField(1, 1), {{1, 5}}, 1, kInt32,
                                   &values),
      StatusIs(absl::StatusCode::kInternal,
               ::testing::MatchesRegex(
                   "; RET_CHECK failure \\(.*proto_util_lite\\.cc:[0-9]+\\) "
                   "index >= 0 && index <= v\\.size\\(\\)")));
}

// Random and truncated bytes must only ever give a status.
TEST(ProtoUtilLiteTest, ArbitraryBytesNeverReadOutOfBounds) {
  // The seed is fixed and the output of mt19937 is defined by the standard, so each run uses the
  // same inputs and a failure can be repeated. Taking remainders and casts instead of library
  // distributions keeps this true across standard libraries.
  std::mt19937 random(17);
  // Mixes a nested message, a packed list with a one-byte and a three-byte varint, a fixed32 and a
  // group. Cutting it at every length, from empty to complete, ends the input inside each of these
  // forms.
  const std::string valid =
      BytesField(5, BytesField(1, "abc") + VarintField(2, 300)) +
      BytesField(4, Varint(1) + Varint(70000)) + Fixed32Field(6, 9) +
      Tag(7, 3) + VarintField(1, 2) + Tag(7, 4);
  std::vector<std::string> inputs;
  for (size_t n = 0; n <= valid.size(); ++n)
    inputs.push_back(valid.substr(0, n));
  for (int i = 0; i < 3000; ++i) {
    // Lengths run from 0 to 23 bytes, and the bytes are filled in afterwards.
    std::string bytes(random() % 24, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    inputs.push_back(bytes);
  }
  // Guards against the test passing because everything is rejected. The complete message supplies
  // at least one success: read as int32, field 2 inside field 5 holds 300.
  int successes = 0;
  for (const std::string& input : inputs) {
    // Runs one step past both ends of the valid types 1 to 18, so unknown types meet the same
    // inputs.
    for (int type = 0; type <= 19; ++type) {
      std::vector<std::string> values;
      const FieldType field_type = static_cast<FieldType>(type);
      if (ProtoUtilLite::GetFieldRange(input, {{5, 0}, {2, 0}}, 1, field_type,
                                       &values)
              .ok()) {
        ++successes;
      }
      // The field number cycles from 1 to 8 as the type changes, so present and absent fields are
      // both tried. The status is dropped because either outcome is acceptable.
      int count = 0;
      (void)ProtoUtilLite::GetFieldCount(input, {{1 + type % 8, 0}}, field_type,
                                         &count);
      // Start 0 with length 0 is a valid range even for a field without values, so any input that
      // can be split for this field and type goes on to the writing step.
      std::string edited = input;
      (void)ProtoUtilLite::ReplaceFieldRange(&edited, {{1 + type % 8, 0}}, 0,
                                             field_type, {"x"});
      // Takes the whole input as a single value, which exercises the decoders without splitting a
      // message first.
      std::vector<std::string> texts;
      (void)ProtoUtilLite::Deserialize({input}, field_type, &texts);
    }
  }
  EXPECT_GT(successes, 0);
}

// The text is what goes in and the formatted text is what comes back. They differ where several
// texts mean one value, as "true" returns as "1", and where digits are lost, as 1234567 returns as
// "1.23457e+06".
struct ValueCase {
  FieldType type;
  std::string text;
  std::string bytes;
  std::string formatted;
};

TEST(ProtoUtilLiteTest, SerializeAndDeserializeEveryScalarType) {
  using W = WireFormatLite;
  // A negative int32 is sign-extended to 64 bits before encoding, so -1 takes ten bytes: nine of
  // 0xff and a final 0x01. The sint types use zigzag instead, mapping -1 to 1 and -2 to 3, which
  // fits in one byte. Expected bytes that contain a zero are built with an explicit length,
  // because a plain literal would end at the first zero.
  const ValueCase kCases[] = {
      {W::TYPE_INT32, "-1", std::string(9, '\xff') + "\x01", "-1"},
      {W::TYPE_INT32, "300", "\xac\x02", "300"},
      {W::TYPE_INT64, "-2",
       std::string(1, '\xfe') + std::string(8, '\xff') + "\x01", "-2"},
      {W::TYPE_UINT32, "4294967295", "\xff\xff\xff\xff\x0f", "4294967295"},
      {W::TYPE_UINT64, "1", "\x01", "1"},
      {W::TYPE_SINT32, "-1", "\x01", "-1"},
      {W::TYPE_SINT64, "-2", "\x03", "-2"},
      {W::TYPE_FIXED32, "1", std::string("\x01\x00\x00\x00", 4), "1"},
      {W::TYPE_FIXED64, "2", std::string("\x02\0\0\0\0\0\0\0", 8), "2"},
      {W::TYPE_SFIXED32, "-1", "\xff\xff\xff\xff", "-1"},
      {W::TYPE_SFIXED64, "-1", std::string(8, '\xff'), "-1"},
      {W::TYPE_BOOL, "true", "\x01", "1"},
      {W::TYPE_BOOL, "no", std::string(1, '\0'), "0"},
      {W::TYPE_ENUM, "2", "\x02", "2"},
      {W::TYPE_FLOAT, "2.5", std::string("\x00\x00\x20\x40", 4), "2.5"},
      {W::TYPE_DOUBLE, "1234567", std::string("\0\0\0\0\x87\xd6\x32\x41", 8),
       "1.23457e+06"},
      {W::TYPE_STRING, "any text", "any text", "any text"},
      {W::TYPE_BYTES, std::string("\0\x01", 2), std::string("\0\x01", 2),
       std::string("\0\x01", 2)},
  };
  for (const ValueCase& c : kCases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " " << c.text);
    std::vector<std::string> values;
    ASSERT_OK(ProtoUtilLite::Serialize({c.text}, c.type, &values));
    // The bytes are compared before they are decoded. Otherwise a mistake in encoding could be
    // hidden by the matching mistake in decoding.
    ASSERT_THAT(values, ElementsAre(c.bytes));
    std::vector<std::string> texts;
    ASSERT_OK(ProtoUtilLite::Deserialize(values, c.type, &texts));
    EXPECT_THAT(texts, ElementsAre(c.formatted));
  }
}

TEST(ProtoUtilLiteTest, SerializeReportsTextsAndTypesItCannotConvert) {
  using W = WireFormatLite;
  struct Case {
    FieldType type;
    std::string text;
    absl::StatusCode code;
    std::string message;
  };
  // The expected messages use C++ type names, not protobuf ones. Both a value just out of range
  // (2147483648 for int32) and a negative number for an unsigned type count as syntax errors;
  // neither is clamped or wrapped.
  const Case kCases[] = {
      {W::TYPE_INT32, "abc", absl::StatusCode::kInvalidArgument,
       "Syntax error: \"abc\" for type: int."},
      {W::TYPE_INT32, "2.5", absl::StatusCode::kInvalidArgument,
       "Syntax error: \"2.5\" for type: int."},
      {W::TYPE_INT32, "2147483648", absl::StatusCode::kInvalidArgument,
       "Syntax error: \"2147483648\" for type: int."},
      {W::TYPE_UINT32, "-1", absl::StatusCode::kInvalidArgument,
       "Syntax error: \"-1\" for type: unsigned int."},
      {W::TYPE_BOOL, "maybe", absl::StatusCode::kInvalidArgument,
       "Syntax error: \"maybe\" for type: bool."},
      {W::TYPE_DOUBLE, "", absl::StatusCode::kInvalidArgument,
       "Syntax error: \"\" for type: double."},
      {W::TYPE_MESSAGE, "x", absl::StatusCode::kUnimplemented,
       "SerializeValue cannot serialize a Message."},
      {W::TYPE_GROUP, "x", absl::StatusCode::kUnimplemented,
       "SerializeValue cannot serialize a Message."},
      {static_cast<FieldType>(0), "1", absl::StatusCode::kUnimplemented,
       "SerializeValue unimplemented type."},
      {static_cast<FieldType>(25), "1", absl::StatusCode::kUnimplemented,
       "SerializeValue unimplemented type."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> values;
    // The bad text stands between two good ones, so a parse error must come from the middle and
    // quote that text. For the unsupported types the first text already fails, since the type
    // alone decides.
    EXPECT_THAT(ProtoUtilLite::Serialize({"1", c.text, "2"}, c.type, &values),
                StatusIs(c.code, Eq(c.message)));
  }
}

TEST(ProtoUtilLiteTest, DeserializeRejectsValuesThatAreNotOneValue) {
  using W = WireFormatLite;
  struct Case {
    FieldType type;
    std::string bytes;
    absl::StatusCode code;
    std::string message;
  };
  // Each readable type needs exactly one complete value. A lone 0x80 promises another byte that
  // never comes, 0x01 0x02 is two varints, and three or nine bytes miss the four and eight that
  // fixed32 and double require. The unsupported types fail whatever the bytes are.
  const Case kCases[] = {
      {W::TYPE_INT32, "\x80", absl::StatusCode::kInvalidArgument,
       "Bad serialized value: int."},
      {W::TYPE_INT32, "", absl::StatusCode::kInvalidArgument,
       "Bad serialized value: int."},
      {W::TYPE_INT64, "\x01\x02", absl::StatusCode::kInvalidArgument,
       "Bad serialized value: long."},
      {W::TYPE_FIXED32, "\x01\x02\x03", absl::StatusCode::kInvalidArgument,
       "Bad serialized value: unsigned int."},
      {W::TYPE_DOUBLE, "\x01\x02\x03\x04\x05\x06\x07\x08\x09",
       absl::StatusCode::kInvalidArgument, "Bad serialized value: double."},
      {W::TYPE_MESSAGE, "", absl::StatusCode::kUnimplemented,
       "DeserializeValue cannot deserialize a Message."},
      {static_cast<FieldType>(19), "", absl::StatusCode::kUnimplemented,
       "DeserializeValue unimplemented type."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> texts;
    EXPECT_THAT(ProtoUtilLite::Deserialize({c.bytes}, c.type, &texts),
                StatusIs(c.code, Eq(c.message)));
  }
}

// The integer inputs sit at the limits: the smallest int64 must parse, while 18446744073709551616
// is one more than the largest uint64 and must not.
TEST(ProtoUtilLiteTest, ParseAndFormatValues) {
  int64_t i64 = 0;
  EXPECT_OK(ParseValue<int64_t>("-9223372036854775808", &i64));
  EXPECT_EQ(i64, INT64_MIN);
  uint64_t u64 = 0;
  EXPECT_THAT(ParseValue<uint64_t>("18446744073709551616", &u64),
              StatusIs(absl::StatusCode::kInvalidArgument,
                       Eq("Syntax error: \"18446744073709551616\" for type: "
                          "unsigned long.")));
  float f = 0;
  EXPECT_OK(ParseValue<float>("0.25", &f));
  // Exact comparison works because 0.25 is a power of two and has no rounding error as a float.
  EXPECT_EQ(f, 0.25f);
  std::string s;
  EXPECT_OK(ParseValue<std::string>("a b", &s));
  EXPECT_EQ(s, "a b");
  EXPECT_EQ(FormatValue<bool>(true), "1");
  // Whole numbers get no decimal point. Six significant digits also print 0.1 without its binary
  // rounding error, while the seven digits of 1234567 force rounding and an exponent.
  EXPECT_EQ(FormatValue<double>(3), "3");
  EXPECT_EQ(FormatValue<double>(0.1), "0.1");
  EXPECT_EQ(FormatValue<float>(1234567.0f), "1.23457e+06");
  EXPECT_EQ(FormatValue<uint64_t>(18446744073709551615u),
            "18446744073709551615");
}

// Lets a table entry build its message within an initializer. The parameter is a plain function
// pointer, so only lambdas without captures can be passed.
FieldData MakeFieldData(void (*set)(FieldData*)) {
  FieldData data;
  set(&data);
  return data;
}

TEST(ProtoUtilLiteTest, WriteValueAndReadValueConvertFieldData) {
  using W = WireFormatLite;
  struct Case {
    FieldType type;
    FieldData data;
    std::string bytes;
  };
  // The field type, not the member, selects the encoding: the same int32_value of -1 becomes ten
  // bytes for int32 and one byte for sint32.
  const Case kCases[] = {
      {W::TYPE_DOUBLE,
       MakeFieldData([](FieldData* d) { d->set_double_value(1234567); }),
       std::string("\0\0\0\0\x87\xd6\x32\x41", 8)},
      {W::TYPE_FLOAT,
       MakeFieldData([](FieldData* d) { d->set_float_value(2.5); }),
       std::string("\0\0\x20\x40", 4)},
      {W::TYPE_INT32,
       MakeFieldData([](FieldData* d) { d->set_int32_value(-1); }),
       std::string(9, '\xff') + "\x01"},
      {W::TYPE_SINT32,
       MakeFieldData([](FieldData* d) { d->set_int32_value(-1); }), "\x01"},
      {W::TYPE_INT64,
       MakeFieldData([](FieldData* d) { d->set_int64_value(300); }),
       "\xac\x02"},
      {W::TYPE_SINT64,
       MakeFieldData([](FieldData* d) { d->set_int64_value(-2); }), "\x03"},
      {W::TYPE_UINT32,
       MakeFieldData([](FieldData* d) { d->set_uint32_value(1); }), "\x01"},
      {W::TYPE_UINT64,
       MakeFieldData([](FieldData* d) { d->set_uint64_value(2); }), "\x02"},
      {W::TYPE_BOOL,
       MakeFieldData([](FieldData* d) { d->set_bool_value(true); }), "\x01"},
      {W::TYPE_ENUM, MakeFieldData([](FieldData* d) { d->set_enum_value(3); }),
       "\x03"},
      {W::TYPE_STRING,
       MakeFieldData([](FieldData* d) { d->set_string_value("abc"); }), "abc"},
      {W::TYPE_MESSAGE, MakeFieldData([](FieldData* d) {
         // The type URL does not appear in the expected bytes, which hold only the message's own
         // value. Reading has to rebuild it from the type name it is given, so this name must
         // equal the one passed to ReadValue() below.
         d->mutable_message_value()->set_type_url(
             ProtoUtilLite::TypeUrl("pkg.T"));
         d->mutable_message_value()->set_value(std::string("\x08\x01", 2));
       }),
       std::string("\x08\x01", 2)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.data.DebugString());
    std::string bytes;
    ASSERT_OK(ProtoUtilLite::WriteValue(c.data, c.type, &bytes));
    EXPECT_EQ(bytes, c.bytes);
    FieldData read;
    // Starts from a filled object, so a string left over from before the call would make the
    // comparison fail.
    read.set_string_value("stale");
    ASSERT_OK(ProtoUtilLite::ReadValue(bytes, c.type, "pkg.T", &read));
    // Comparing serialized forms checks which member is set as well as its value; for instance,
    // the same number in the wrong integer member would not match.
    EXPECT_EQ(read.SerializeAsString(), c.data.SerializeAsString());
  }
}

TEST(ProtoUtilLiteTest, WriteValueAndReadValueRejectOtherTypes) {
  using W = WireFormatLite;
  FieldData data;
  data.set_int32_value(1);
  std::string bytes;
  // The explicit vector is needed because the list mixes enumerators with plain ints, from which a
  // bare braced list could not deduce one type.
  for (int type : std::vector<int>{W::TYPE_FIXED32, W::TYPE_FIXED64,
                                   W::TYPE_SFIXED32, W::TYPE_SFIXED64,
                                   W::TYPE_GROUP, W::TYPE_BYTES, 0, 19}) {
    SCOPED_TRACE(type);
    const std::string number = std::to_string(type);
    // The type must be judged before the set member, or the int32 in the data could be reported as
    // a mismatch with InvalidArgument. ReadValue() below receives the same object, so later rounds
    // rely on the type alone, whatever the object then holds.
    EXPECT_THAT(
        ProtoUtilLite::WriteValue(data, static_cast<FieldType>(type), &bytes),
        StatusIs(absl::StatusCode::kUnimplemented,
                 Eq("Cannot write type: " + number)));
    EXPECT_THAT(ProtoUtilLite::ReadValue("\x01", static_cast<FieldType>(type),
                                         "", &data),
                StatusIs(absl::StatusCode::kUnimplemented,
                         Eq("Cannot read type: " + number)));
  }
  // These types are supported, so the fault lies in the bytes and the code changes to
  // InvalidArgument: first a varint without its final byte, then two bytes where a float needs
  // four.
  EXPECT_THAT(ProtoUtilLite::ReadValue("\x80", W::TYPE_INT32, "", &data),
              StatusIs(absl::StatusCode::kInvalidArgument,
                       Eq("Bad serialized value: int.")));
  EXPECT_THAT(ProtoUtilLite::ReadValue("\x01\x02", W::TYPE_FLOAT, "", &data),
              StatusIs(absl::StatusCode::kInvalidArgument,
                       Eq("Bad serialized value: float.")));
}

TEST(ProtoUtilLiteTest, TypeUrlsAddAndRemoveTheStandardPrefix) {
  const std::string url = ProtoUtilLite::TypeUrl("pkg.Options");
  // The prefix is 20 characters long including its slash, which therefore sits at position 19.
  EXPECT_EQ(url.size(), 20 + std::string("pkg.Options").size());
  EXPECT_EQ(url.substr(19), "/pkg.Options");
  EXPECT_EQ(ProtoUtilLite::ParseTypeUrl(url), "pkg.Options");
  EXPECT_EQ(ProtoUtilLite::ParseTypeUrl("pkg.Options"), "pkg.Options");
  // Only the standard prefix is removed. A URL with another host keeps it, so the result is not
  // simply whatever follows the last slash.
  EXPECT_EQ(ProtoUtilLite::ParseTypeUrl("other.prefix/pkg.Options"),
            "other.prefix/pkg.Options");
}

}  // namespace
}  // namespace tool
}  // namespace quorvanta
