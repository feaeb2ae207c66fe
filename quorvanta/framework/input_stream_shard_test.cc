#include "quorvanta/framework/input_stream_shard.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <random>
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

// Random adds and clears, with runs of several packets as batching makes
// them, against a queue of the same packets: after every step the shard
// reads as the model's front, and a cleared packet's payload is released at
// once (the reference count of `payload` counts the live payloads).
TEST(InputStreamShardTest, RandomAddsAndClearsMatchAQueue) {
  for (uint32_t seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    const auto payload = std::make_shared<int>(7);
    InputStreamShard shard;
    std::deque<Packet> model;
    int64_t next = 0;
    for (int step = 0; step < 500; ++step) {
      if (random() % 2 == 0) {
        Packet packet = random() % 5 == 0
                            ? Packet().At(Timestamp(next++))
                            : MakePacket<std::shared_ptr<int>>(payload).At(
                                  Timestamp(next++));
        model.push_back(packet);
        shard.AddPacket(std::move(packet), false);
        EXPECT_TRUE(packet.IsEmpty());
      } else {
        if (!model.empty()) model.pop_front();
        shard.ClearCurrentPacket();
      }
      const InputStream& stream = shard;
      if (model.empty()) {
        ASSERT_TRUE(stream.Value().IsEmpty()) << "step " << step;
        ASSERT_EQ(stream.Value().Timestamp(), Timestamp::Unset());
      } else {
        ASSERT_EQ(stream.Value().Timestamp(), model.front().Timestamp())
            << "step " << step;
        ASSERT_EQ(stream.Value().IsEmpty(), model.front().IsEmpty());
      }
      // Every live payload is shared by the shard's packet and the model's.
      int64_t live = 0;
      for (const Packet& packet : model) live += packet.IsEmpty() ? 0 : 1;
      ASSERT_EQ(payload.use_count(), 1 + live) << "step " << step;
    }
  }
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
