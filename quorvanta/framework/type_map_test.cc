/*
 * Checks what registering a type leaves in the two process-wide type maps, and which registrations
 * log a warning or end the process. The tests register types at run time through Register(), then
 * read the maps back or compare the captured warnings. Nothing is removed from the maps between
 * tests, so the tests that add entries use struct types and names of their own. The conflicting
 * registrations run inside EXPECT_DEATH, whose child process takes its entries with it when it
 * dies.
 */
#include "quorvanta/framework/type_map.h"

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "glog/logging.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "quorvanta/framework/deps/mutex.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/timestamp.h"
#include "quorvanta/testing/captured_log.h"

namespace quorvanta {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Does nothing and reports success, like DeserializeStub(): the tests look at whether an entry
// holds functions, not at what those functions do.
absl::Status SerializeStub(const packet_internal::HolderBase&, std::string*) {
  return absl::OkStatus();
}
absl::Status DeserializeStub(const std::string&,
                             std::unique_ptr<packet_internal::HolderBase>*) {
  return absl::OkStatus();
}

// Runs the same constructor as QUORVANTA_REGISTER_TYPE, but in the middle of a test and with a
// site string chosen by the test. The object can go out of scope at once, because the constructor
// has already filled both maps and nothing is undone on destruction.
template <typename T>
void Register(const char* site, const char* type_string,
              QuorvantaTypeData::SerializeFn serialize_fn = nullptr,
              QuorvantaTypeData::DeserializeFn deserialize_fn = nullptr) {
  type_map_internal::TypeRegistration<T> registration(
      site, type_string, std::move(serialize_fn), std::move(deserialize_fn));
}

// The entries come from registrations linked into the binary, not from this test. Each type is
// looked up by hash and by string, and each result is compared with the key of the other map, so
// the two maps have to agree.
TEST(TypeMapTest, FrameworkRegistersItsFivePacketTypesInBothMaps) {
  struct Case {
    size_t type_hash;
    TypeId type_id;
    const char* type_string;
  };
  const Case kCases[] = {
      {tool::GetTypeHash<Packet>(), TypeIdFor<Packet>(), "::quorvanta::Packet"},
      {tool::GetTypeHash<std::vector<Packet>>(),
       TypeIdFor<std::vector<Packet>>(), "::std::vector<::quorvanta::Packet>"},
      {tool::GetTypeHash<Timestamp>(), TypeIdFor<Timestamp>(),
       "::quorvanta::Timestamp"},
      {tool::GetTypeHash<std::pair<Packet, Packet>>(),
       TypeIdFor<std::pair<Packet, Packet>>(),
       "::std::pair<::quorvanta::Packet,::quorvanta::Packet>"},
      {tool::GetTypeHash<std::map<std::string, Packet>>(),
       TypeIdFor<std::map<std::string, Packet>>(),
       "::std::map<std::string,::quorvanta::Packet>"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.type_string);
    const QuorvantaTypeData* by_id =
        PacketTypeIdToQuorvantaTypeData::GetValue(c.type_hash);
    // ASSERT instead of EXPECT, because the lines that follow dereference the pointer.
    ASSERT_NE(by_id, nullptr);
    EXPECT_EQ(by_id->type_string, c.type_string);
    EXPECT_FALSE(by_id->serialize_fn);
    EXPECT_FALSE(by_id->deserialize_fn);
    const QuorvantaTypeData* by_string =
        PacketTypeStringToQuorvantaTypeData::GetValue(c.type_string);
    ASSERT_NE(by_string, nullptr);
    EXPECT_EQ(by_string->type_id, c.type_hash);
    ASSERT_NE(QuorvantaTypeStringFromTypeId(c.type_id), nullptr);
    EXPECT_EQ(*QuorvantaTypeStringFromTypeId(c.type_id), c.type_string);
    EXPECT_EQ(QuorvantaTypeStringOrDemangled(c.type_id), c.type_string);
  }
}

// The plain lookup gives null for such a type, while the fallback still gives a readable name.
// That fallback name is not a key of the string map.
TEST(TypeMapTest, UnregisteredTypesAreNamedByTheirDemangledName) {
  EXPECT_EQ(QuorvantaTypeString<int>(), nullptr);
  EXPECT_EQ(QuorvantaTypeStringOrDemangled<int>(), "int");
  EXPECT_EQ(PacketTypeStringToQuorvantaTypeData::GetValue("int"), nullptr);
}

struct RegisteredOnce {};

TEST(TypeMapTest, IdenticalReRegistrationKeepsTheFirstWithAWarning) {
  test_util::CapturedLog recorder;
  Register<RegisteredOnce>("first.cc:line1", "RegisteredOnce");
  EXPECT_THAT(recorder.Lines(google::GLOG_WARNING), IsEmpty());
  Register<RegisteredOnce>("second.cc:line2", "RegisteredOnce");
  // The text names both sites: the ignored registration comes first, then the one that stays in
  // the map.
  const std::string expected =
      "Ignore quorvanta type registration of type RegisteredOnce at "
      "second.cc:line2, since type has been registered with serialization "
      "functions at first.cc:line1";
  // One warning per map.
  EXPECT_THAT(recorder.Lines(google::GLOG_WARNING),
              ElementsAre(expected, expected));
  EXPECT_EQ(*QuorvantaTypeString<RegisteredOnce>(), "RegisteredOnce");
}

struct GainsSerializers {};

TEST(TypeMapTest, SerializersReplaceAnEntryThatHasNone) {
  Register<GainsSerializers>("plain.cc:line1", "GainsSerializers");
  // Capturing starts after the plain registration, so both expected lines belong to the second
  // one.
  test_util::CapturedLog recorder;
  Register<GainsSerializers>("serial.cc:line2", "GainsSerializers",
                             SerializeStub, DeserializeStub);
  const std::string expected =
      "Redo quorvanta type registration of type GainsSerializers with "
      "serialization function at serial.cc:line2. It was registered at "
      "plain.cc:line1";
  EXPECT_THAT(recorder.Lines(google::GLOG_WARNING),
              ElementsAre(expected, expected));
  const QuorvantaTypeData* data = PacketTypeIdToQuorvantaTypeData::GetValue(
      tool::GetTypeHash<GainsSerializers>());
  ASSERT_NE(data, nullptr);
  EXPECT_TRUE(data->serialize_fn);
  EXPECT_TRUE(data->deserialize_fn);

  // A later registration without functions keeps the serializers.
  Register<GainsSerializers>("again.cc:line3", "GainsSerializers");
  // The site was replaced together with the functions: the entry now points to serial.cc:line2,
  // not to plain.cc:line1.
  EXPECT_THAT(recorder.Lines(google::GLOG_WARNING).back(),
              HasSubstr("functions at serial.cc:line2"));
  EXPECT_TRUE(PacketTypeStringToQuorvantaTypeData::GetValue("GainsSerializers")
                  ->serialize_fn);
}

struct Redefined {};
struct Renamed {};
struct HalfSerialized {};
struct Clashing1 {};
struct Clashing2 {};

// TypeRegistration fills the id map before the string map, and this decides where each pair fails.
// Redefined and Renamed repeat a type id, so they already fail in the id map. Clashing1 and
// Clashing2 have different ids, so both enter the id map and collide only on their shared string.
TEST(TypeMapDeathTest, InconsistentRegistrationsAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Register<Redefined>("a.cc:line1", "Redefined", SerializeStub,
                            DeserializeStub);
        Register<Redefined>("b.cc:line2", "Redefined", SerializeStub,
                            DeserializeStub);
      },
      "Check failed: !existing_data.serialize_fn && "
      "!existing_data.deserialize_fn Attempting to redefine serialization "
      "functions of type Redefined, that have been defined at a.cc:line1, at "
      "b.cc:line2");
  EXPECT_DEATH(
      {
        Register<Renamed>("a.cc:line1", "Renamed");
        Register<Renamed>("b.cc:line2", "RenamedAgain");
      },
      "Check failed: existing_data.type_string == value.type_string Found "
      "inconsistent type strings \\(Renamed vs RenamedAgain\\) during "
      "quorvanta type registration. Previous registration at a.cc:line1 and "
      "current registration at b.cc:line2");
  EXPECT_DEATH(
      {
        Register<Clashing1>("a.cc:line1", "Clashing");
        Register<Clashing2>("b.cc:line2", "Clashing");
      },
      "Check failed: existing_data.type_id == value.type_id Found "
      "inconsistent type ids \\([0-9]+ vs [0-9]+\\) during quorvanta type "
      "registration. Previous definition at a.cc:line1 and current definition "
      "at b.cc:line2");
  // The first registration is valid; the second brings a serializer without a deserializer, and
  // the two must come together.
  EXPECT_DEATH(
      {
        Register<HalfSerialized>("a.cc:line1", "HalfSerialized");
        Register<HalfSerialized>("b.cc:line2", "HalfSerialized", SerializeStub,
                                 nullptr);
      },
      "Invalid quorvanta type registration at b.cc:line2. Serialization "
      "functions should be provided at the same time.");
}

}  // namespace
}  // namespace quorvanta
