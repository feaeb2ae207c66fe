/*
 * Drives a shard through filling, reading and clearing, with a new shard in each test so that no
 * state carries over. Packets enter through AddPacket() and are read from the front, in part
 * through the InputStream base class. ClearCurrentPacket() then exposes the next packet. The done
 * flag follows the latest AddPacket() call and limits what may still be added.
 */
#include "quorvanta/framework/input_stream_shard.h"

#include <string>

#include "gtest/gtest.h"
#include "quorvanta/framework/input_stream.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/timestamp.h"

namespace quorvanta {
namespace {
TEST(InputStreamShardTest, EmptyShardReadsAsAnEmptyPacket) {
  InputStreamShard shard;
  const InputStream& stream = shard;
  EXPECT_TRUE(stream.Value().IsEmpty());
  EXPECT_TRUE(stream.IsEmpty());
  EXPECT_FALSE(stream.IsDone());
  EXPECT_TRUE(stream.Header().IsEmpty());
  EXPECT_EQ(shard.Name(), "");
}

TEST(InputStreamShardTest, PacketsAreReadInOrderAndClearedFromTheFront) {
  // Declared before the shard because the shard keeps only a pointer to it.
  const std::string name = "video";
  InputStreamShard shard;
  shard.SetName(&name);
  shard.SetHeader(MakePacket<std::string>("header"));
  shard.AddPacket(MakePacket<int>(1).At(Timestamp(10)), false);
  shard.AddPacket(MakePacket<int>(2).At(Timestamp(11)), false);

  InputStream& stream = shard;
  EXPECT_EQ(shard.Name(), "video");
  EXPECT_EQ(stream.Header().Get<std::string>(), "header");
  EXPECT_EQ(stream.Value().Get<int>(), 1);
  EXPECT_EQ(stream.Value().Timestamp(), Timestamp(10));
  shard.ClearCurrentPacket();
  EXPECT_EQ(stream.Value().Get<int>(), 2);
  shard.ClearCurrentPacket();
  EXPECT_TRUE(stream.IsEmpty());
  // Clearing an empty shard does nothing.
  shard.ClearCurrentPacket();
  EXPECT_TRUE(stream.IsEmpty());
}

TEST(InputStreamShardTest, DoneShardStillAcceptsBoundOnlyPackets) {
  InputStreamShard shard;
  shard.AddPacket(MakePacket<int>(7).At(Timestamp(3)), true);
  EXPECT_TRUE(shard.IsDone());
  EXPECT_EQ(shard.Value().Get<int>(), 7);
  // An empty packet carries only a bound and is accepted after the end.
  shard.AddPacket(Packet().At(Timestamp(4)), true);
  EXPECT_TRUE(shard.IsDone());
  // The queue holds 7 at timestamp 3, then the empty packet at 4. Clearing drops the 7, so Value()
  // returns the queued empty packet, which its timestamp 4 tells apart from the shard's default
  // one.
  shard.ClearCurrentPacket();
  EXPECT_TRUE(shard.IsEmpty());
  EXPECT_EQ(shard.Value().Timestamp(), Timestamp(4));
}

TEST(InputStreamShardDeathTest, DataAfterTheEndOfTheStreamIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  InputStreamShard shard;
  // An empty packet is enough to end the stream; the next call then fails on its non-empty value
  // before its own false flag is stored.
  shard.AddPacket(Packet().At(Timestamp(3)), true);
  EXPECT_DEATH(shard.AddPacket(MakePacket<int>(1).At(Timestamp(4)), false),
               "Check failed: !is_done_ \\|\\| value.IsEmpty\\(\\)");
}
}  // namespace
}  // namespace quorvanta
