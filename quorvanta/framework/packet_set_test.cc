/*
 * Tests that a PacketSet built from a tag map starts with empty packets, stores a packet under its
 * tag and index, and ends the process on an unknown one.
 */
#include "quorvanta/framework/packet_set.h"

#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/timestamp.h"
#include "quorvanta/framework/tool/tag_map.h"
#include "quorvanta/testing/status_matchers.h"

namespace quorvanta {
namespace {

// Uses EXPECT_OK because the ASSERT macros of googletest work only in functions that return void.
std::shared_ptr<tool::TagMap> MakeMap(const std::vector<std::string>& entries) {
  auto tag_map = tool::TagMap::Create(entries);
  EXPECT_OK(tag_map);
  return *tag_map;
}

TEST(PacketSetTest, ItemsStartEmptyAndHoldPackets) {
  PacketSet packets(MakeMap({"A:0:x", "A:1:y", "side"}));
  for (const Packet& packet : packets) EXPECT_TRUE(packet.IsEmpty());
  packets.Get("A", 1) = MakePacket<int>(5).At(Timestamp(3));
  EXPECT_EQ(packets.Get(packets.GetId("A", 1)).Get<int>(), 5);
  EXPECT_EQ(packets.Get("A", 1).Timestamp(), Timestamp(3));
  EXPECT_TRUE(packets.Index(0).IsEmpty());
}

TEST(PacketSetDeathTest, UnknownTagOrIndexIsFatal) {
  PacketSet packets(MakeMap({"A:0:x", "A:1:y"}));
  EXPECT_DEATH(packets.Get("A", 5), "Failed to get tag \"A\" index 5");
  // The map has two entries with ids 0 and 1, so id 2 equals EndId() and is just out of range.
  EXPECT_DEATH(packets.Get(2), "Check failed: id < EndId\\(\\)");
}

}  // namespace
}  // namespace quorvanta
