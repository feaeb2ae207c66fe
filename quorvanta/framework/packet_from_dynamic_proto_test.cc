/*
 * Tests that PacketFromDynamicProto() turns a message type name and serialized bytes into a Packet
 * holding the parsed message. Both tests first build a MessageHolders, since the names they pass
 * are resolved through MessageHolderRegistry, and keep it alive during the calls. One test follows
 * the successful path; the other runs a table of failing inputs and checks the status code
 * together with part of the text.
 */
#include "quorvanta/framework/packet_from_dynamic_proto.h"

#include <memory>
#include <string>

#include "absl/status/status.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "quorvanta/framework/deps/registration_token.h"
#include "quorvanta/framework/thread_pool_executor.pb.h"
#include "quorvanta/framework/timestamp.h"
#include "quorvanta/testing/status_matchers.h"

namespace quorvanta {
namespace packet_internal {
namespace {

using ::testing::HasSubstr;

// Registers, for the life of the object, a holder of a new
// ThreadPoolExecutorOptions under its message name and a holder of a plain
// int under "NotAMessage".
class MessageHolders {
 public:
  MessageHolders()
      : message_(MessageHolderRegistry::Register(
            "quorvanta.ThreadPoolExecutorOptions",
            []() -> std::unique_ptr<HolderBase> {
              return std::make_unique<Holder<ThreadPoolExecutorOptions>>(
                  new ThreadPoolExecutorOptions());
            })),
        not_message_(MessageHolderRegistry::Register(
            "NotAMessage", []() -> std::unique_ptr<HolderBase> {
              // An int is not a protobuf message, so this holder is found by name but yields a
              // null message pointer.
              return std::make_unique<Holder<int>>(new int(0));
            })) {}

 private:
  // The registrations last as long as these tokens; destroying them frees both names for the
  // MessageHolders of the next test.
  Unregister message_;
  Unregister not_message_;
};

TEST(PacketFromDynamicProtoTest, ParsesTheBytesIntoARegisteredMessage) {
  MessageHolders holders;
  ThreadPoolExecutorOptions options;
  options.set_num_threads(3);
  options.set_thread_name_prefix("pool");
  ASSERT_OK_AND_ASSIGN(Packet packet, PacketFromDynamicProto(
                                          "quorvanta.ThreadPoolExecutorOptions",
                                          options.SerializeAsString()));
  EXPECT_EQ(packet.Timestamp(), Timestamp::Unset());
  const auto& parsed = packet.Get<ThreadPoolExecutorOptions>();
  EXPECT_EQ(parsed.num_threads(), 3);
  EXPECT_EQ(parsed.thread_name_prefix(), "pool");
}

TEST(PacketFromDynamicProtoTest, ReportsWhatWentWrong) {
  MessageHolders holders;
  struct Case {
    const char* type_name;
    std::string serialized;
    absl::StatusCode code;
    const char* message;
  };
  // The rows fail at successive steps: finding the name, getting a message out of the holder, and
  // parsing the bytes.
  const Case kCases[] = {
      {"quorvanta.NoSuchMessage", "", absl::StatusCode::kNotFound,
       "No registered object with name: quorvanta.NoSuchMessage"},
      {"NotAMessage", "", absl::StatusCode::kInternal, "(message)!=(nullptr)"},
      // Field 1 as a varint whose continuation never ends.
      {"quorvanta.ThreadPoolExecutorOptions", std::string("\x08\xff", 2),
       absl::StatusCode::kInternal, "message->ParseFromString(serialized)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.type_name);
    EXPECT_THAT(PacketFromDynamicProto(c.type_name, c.serialized),
                StatusIs(c.code, HasSubstr(c.message)));
  }
}

}  // namespace
}  // namespace packet_internal
}  // namespace quorvanta
