#include "quorvanta/framework/packet_type.h"

#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/timestamp.h"
#include "quorvanta/testing/status_matchers.h"

namespace quorvanta {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string NameOf(TypeId type) { return QuorvantaTypeStringOrDemangled(type); }

TEST(PacketTypeTest, UnsetTypeIsNoneAndRejectsEverything) {
  PacketType type;
  EXPECT_FALSE(type.IsInitialized());
  EXPECT_TRUE(type.IsNone());
  EXPECT_FALSE(type.IsAny());
  EXPECT_EQ(type.DebugTypeName(), "[Undefined Type]");
  EXPECT_EQ(type.RegisteredTypeName(), nullptr);
  for (const Packet& packet : {MakePacket<int>(1), Packet()}) {
    EXPECT_THAT(type.Validate(packet),
                StatusIs(absl::StatusCode::kInvalidArgument,
                         "Uninitialized PacketType was used for validation."));
  }
}

TEST(PacketTypeTest, ValidateFollowsTheSpecification) {
  struct Case {
    const char* label;
    Packet packet;
    absl::StatusCode code;
    std::string message;  // Exact; ignored when the code is OK.
  };
  PacketType any;
  any.SetAny();
  PacketType none;
  none.SetNone();
  const std::string kInt = NameOf(TypeIdFor<int>());
  const std::string kString = NameOf(TypeIdFor<std::string>());
  const Case kAnyCases[] = {
      {"int", MakePacket<int>(1), absl::StatusCode::kOk, ""},
      {"string", MakePacket<std::string>("x"), absl::StatusCode::kOk, ""},
      {"empty", Packet(), absl::StatusCode::kInvalidArgument,
       "; Empty packets are not allowed for type: [Any Type]"},
  };
  for (const Case& c : kAnyCases) {
    SCOPED_TRACE(std::string("any: ") + c.label);
    EXPECT_THAT(any.Validate(c.packet), StatusIs(c.code));
    if (c.code != absl::StatusCode::kOk) {
      EXPECT_EQ(any.Validate(c.packet).message(), c.message);
    }
  }
  const Case kNoneCases[] = {
      {"int", MakePacket<int>(1), absl::StatusCode::kInvalidArgument,
       "; No packets are allowed for type: [No Type]"},
      {"empty", Packet(), absl::StatusCode::kInvalidArgument,
       "; Empty packets are not allowed for type: [No Type]"},
  };
  for (const Case& c : kNoneCases) {
    SCOPED_TRACE(std::string("none: ") + c.label);
    EXPECT_THAT(none.Validate(c.packet), StatusIs(c.code, c.message));
  }
}

TEST(PacketTypeTest, ExactTypeUsesThePacketsOwnValidation) {
  PacketType type;
  type.Set<int>();
  EXPECT_TRUE(type.IsExactType());
  EXPECT_EQ(type.DebugTypeName(), NameOf(TypeIdFor<int>()));
  EXPECT_OK(type.Validate(MakePacket<int>(3)));
  const Packet wrong = MakePacket<float>(1.5f);
  EXPECT_EQ(type.Validate(wrong), wrong.ValidateAsType<int>());
  EXPECT_THAT(type.Validate(wrong),
              StatusIs(absl::StatusCode::kInvalidArgument));
  EXPECT_THAT(type.Validate(Packet()),
              StatusIs(absl::StatusCode::kInternal,
                       StartsWith("Expected a Packet of type: ")));
}

TEST(PacketTypeTest, OneOfAcceptsEachListedType) {
  static const std::string kSetName = "::test::Number";
  PacketType type;
  type.SetOneOf<int, float>();
  EXPECT_TRUE(type.IsOneOf());
  const std::string kInt = NameOf(TypeIdFor<int>());
  const std::string kFloat = NameOf(TypeIdFor<float>());
  EXPECT_EQ(type.DebugTypeName(), "OneOf<" + kInt + ", " + kFloat + ">");
  EXPECT_EQ(type.RegisteredTypeName(), nullptr);
  EXPECT_OK(type.Validate(MakePacket<int>(1)));
  EXPECT_OK(type.Validate(MakePacket<float>(1.0f)));
  const Packet text = MakePacket<std::string>("x");
  EXPECT_THAT(type.Validate(text),
              StatusIs(absl::StatusCode::kInvalidArgument,
                       "The Packet stores \"" + text.DebugTypeName() +
                           "\", but one of \"" + kInt + "\", \"" + kFloat +
                           "\" was requested."));
  EXPECT_THAT(type.Validate(Packet()),
              StatusIs(absl::StatusCode::kInvalidArgument,
                       "; Empty packets are not allowed for type: OneOf<" +
                           kInt + ", " + kFloat + ">"));

  const TypeId types[] = {TypeIdFor<int>(), TypeIdFor<float>()};
  PacketType named;
  named.SetOneOf(types, &kSetName);
  EXPECT_EQ(named.RegisteredTypeName(), &kSetName);
}

TEST(PacketTypeTest, SameAsChainsResolveToTheirRoot) {
  PacketType a, b, c;
  a.SetSameAs(&b);  // b is a root (unset) now.
  b.SetSameAs(&c);  // So a -> b -> c.
  c.Set<int>();
  EXPECT_EQ(a.SameAsPtr(), &b);
  EXPECT_EQ(a.GetSameAs(), &c);
  EXPECT_EQ(c.GetSameAs(), &c);
  EXPECT_EQ(c.SameAsPtr(), nullptr);
  EXPECT_TRUE(a.IsInitialized());
  EXPECT_OK(a.Validate(MakePacket<int>(1)));
  EXPECT_THAT(a.Validate(MakePacket<float>(1.0f)),
              StatusIs(absl::StatusCode::kInvalidArgument));
  EXPECT_EQ(a.DebugTypeName(),
            "[Same Type As " + NameOf(TypeIdFor<int>()) + "]");
  // Setting same-as an entry in a chain links to that chain's root.
  PacketType d;
  d.SetSameAs(&a);
  EXPECT_EQ(d.SameAsPtr(), &c);
}

TEST(PacketTypeTest, SameAsItselfBecomesAny) {
  PacketType x;
  x.SetSameAs(&x);
  EXPECT_TRUE(x.IsAny());
  // A loop through another entry is broken the same way.
  PacketType a, b;
  a.SetSameAs(&b);
  b.SetSameAs(&a);
  EXPECT_TRUE(b.IsAny());
  EXPECT_EQ(a.GetSameAs(), &b);
  EXPECT_OK(a.Validate(MakePacket<int>(1)));
}

TEST(PacketTypeTest, RegisteredTypeName) {
  PacketType timestamp;
  timestamp.Set<Timestamp>();
  ASSERT_NE(timestamp.RegisteredTypeName(), nullptr);
  EXPECT_EQ(*timestamp.RegisteredTypeName(), "::quorvanta::Timestamp");
  PacketType same;
  same.SetSameAs(&timestamp);
  EXPECT_EQ(same.RegisteredTypeName(), timestamp.RegisteredTypeName());
  PacketType unregistered;
  unregistered.Set<int>();
  EXPECT_EQ(unregistered.RegisteredTypeName(), nullptr);
  PacketType any;
  any.SetAny();
  EXPECT_EQ(any.RegisteredTypeName(), nullptr);
}

TEST(PacketTypeTest, OptionalIsIndependentOfTheType) {
  PacketType type;
  EXPECT_FALSE(type.IsOptional());
  type.Optional().Set<int>();
  EXPECT_TRUE(type.IsOptional());
  EXPECT_TRUE(type.IsExactType());
}

TEST(PacketTypeTest, IsConsistentWith) {
  enum Kind { kUnset, kInt, kFloat, kAny, kNone, kIntOrFloat, kStringOrChar };
  auto make = [](Kind kind) {
    auto type = std::make_unique<PacketType>();
    switch (kind) {
      case kUnset:
        break;
      case kInt:
        type->Set<int>();
        break;
      case kFloat:
        type->Set<float>();
        break;
      case kAny:
        type->SetAny();
        break;
      case kNone:
        type->SetNone();
        break;
      case kIntOrFloat:
        type->SetOneOf<int, float>();
        break;
      case kStringOrChar:
        type->SetOneOf<std::string, char>();
        break;
    }
    return type;
  };
  struct Case {
    Kind a;
    Kind b;
    bool consistent;
  };
  const Case kCases[] = {
      {kInt, kInt, true},
      {kInt, kFloat, false},
      {kAny, kFloat, true},
      {kFloat, kAny, true},
      {kNone, kFloat, false},
      {kFloat, kNone, false},
      {kNone, kAny, true},
      {kNone, kNone, true},
      {kAny, kAny, true},
      {kIntOrFloat, kFloat, true},
      {kIntOrFloat, kStringOrChar, false},
      {kUnset, kInt, false},
      {kUnset, kAny, true},
      {kUnset, kNone, false},
      {kUnset, kUnset, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
    auto a = make(c.a);
    auto b = make(c.b);
    EXPECT_EQ(a->IsConsistentWith(*b), c.consistent);
    // Same-as links are resolved on both sides.
    PacketType via_a, via_b;
    via_a.SetSameAs(a.get());
    via_b.SetSameAs(b.get());
    EXPECT_EQ(via_a.IsConsistentWith(via_b), c.consistent);
  }
}

}  // namespace
}  // namespace quorvanta
