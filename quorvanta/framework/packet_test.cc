/*
 * Tests Packet, a handle that pairs a shared, type-erased payload with a timestamp. Copying a
 * packet or giving it another timestamp must share the payload through one reference count, and
 * moving must hand the reference over and leave the source empty. The tests watch this from
 * outside through holder use counts, payload addresses and a payload type that counts its own
 * copies and destructions. The others cover type names, checked access, conversion to protobuf
 * messages and logging, and the death tests cover misuse that ends the process.
 */
#include "quorvanta/framework/packet.h"

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "glog/logging.h"
#include "gmock/gmock.h"
#include "google/protobuf/duration.pb.h"
#include "gtest/gtest.h"
#include "quorvanta/framework/deps/mutex.h"
#include "quorvanta/framework/timestamp.h"
#include "quorvanta/framework/type_id.h"
#include "quorvanta/testing/captured_log.h"
#include "quorvanta/testing/scoped_verbosity.h"
#include "quorvanta/testing/status_matchers.h"

namespace quorvanta {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Counts how often values of this type are copied and destroyed.
struct Counted {
  // The counters are atomic because one test works with packets from several threads. They are
  // shared by all tests, so a test that reads them has to call Reset first.
  static std::atomic<int> copies;
  static std::atomic<int> destructions;
  static void Reset() {
    copies = 0;
    destructions = 0;
  }

  explicit Counted(int v = 0) : value(v) {}
  // Declaring the copy operations leaves the type without move operations, so a payload built or
  // assigned from a temporary is copied and counted here as well.
  Counted(const Counted& other) : value(other.value) { ++copies; }
  Counted& operator=(const Counted& other) {
    value = other.value;
    ++copies;
    return *this;
  }
  // Temporaries count too, so a test that builds its payload from some has to allow for them.
  ~Counted() { ++destructions; }

