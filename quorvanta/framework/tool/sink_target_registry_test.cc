#include "quorvanta/framework/tool/sink_target_registry.h"

#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/timestamp.h"
#include "quorvanta/testing/status_matchers.h"

namespace quorvanta {
namespace tool {
namespace {
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Options = CallbackPacketCalculatorOptions;

constexpr char kInvalidPointer[] =
    "Stored pointer value in options is invalid.";

std::string AddressText(const void* address) {
  char buffer[32];
  std::snprintf(buffer, sizeof(buffer), "%p", address);
  return buffer;
}

std::vector<int> Values(const std::vector<Packet>& packets) {
  std::vector<int> values;
  for (const Packet& packet : packets) values.push_back(packet.Get<int>());
  return values;
}

TEST(SinkTargetRegistryTest, VectorTargetCollectsUntilReleased) {
  std::vector<Packet> target;
  const std::string text = SinkTargetRegistry::Register(&target);
  EXPECT_EQ(text, AddressText(&target));
  EXPECT_TRUE(
      SinkTargetRegistry::IsRegistered(&target, Options::VECTOR_PACKET));
  EXPECT_FALSE(
      SinkTargetRegistry::IsRegistered(&target, Options::POST_STREAM_PACKET));
  ASSERT_OK_AND_ASSIGN(auto callback, SinkTargetRegistry::MakeCallback(
                                          text, Options::VECTOR_PACKET));
  callback(MakePacket<int>(1).At(Timestamp(0)));
  callback(MakePacket<int>(2).At(Timestamp::PostStream()));
  EXPECT_THAT(Values(target), ElementsAre(1, 2));

  SinkTargetRegistry::Release(&target);
  // A callback made before the release no longer writes.
  callback(MakePacket<int>(3).At(Timestamp(1)));
  EXPECT_THAT(Values(target), ElementsAre(1, 2));
  EXPECT_THAT(SinkTargetRegistry::MakeCallback(text, Options::VECTOR_PACKET),
              StatusIs(absl::StatusCode::kInvalidArgument, kInvalidPointer));
}

TEST(SinkTargetRegistryTest, PostStreamTargetKeepsOnlyThePostStreamPacket) {
  Packet target;
  const std::string text = SinkTargetRegistry::Register(&target);
  ASSERT_OK_AND_ASSIGN(auto callback, SinkTargetRegistry::MakeCallback(
                                          text, Options::POST_STREAM_PACKET));
  callback(MakePacket<int>(1).At(Timestamp(5)));
  EXPECT_TRUE(target.IsEmpty());
  callback(MakePacket<int>(2).At(Timestamp::PostStream()));
  EXPECT_EQ(target.Get<int>(), 2);
  EXPECT_EQ(target.Timestamp(), Timestamp::PostStream());
  SinkTargetRegistry::Release(&target);
}

TEST(SinkTargetRegistryTest, ForgedAddressTextsAreRejected) {
  std::vector<Packet> registered;
  Packet registered_packet;
  const std::string text = SinkTargetRegistry::Register(&registered);
  SinkTargetRegistry::Register(&registered_packet);
  std::vector<Packet> unregistered;
  std::vector<Packet> released;
  const std::string released_text = SinkTargetRegistry::Register(&released);
  SinkTargetRegistry::Release(&released);

  std::string upper = text;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  const struct {
    const char* name;
    std::string pointer;
    Options::PointerType type;
  } kCases[] = {
      {"empty", "", Options::VECTOR_PACKET},
      {"plain number", "12345", Options::VECTOR_PACKET},
      {"null", AddressText(nullptr), Options::VECTOR_PACKET},
      {"another object", AddressText(&unregistered), Options::VECTOR_PACKET},
      {"released target", released_text, Options::VECTOR_PACKET},
      {"not an address", "not an address", Options::VECTOR_PACKET},
      {"trailing text", text + "z", Options::VECTOR_PACKET},
      {"leading blank", " " + text, Options::VECTOR_PACKET},
      {"upper case", upper, Options::VECTOR_PACKET},
      {"embedded zero",
       text.substr(0, 3) + std::string(1, '\0') + text.substr(3),
       Options::VECTOR_PACKET},
      {"too long", "0x00000000000000001", Options::VECTOR_PACKET},
      {"vector named as packet", text, Options::POST_STREAM_PACKET},
      {"packet named as vector", AddressText(&registered_packet),
       Options::VECTOR_PACKET},
      {"registered address, unknown type", AddressText(&unregistered),
       Options::UNKNOWN},
  };
  for (const auto& test_case : kCases) {
    SCOPED_TRACE(test_case.name);
    EXPECT_THAT(
        SinkTargetRegistry::MakeCallback(test_case.pointer, test_case.type),
        StatusIs(absl::StatusCode::kInvalidArgument, kInvalidPointer));
  }
  EXPECT_THAT(SinkTargetRegistry::MakeCallback(text, Options::UNKNOWN),
              StatusIs(absl::StatusCode::kInvalidArgument,
                       "Invalid type to dump into."));
  EXPECT_THAT(registered, IsEmpty());
  EXPECT_TRUE(registered_packet.IsEmpty());
  SinkTargetRegistry::Release(&registered);
  SinkTargetRegistry::Release(&registered_packet);
}

TEST(SinkTargetRegistryTest, ReleasingAnUnknownAddressDoesNothing) {
  int unrelated = 0;
  SinkTargetRegistry::Release(&unrelated);
  SinkTargetRegistry::Release(nullptr);
  EXPECT_FALSE(
      SinkTargetRegistry::IsRegistered(&unrelated, Options::VECTOR_PACKET));
}

TEST(SinkTargetRegistryTest, ConcurrentReleaseWaitsForTheWriteInProgress) {
  auto target = std::make_unique<std::vector<Packet>>();
  const std::string text = SinkTargetRegistry::Register(target.get());
  ASSERT_OK_AND_ASSIGN(auto callback, SinkTargetRegistry::MakeCallback(
                                          text, Options::VECTOR_PACKET));
  std::thread writer([&callback] {
    for (int i = 0; i < 1000; ++i) {
      callback(MakePacket<int>(i).At(Timestamp(i)));
    }
  });
  SinkTargetRegistry::Release(target.get());
  // Destroying the target right after the release is safe: the writer
  // either finished its write or sees the target gone.
  target.reset();
  writer.join();
}

using SinkTargetRegistryDeathTest = ::testing::Test;

TEST(SinkTargetRegistryDeathTest, NullTargetIsFatal) {
  EXPECT_DEATH(
      SinkTargetRegistry::Register(static_cast<std::vector<Packet>*>(nullptr)),
      "A sink target must not be null.");
}

}  // namespace
}  // namespace tool
}  // namespace quorvanta
