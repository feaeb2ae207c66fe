/*
 * Checks FillPacketSet against one small set of types, three items under two tags, with packets
 * that are present, absent or mistyped. Each test feeds its own packet map to these types and
 * compares the resulting set, the missing count or the full error text.
 */
#include "quorvanta/framework/tool/fill_packet_set.h"

#include <map>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "quorvanta/framework/deps/status.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/packet_type.h"
#include "quorvanta/framework/tool/tag_map_helper.h"
#include "quorvanta/testing/status_matchers.h"

namespace quorvanta {
namespace {

// Types "A:a" (int), "B:0:b" and "B:1:c" (float).
PacketTypeSet MakeTypes() {
  auto tag_map = tool::CreateTagMap({"A:a", "B:0:b", "B:1:c"});
  // Checked before the dereference below; gtest's ASSERT macros cannot be used in a function that
  // returns a value.
  QUORVANTA_CHECK_OK(tag_map.status());
  PacketTypeSet types(*tag_map);
  types.Tag("A").Set<int>();
  types.Get("B", 0).Set<float>();
  types.Get("B", 1).Set<float>();
  return types;
}

TEST(FillPacketSetTest, FillsEveryPresentPacketByName) {
  const PacketTypeSet types = MakeTypes();
  const Packet a = MakePacket<int>(1);
  const Packet b = MakePacket<float>(2.0f);
  const Packet c = MakePacket<float>(3.0f);
  // No type names "unused", so the extra entry must cause neither an error nor a change in the
  // count.
  const std::map<std::string, Packet> side_packets = {
      {"a", a}, {"b", b}, {"c", c}, {"unused", MakePacket<int>(4)}};
  for (const bool count : {false, true}) {
    SCOPED_TRACE(count);
    // Starting from -1 shows that the function itself writes the 0 expected below.
    int missing = -1;
    absl::StatusOr<std::unique_ptr<PacketSet>> set =
        tool::FillPacketSet(types, side_packets, count ? &missing : nullptr);
    ASSERT_OK(set.status());
    EXPECT_EQ((*set)->TagMap(), types.TagMap());
    EXPECT_EQ((*set)->Tag("A").Get<int>(), 1);
    EXPECT_EQ((*set)->Get("B", 0).Get<float>(), 2.0f);
    EXPECT_EQ((*set)->Get("B", 1).Get<float>(), 3.0f);
    if (count) {
      EXPECT_EQ(missing, 0);
    }
  }
}

TEST(FillPacketSetTest, CountsAbsentNamesWhenAskedTo) {
  int missing = -1;
  absl::StatusOr<std::unique_ptr<PacketSet>> set = tool::FillPacketSet(
      MakeTypes(), {{"b", MakePacket<float>(2.0f)}}, &missing);
  ASSERT_OK(set.status());
  // Only "b" is supplied, so "a" and "c" are the two counted.
  EXPECT_EQ(missing, 2);
  EXPECT_TRUE((*set)->Tag("A").IsEmpty());
  EXPECT_EQ((*set)->Get("B", 0).Get<float>(), 2.0f);
  EXPECT_TRUE((*set)->Get("B", 1).IsEmpty());
}

// Without a count both absent names are errors, and they are listed in the order of the items, "a"
// before "c".
TEST(FillPacketSetTest, ReportsEveryAbsentNameWithoutACount) {
  EXPECT_THAT(tool::FillPacketSet(MakeTypes(), {{"b", MakePacket<float>(2.0f)}},
                                  nullptr)
                  .status(),
              StatusIs(absl::StatusCode::kInvalidArgument,
                       "FillPacketSet failed:\n"
                       "; Missing input side packet: a\n"
                       "; Missing input side packet: c"));
}

TEST(FillPacketSetTest, ReportsMistypedPacketsWithTheirTagAndIndex) {
  PacketType float_type;
  float_type.Set<float>();
  const Packet wrong = MakePacket<int>(5);
  // Taken from Validate itself, so the test does not depend on the wording of the type error.
  const std::string type_error(float_type.Validate(wrong).message());
  // Passing a count keeps the absent "b" from being an error, which leaves the mistyped "c" as the
  // sole failure. A single failure follows the heading without the "; " that precedes each of
  // several.
  int missing = -1;
  EXPECT_THAT(
      tool::FillPacketSet(MakeTypes(),
                          {{"a", MakePacket<int>(1)}, {"c", wrong}}, &missing)
          .status(),
      StatusIs(absl::StatusCode::kInvalidArgument,
               absl::StrCat("FillPacketSet failed:\n",
                            "Packet \"c\" with tag \"B\" and index 1 failed "
                            "validation.  ",
                            type_error)));
}

}  // namespace
}  // namespace quorvanta