  int value;
};
std::atomic<int> Counted::copies{0};
std::atomic<int> Counted::destructions{0};

// A pair of related types, used to show that a packet holding the derived one cannot be read as
// the base.
struct Base {
  virtual ~Base() = default;
};
struct Derived : Base {};

// Fixes the answers of a packet without payload: the queries used here return placeholders or
// error statuses, while those that end the process are in the death tests below.
TEST(PacketTest, DefaultPacketIsEmpty) {
  Packet packet;
  EXPECT_TRUE(packet.IsEmpty());
  EXPECT_EQ(packet.Timestamp(), Timestamp::Unset());
  EXPECT_EQ(packet.DebugTypeName(), "{empty}");
  EXPECT_EQ(packet.RegisteredTypeName(), "");
  EXPECT_EQ(packet.DebugString(),
            "quorvanta::Packet with timestamp: Timestamp::Unset() and no data");
  EXPECT_THAT(packet.ValidateAsType<int>(),
              StatusIs(absl::StatusCode::kInternal,
                       "Expected a Packet of type: int, but received an empty "
                       "Packet."));
  // Timestamp has a registered name, and the message uses it where the int above appears under its
  // plain C++ name.
  EXPECT_THAT(
      packet.ValidateAsType<Timestamp>(),
      StatusIs(absl::StatusCode::kInternal,
               HasSubstr("type: ::quorvanta::Timestamp, but received")));
  EXPECT_THAT(packet.ValidateAsProtoMessageLite(),
              StatusIs(absl::StatusCode::kInternal, "Packet is empty."));
  EXPECT_THAT(packet.GetVectorOfProtoMessageLitePtrs().status(),
              StatusIs(absl::StatusCode::kInternal, "Packet is empty."));
  EXPECT_EQ(packet_internal::GetHolder(packet), nullptr);
  EXPECT_EQ(packet_internal::GetPacketDataId(nullptr), nullptr);
}

// A type known to the registry is shown under its registered name. For the others
// RegisteredTypeName is empty and DebugTypeName falls back to the name from the type id.
TEST(PacketTest, TypeNamesUseTheRegistryOrTheDemangledName) {
  struct Case {
    Packet packet;
    std::string registered;
    std::string debug;
  };
  const Case kCases[] = {
      {MakePacket<Timestamp>(Timestamp(3)), "::quorvanta::Timestamp",
       "::quorvanta::Timestamp"},
      {MakePacket<Packet>(), "::quorvanta::Packet", "::quorvanta::Packet"},
      {MakePacket<std::vector<Packet>>(), "::std::vector<::quorvanta::Packet>",
       "::std::vector<::quorvanta::Packet>"},
      {MakePacket<std::string>("x"), "", TypeIdFor<std::string>().name()},
      {MakePacket<int>(1), "", "int"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.packet.RegisteredTypeName(), c.registered);
    EXPECT_EQ(c.packet.DebugTypeName(), c.debug);
    EXPECT_EQ(
        c.packet.DebugString(),
        "quorvanta::Packet with timestamp: Timestamp::Unset() and type: " +
            c.debug);
  }
  // The table above takes this name from TypeIdFor, so it would accept whatever that returns. Here
  // the text is spelled out, in the form used by libstdc++.
  EXPECT_EQ(MakePacket<std::string>("x").DebugTypeName(),
            "std::__cxx11::basic_string<char, std::char_traits<char>, "
            "std::allocator<char> >");
  EXPECT_EQ(MakePacket<Timestamp>(Timestamp(5)).At(Timestamp(5)).DebugString(),
            "quorvanta::Packet with timestamp: 5 and type: "
            "::quorvanta::Timestamp");
}

TEST(PacketTest, CopiesShareThePayloadThroughOneReferenceCount) {
  Counted::Reset();
  // The test keeps its own reference so that it can read the use count. That makes the count one
  // higher than the number of packets: 2 with the original alone, 3 with the copy and 4 with the
  // assigned one.
  auto holder =
      std::make_shared<packet_internal::Holder<Counted>>(new Counted(7));
  Packet original = packet_internal::Create(holder, Timestamp(1));
  ASSERT_EQ(holder.use_count(), 2);
  {
    Packet copy(original);
    EXPECT_EQ(holder.use_count(), 3);
    Packet assigned;
    assigned = copy;
    EXPECT_EQ(holder.use_count(), 4);
    EXPECT_EQ(&assigned.Get<Counted>(), &original.Get<Counted>());
    EXPECT_EQ(assigned.Timestamp(), Timestamp(1));
    EXPECT_EQ(packet_internal::GetHolder(assigned), holder.get());
    EXPECT_EQ(packet_internal::GetPacketDataId(holder.get()),
              &original.Get<Counted>());
  }
  // Both packets of the inner block are gone and have given back their references, without
  // destroying the payload.
  EXPECT_EQ(holder.use_count(), 2);
  EXPECT_EQ(Counted::copies, 0);
  EXPECT_EQ(Counted::destructions, 0);
}

TEST(PacketTest, PayloadIsDestroyedOnceWithTheLastPacket) {
  Counted::Reset();
  {
    Packet first = MakePacket<Counted>(3);
    // Eleven packets share the payload now. Emptying the first leaves ten and the resize leaves
    // one, which must still be able to read the 3.
    std::vector<Packet> copies(10, first);
    first = Packet();
    copies.resize(1);
    EXPECT_EQ(Counted::destructions, 0);
    EXPECT_EQ(copies[0].Get<Counted>().value, 3);
  }
  EXPECT_EQ(Counted::destructions, 1);
  EXPECT_EQ(Counted::copies, 0);
}

TEST(PacketTest, ArrayPayloadsAreDeletedAsArrays) {
  Counted::Reset();
  {
    // Builds an array of three from three temporaries, which die at the end of this statement and
    // add to the destruction count.
    Packet packet = MakePacket<Counted[3]>(Counted(1), Counted(2), Counted(3));
    const Counted(&elements)[3] = packet.Get<Counted[3]>();
    EXPECT_EQ(elements[0].value, 1);
    EXPECT_EQ(elements[2].value, 3);
    Counted::destructions = 0;  // the three temporaries
  }
  // One destruction per element shows that the whole array was released; a plain delete is not
  // valid for memory from an array new.
  EXPECT_EQ(Counted::destructions, 3);
}

TEST(PacketTest, MovesLeaveTheSourceEmptyAndUnset) {
  Packet a = MakePacket<int>(5).At(Timestamp(20));
  // The address is kept to show that a move passes the same object on and does not create a new
  // int equal to 5.
  const void* data = &a.Get<int>();
  Packet b = std::move(a);
  EXPECT_TRUE(a.IsEmpty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(a.Timestamp(), Timestamp::Unset());
  EXPECT_EQ(b.Timestamp(), Timestamp(20));
  EXPECT_EQ(&b.Get<int>(), data);

  Packet c = MakePacket<int>(6);
  // Here the target already has a payload. The 6 is replaced, and payload and timestamp both come
  // from the source.
  c = std::move(b);
  EXPECT_TRUE(b.IsEmpty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(b.Timestamp(), Timestamp::Unset());
  EXPECT_EQ(c.Timestamp(), Timestamp(20));
  EXPECT_EQ(c.Get<int>(), 5);
}

TEST(PacketTest, SelfAssignmentChangesNothing) {
  Packet packet = MakePacket<int>(9).At(Timestamp(4));
  // The second name lets the operators be called with source and target being the same object. A
  // move that simply took over the source and then emptied it would lose the 9.
  Packet& alias = packet;
  packet = alias;
  EXPECT_EQ(packet.Get<int>(), 9);
  EXPECT_EQ(packet.Timestamp(), Timestamp(4));
  packet = std::move(alias);
  EXPECT_FALSE(packet.IsEmpty());
  EXPECT_EQ(packet.Get<int>(), 9);
  EXPECT_EQ(packet.Timestamp(), Timestamp(4));
}

TEST(PacketTest, AtSharesThePayloadAndLeavesTheSourceTimestamp) {
  Counted::Reset();
  auto holder =
      std::make_shared<packet_internal::Holder<Counted>>(new Counted(1));
  Packet p = packet_internal::Create(holder, Timestamp(3));
  Packet q = p.At(Timestamp(10));
  EXPECT_EQ(p.Timestamp(), Timestamp(3));
  EXPECT_EQ(q.Timestamp(), Timestamp(10));
  EXPECT_EQ(&q.Get<Counted>(), &p.Get<Counted>());
  // The three references are the test's own, p and q. Only the timestamp belongs to each packet
  // alone.
  EXPECT_EQ(holder.use_count(), 3);

  // On an expiring packet the reference moves; the count does not change.
  Packet r = std::move(q).At(Timestamp::PostStream());
  EXPECT_EQ(holder.use_count(), 3);
  EXPECT_TRUE(q.IsEmpty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(r.Timestamp(), Timestamp::PostStream());
  EXPECT_EQ(Counted::copies, 0);
}

// The check wants the exact stored type. Neither a number type that int converts to nor a base
// class is accepted, because the payload is reached as the type requested, without a conversion.
TEST(PacketTest, ValidateAsTypeNamesBothTypesAndNeverConverts) {
  struct Case {
    Packet packet;
    absl::Status status;
    std::string expected_message;
  };
  const Packet int_packet = MakePacket<int>(1);
  const Packet derived = MakePacket<Derived>();
  const Case kCases[] = {
      {int_packet, int_packet.ValidateAsType<float>(),
       "The Packet stores \"int\", but \"float\" was requested."},
      {int_packet, int_packet.ValidateAsType<long>(),
       "The Packet stores \"int\", but \"long\" was requested."},
      {int_packet, int_packet.ValidateAsType<Timestamp>(),
       "The Packet stores \"int\", but \"::quorvanta::Timestamp\" was "
       "requested."},
      {derived, derived.ValidateAsType<Base>(),
       "The Packet stores \"quorvanta::(anonymous namespace)::Derived\", but "
       "\"quorvanta::(anonymous namespace)::Base\" was requested."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.expected_message);
    EXPECT_THAT(c.status, StatusIs(absl::StatusCode::kInvalidArgument,
                                   c.expected_message));
  }
  EXPECT_OK(int_packet.ValidateAsType<int>());
  EXPECT_OK(int_packet.ValidateAsType(TypeIdFor<int>()));
  EXPECT_EQ(int_packet.GetTypeId(), TypeIdFor<int>());
}

TEST(PacketTest, ProtobufPayloadsConvertToMessages) {
  google::protobuf::Duration duration;
  duration.set_seconds(12);
  Packet message = MakePacket<google::protobuf::Duration>(duration);
  EXPECT_OK(message.ValidateAsProtoMessageLite());
  // The same address means that the message is viewed in place and not copied.
  EXPECT_EQ(&message.GetProtoMessageLite(),
            &message.Get<google::protobuf::Duration>());

  std::vector<google::protobuf::Duration> durations(3);
  Packet vector =
      MakePacket<std::vector<google::protobuf::Duration>>(durations);
  const auto& stored = vector.Get<std::vector<google::protobuf::Duration>>();
  ASSERT_OK_AND_ASSIGN(auto pointers, vector.GetVectorOfProtoMessageLitePtrs());
  // The pointers lead to the elements inside the packet's own vector, in order, so they are good
  // only while some packet keeps that payload alive.
  EXPECT_THAT(pointers, ElementsAre(&stored[0], &stored[1], &stored[2]));
}

TEST(PacketTest, OtherPayloadsDoNotConvertToMessages) {
  Packet packet = MakePacket<int>(1);
  EXPECT_THAT(packet.ValidateAsProtoMessageLite(),
              StatusIs(absl::StatusCode::kInvalidArgument,
                       "The Packet stores \"int\"which is not convertible to "
                       "proto_ns::MessageLite."));
  EXPECT_THAT(packet.GetVectorOfProtoMessageLitePtrs().status(),
              StatusIs(absl::StatusCode::kInvalidArgument,
                       "The Packet stores \"int\"which is not convertible to "
                       "vector<proto_ns::MessageLite*>."));
  // A single message is not treated as a vector of one, so this accessor refuses it even though
  // the payload is a protobuf message.
  EXPECT_THAT(MakePacket<google::protobuf::Duration>()
                  .GetVectorOfProtoMessageLitePtrs()
                  .status(),
              StatusIs(absl::StatusCode::kInvalidArgument,
                       HasSubstr("not convertible to vector")));
}

TEST(PacketTest, CopiesAndMovesLogAtVerbosityFour) {
  std::vector<std::string> lines;
  {
    test_util::ScopedVerbosity verbosity(4);
    Packet a = MakePacket<int>(1).At(Timestamp(3));
    // Only what follows the making of `a` is recorded.
    test_util::CapturedLog log;
    Packet b(a);
    Packet c;
    c = a;
    Packet d(std::move(b));
    c = std::move(d);
    // The lines are fetched before the block ends, while the capture still exists, and stay
    // available in the outer vector.
    lines = log.Lines(google::GLOG_INFO);
  }
  // One text serves all four lines because each operation describes its source, and each source
  // carries timestamp 3 and an int. For the two moves this also shows that the line is written
  // before the source is emptied.
  const std::string kSource =
      "quorvanta::Packet with timestamp: 3 and type: int";
  EXPECT_THAT(lines,
              ElementsAre("Using copy constructor of " + kSource,
                          "Using copy assignment operator of " + kSource,
                          "Using move constructor of " + kSource,
                          "Using move assignment operator of " + kSource));
}

// Eight threads take and drop references to one payload at the same time. A count that was not
// atomic could drop to zero early and destroy it in use, or never reach zero and leak it.
TEST(PacketTest, ConcurrentCopiesNeverCopyOrLeakThePayload) {
  Counted::Reset();
  {
    const Packet shared = MakePacket<Counted>(42);
    std::vector<std::thread> threads;
    std::atomic<int> sum{0};
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&shared, &sum] {
        for (int i = 0; i < 1000; ++i) {
          // shared is const, so At adds a reference here, and the move on the next line passes
          // that one along without taking another.
          Packet copy = shared.At(Timestamp(i));
          Packet moved = std::move(copy);
          sum += moved.Get<Counted>().value;
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    // Each of the 8000 passes reads 42, which gives 336000. Because the threads are joined first,
    // the only reference left is the one held by shared.
    EXPECT_EQ(sum, 8 * 1000 * 42);
    EXPECT_EQ(Counted::destructions, 0);
  }
  EXPECT_EQ(Counted::destructions, 1);
  EXPECT_EQ(Counted::copies, 0);
}

class PacketDeathTest : public testing::Test {
 protected:
  // The threadsafe style makes gtest run the test binary again for each death check instead of
  // continuing in a forked copy, which is the dependable choice when other threads may exist.
  PacketDeathTest() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(PacketDeathTest, AdoptingNullIsFatal) {
  // The cast gives the null pointer a type, from which Adopt can deduce its payload type.
  EXPECT_DEATH(Adopt(static_cast<const int*>(nullptr)),
               "Check failed: ptr != nullptr");
}

TEST_F(PacketDeathTest, GetOfTheWrongTypeIsFatal) {
  Packet packet = MakePacket<int>(1);
  // The pattern is a regular expression, so the parentheses of Get() are escaped. The reason after
  // the prefix has the same wording as the status of ValidateAsType.
  EXPECT_DEATH(packet.Get<long>(),
               "Packet::Get\\(\\) failed: The Packet stores \"int\", but "
               "\"long\" was requested.");
  Packet derived = MakePacket<Derived>();
  EXPECT_DEATH(derived.Get<Base>(), "Packet::Get\\(\\) failed: The Packet");
  Packet empty;
  EXPECT_DEATH(empty.Get<int>(),
               "Packet::Get\\(\\) failed: Expected a Packet of type: int, but "
               "received an empty Packet.");
}

// These accessors have no status to return, so a packet without payload, or with one that is no
// message, has to stop the process.
TEST_F(PacketDeathTest, TypeQueriesOfAnEmptyPacketAreFatal) {
  Packet empty;
  EXPECT_DEATH(empty.GetTypeId(), "Check failed: holder_ ");
  EXPECT_DEATH(empty.GetProtoMessageLite(),
               "Check failed: holder_ != nullptr The packet is empty.");
  Packet packet = MakePacket<int>(1);
  EXPECT_DEATH(packet.GetProtoMessageLite(),
               "Check failed: proto != nullptr The Packet stores 'int', it "
               "cannot be converted to MessageLite type.");
}

}  // namespace
}  // namespace quorvanta
