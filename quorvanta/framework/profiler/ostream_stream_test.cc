/*
 * Checks against a string stream when blocks reach the target, that a serialized message survives
 * the trip, and that a failed target is reported.
 */
#include "quorvanta/framework/profiler/ostream_stream.h"

#include <cstring>
#include <sstream>
#include <string>

#include "gtest/gtest.h"
#include "quorvanta/framework/calculator_profile.pb.h"

namespace quorvanta {
namespace {
TEST(OstreamStreamTest, WritesInBlocksAndTheRestOnDestruction) {
  std::ostringstream output;
  {
    // The inner scope matters: the last bytes arrive only when the stream is destroyed, so output
    // is compared after it ends.
    OstreamStream stream(&output);
    void* data = nullptr;
    int size = 0;
    ASSERT_TRUE(stream.Next(&data, &size));
    EXPECT_EQ(size, OstreamStream::kBufferSize);
    std::memset(data, 'a', size);
    ASSERT_TRUE(stream.Next(&data, &size));
    // The first block is written when the second is handed out.
    EXPECT_EQ(output.str().size(), 1024u);
    EXPECT_EQ(stream.ByteCount(), 1024);
    std::memset(data, 'b', 10);
    // Returns 1014 of the 1024 bytes, leaving 10 in use.
    stream.BackUp(size - 10);
    EXPECT_EQ(output.str().size(), 1024u);
  }
  EXPECT_EQ(output.str(), std::string(1024, 'a') + std::string(10, 'b'));
}

TEST(OstreamStreamTest, SerializedProfileParsesBack) {
  GraphProfile profile;
  // The names alone exceed 3600 bytes, so serialization needs several blocks.
  for (int i = 0; i < 300; ++i) {
    profile.add_calculator_profiles()->set_name("calculator_" +
                                                std::to_string(i));
  }
  std::ostringstream output;
  {
    OstreamStream stream(&output);
    ASSERT_TRUE(profile.SerializeToZeroCopyStream(&stream));
  }
  GraphProfile parsed;
  ASSERT_TRUE(parsed.ParseFromString(output.str()));
  EXPECT_EQ(parsed.calculator_profiles_size(), 300);
  EXPECT_EQ(parsed.calculator_profiles(299).name(), "calculator_299");
}

TEST(OstreamStreamTest, FailedTargetFailsTheNextHandOut) {
  std::ostringstream output;
  output.setstate(std::ios::badbit);
  OstreamStream stream(&output);
  void* data = nullptr;
  int size = 0;
  // Even the first hand-out fails, though there is nothing to write yet.
  EXPECT_FALSE(stream.Next(&data, &size));
}
}  // namespace
}  // namespace quorvanta
