/*
 * Checks that service packets are stored by key with the last one winning, and that a service
 * makes a default object only when it was declared to allow that.
 */
#include "quorvanta/framework/graph_service_manager.h"

#include "absl/status/status.h"
#include "gtest/gtest.h"
#include "quorvanta/framework/graph_service.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/testing/status_matchers.h"

namespace quorvanta {
namespace {
TEST(GraphServiceManagerTest, KeepsTheLastPacketPerServiceKey) {
  const GraphService<int> kFirst("test.First");
  const GraphService<int> kSecond("test.Second");
  GraphServiceManager manager;
  EXPECT_TRUE(manager.GetServicePacket(kFirst).IsEmpty());
  ASSERT_OK(manager.SetServicePacket(kFirst, MakePacket<int>(1)));
  ASSERT_OK(manager.SetServicePacket(kSecond, MakePacket<int>(2)));
  // Replaces the 1 stored above, so the map must still hold two entries, not three.
  ASSERT_OK(manager.SetServicePacket(kFirst, MakePacket<int>(3)));
  EXPECT_EQ(manager.GetServicePacket(kFirst).Get<int>(), 3);
  ASSERT_EQ(manager.ServicePackets().size(), 2u);
  // The map is ordered by key, and test.First sorts before test.Second.
  EXPECT_EQ(manager.ServicePackets().begin()->first, "test.First");
}

TEST(GraphServiceTest, DefaultObjectOnlyWhenAllowed) {
  const GraphService<int> kAllowed(
      "test.Allowed", GraphServiceDefaultInit::kAllowDefaultInitialization);
  const GraphService<int> kDisallowed("test.Disallowed");
  ASSERT_OK_AND_ASSIGN(Packet packet, kAllowed.CreateDefaultObject());
  // MakePacket<int>() value-initializes the int, hence 0.
  EXPECT_EQ(packet.Get<int>(), 0);
  // int has a default constructor, so the refusal comes from the default_init setting alone.
  EXPECT_THAT(kDisallowed.CreateDefaultObject(),
              StatusIs(absl::StatusCode::kFailedPrecondition,
                       "Service \"test.Disallowed\" does not allow default "
                       "initialization."));
}
}  // namespace
}  // namespace quorvanta
