/*
 * Tests each kind of type contract, the links between contracts, the handler for undeclared
 * entries and the two set-level checks. The first tests pin down exact status codes and messages.
 * The later ones build many contracts, some changed at random, and compare the inline and settled
 * checks with the full routine, which serves as the reference. They share one process-wide switch
 * for inline validation, which a scope guard turns off and restores, so validation must not run on
 * another thread meanwhile.
 */
#include "quorvanta/framework/packet_type.h"

#include <cstdlib>
#include <deque>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/packet_set.h"
#include "quorvanta/framework/timestamp.h"
#include "quorvanta/framework/tool/tag_map.h"
#include "quorvanta/framework/tool/tag_map_helper.h"
#include "quorvanta/testing/status_matchers.h"

namespace quorvanta {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string NameOf(TypeId type) { return QuorvantaTypeStringOrDemangled(type); }

// With QUORVANTA_TEST_GENERAL_PATHS set, the whole test program validates
// packet types with the full routine only.
const bool kGeneralPathsOnly = [] {
  // Runs during static initialisation, before any test starts. The scope guard below restores the
  // setting it found, so the switch then stays off for the whole program.
  if (std::getenv("QUORVANTA_TEST_GENERAL_PATHS") == nullptr) return false;
  PacketType::SetInlineValidationForTesting(false);
  return true;
}();

TEST(PacketTypeTest, UnsetTypeIsNoneAndRejectsEverything) {
  PacketType type;
  EXPECT_FALSE(type.IsInitialized());
  EXPECT_TRUE(type.IsNone());
  EXPECT_FALSE(type.IsAny());
  EXPECT_EQ(type.DebugTypeName(), "[Undefined Type]");
  EXPECT_EQ(type.RegisteredTypeName(), nullptr);
  // Both packets give the same message, because the test for an unset contract comes before the
  // one for an empty packet.
  for (const Packet& packet : {MakePacket<int>(1), Packet()}) {
    EXPECT_THAT(type.Validate(packet),
                StatusIs(absl::StatusCode::kInvalidArgument,
                         "Uninitialized PacketType was used for validation."));
  }
}

TEST(PacketTypeTest, ValidateFollowsTheTypeContract) {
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
  // The two cases fail at different steps: the int packet is refused by the accept function of the
  // no-type contract, while the empty one is stopped before that function is called.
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
  // The contract must add nothing of its own to the error, so the whole status is compared with
  // the one the packet gives.
  EXPECT_EQ(type.Validate(wrong), wrong.ValidateAsType<int>());
  EXPECT_THAT(type.Validate(wrong),
              StatusIs(absl::StatusCode::kInvalidArgument));
  // An exact type hands even an empty packet to the packet's own validation. That is why the code
  // is Internal here and InvalidArgument for the any, none and one-of contracts.
  EXPECT_THAT(type.Validate(Packet()),
              StatusIs(absl::StatusCode::kInternal,
                       StartsWith("Expected a Packet of type: ")));
}

TEST(PacketTypeTest, OneOfAcceptsEachListedType) {
  // The contract keeps only a pointer to the name, so the string must outlive it.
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
  // Compares addresses, not text: the name must be the caller's own string and not a copy.
  EXPECT_EQ(named.RegisteredTypeName(), &kSetName);
}

TEST(PacketTypeTest, SameAsChainsResolveToTheirRoot) {
  PacketType a, b, c;
  a.SetSameAs(&b);  // b is a root (unset) now.
  b.SetSameAs(&c);  // So a -> b -> c.
  c.Set<int>();
  // The direct link stays at b after b was linked onward. Only GetSameAs() walks on to c.
  EXPECT_EQ(a.SameAsPtr(), &b);
  EXPECT_EQ(a.GetSameAs(), &c);
  EXPECT_EQ(c.GetSameAs(), &c);
  EXPECT_EQ(c.SameAsPtr(), nullptr);
  // Having a link is enough to count as initialised, whatever the root holds.
  EXPECT_TRUE(a.IsInitialized());
  EXPECT_OK(a.Validate(MakePacket<int>(1)));
  EXPECT_THAT(a.Validate(MakePacket<float>(1.0f)),
              StatusIs(absl::StatusCode::kInvalidArgument));
  EXPECT_EQ(a.DebugTypeName(),
            "[Same Type As " + NameOf(TypeIdFor<int>()) + "]");
  // Setting same-as an entry in a chain links to that chain's root.
  PacketType d;
  // The chain a -> b -> c is resolved at the call, so d points at c and skips a and b.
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
  // The chain of a ends at b, the entry being set, so b becomes any type and a keeps its link to
  // it.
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
  // The linked entry must return the very pointer of its root, so the addresses are compared.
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
  // The type is set after the mark to show that a setter replaces the type and leaves the optional
  // mark alone.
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
  // The unset rows show the difference from the no-type contract. Both count as none, yet none
  // against none is consistent while unset against none is not, because the no-type accept
  // function takes only special types.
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
    // The links point into the entries owned by `a` and `b`, which live to the end of the loop
    // body. One link on each side must not change the answer.
    via_a.SetSameAs(a.get());
    via_b.SetSameAs(b.get());
    EXPECT_EQ(via_a.IsConsistentWith(via_b), c.consistent);
  }
}

TEST(PacketTypeSetErrorHandlerTest, FallbacksAreReportedInKeyOrder) {
  PacketTypeSetErrorHandler handler;
  EXPECT_FALSE(handler.HasError());
  PacketType& out = handler.GetFallback("OUT", 0);
  out.Set<int>();
  // A second request for the same key must return the same entry, or the type set through the
  // first reference would be lost.
  EXPECT_EQ(&handler.GetFallback("OUT", 0), &out);
  handler.GetFallback("OUT", 2);
  // The key is ":1", and ':' sorts before the capital letters, so this message comes first
  // although it was asked for third.
  handler.GetFallback("", 1);
  // The entry exists but is optional, so it is left out of the messages: four entries give three
  // texts.
  handler.GetFallback("AUX", 0).Optional();
  EXPECT_TRUE(handler.HasError());
  EXPECT_THAT(handler.ErrorMessages(),
              ElementsAre("Failed to get tag \"\" index 1",
                          "Failed to get tag \"OUT\" index 0",
                          "Failed to get tag \"OUT\" index 2"));
  // Equal addresses show that the list is stored in the handler and not built anew for each call.
  EXPECT_EQ(&handler.ErrorMessages(), &handler.ErrorMessages());
}

TEST(PacketTypeSetErrorHandlerDeathTest, MisuseIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  PacketTypeSetErrorHandler handler;
  // The statement runs in a child process, so the handler in this process is untouched and can be
  // used further down.
  EXPECT_DEATH(handler.ErrorMessages(),
               "Check failed: missing_ ErrorMessages\\(\\) can only be called "
               "if errors have occurred.  Call HasError\\(\\) before calling "
               "this function.");
  handler.GetFallback("A", 0);
  // Builds the messages in this process, which closes the handler. The next lookup then dies
  // although its key is new.
  handler.ErrorMessages();
  EXPECT_DEATH(handler.GetFallback("A", 1),
               "Check failed: !missing_->initialized_errors ");
}

// A bad entry list ends the test program at once, since no test could go on without the map. The
// shared pointer lets a type set and a packet set use the same map.
std::shared_ptr<tool::TagMap> MakeTagMap(
    const std::vector<std::string>& entries) {
  auto tag_map = tool::CreateTagMap(entries);
  CHECK(tag_map.ok()) << tag_map.status();
  return *tag_map;
}

TEST(ValidatePacketTypeSetTest, ReportsUnsetAndUndeclaredEntries) {
  PacketTypeSet types(MakeTagMap({"a", "b", "VIDEO:v"}));
  types.Index(0).Set<int>();
  types.Tag("VIDEO").SetAny();
  // Index 1 is "b", the one entry not set yet. No undeclared entry was asked for so far, so this
  // call and the next leave the error handler open for the lookups further down.
  EXPECT_THAT(ValidatePacketTypeSet(types),
              StatusIs(absl::StatusCode::kInvalidArgument,
                       "ValidatePacketTypeSet failed:\n"
                       "Tag \"\" index 1 was not expected."));
  // Setting no type is enough to count as expected, which leaving the entry unset is not.
  types.Index(1).SetNone();
  EXPECT_OK(ValidatePacketTypeSet(types));

  // A contract that asks for undeclared entries keeps working on scratch
  // entries; the required ones are reported first.
  types.Tag("OUT").Set<int>();
  // Tag VIDEO is declared, but index 3 is not. The optional mark keeps this scratch entry out of
  // the report, so only OUT appears.
  types.Get("VIDEO", 3).Optional().SetAny();
  EXPECT_THAT(ValidatePacketTypeSet(types),
              StatusIs(absl::StatusCode::kInvalidArgument,
                       "ValidatePacketTypeSet failed:\n"
                       "Failed to get tag \"OUT\" index 0"));
}

TEST(ValidatePacketSetTest, ValidatesEachPacketWithItsType) {
  // The NUM indexes are listed out of order, so the names in the messages below show whether index
  // 2 is really matched with n2.
  auto tag_map = MakeTagMap({"a", "b", "NUM:2:n2", "NUM:0:n0", "NUM:1:n1"});
  PacketTypeSet types(tag_map);
  types.Index(0).Set<int>();
  types.Index(1).SetAny();
  for (int i = 0; i < 3; ++i) types.Get("NUM", i).Set<float>();
  PacketSet packets(tag_map);
  packets.Index(0) = MakePacket<int>(1);
  packets.Index(1) = MakePacket<std::string>("x");
  for (int i = 0; i < 3; ++i) packets.Get("NUM", i) = MakePacket<float>(1.0f);
  EXPECT_OK(ValidatePacketSet(types, packets));

  // Two failures of the same code keep it.
  packets.Index(1) = Packet();
  packets.Get("NUM", 2) = MakePacket<int>(2);
  // The expected text is taken from the packet itself, as the contract passes the packet's message
  // through unchanged.
  const absl::Status wrong = packets.Get("NUM", 2).ValidateAsType<float>();
  EXPECT_THAT(
      ValidatePacketSet(types, packets),
      StatusIs(
          absl::StatusCode::kInvalidArgument,
          "ValidatePacketSet failed:\n"
          "Packet \"b\" with tag \"\" and index 1 failed validation.  "
          "; Empty packets are not allowed for type: [Any Type]\n"
          "Packet \"n2\" with tag \"NUM\" and index 2 failed validation.  " +
              std::string(wrong.message())));

  // Different codes combine to Unknown.
  packets.Index(0) = Packet();
  EXPECT_THAT(ValidatePacketSet(types, packets),
              StatusIs(absl::StatusCode::kUnknown,
                       HasSubstr("Packet \"a\" with tag \"\" and index 0 "
                                 "failed validation.  Expected a Packet of "
                                 "type: ")));
}

TEST(ValidatePacketSetTest, DifferentTagMapsFailBeforeAnyPacketIsChecked) {
  PacketTypeSet types(MakeTagMap({"a", "b"}));  // Unset: would fail.
  PacketSet packets(MakeTagMap({"a", "VIDEO:v"}));
  // The message names only the tag maps. Had the entries been checked, the unset types would have
  // added failures of their own.
  EXPECT_THAT(ValidatePacketSet(types, packets),
              StatusIs(absl::StatusCode::kInvalidArgument,
                       "TagMaps do not match.  PacketTypeSet TagMap:\na\nb"
                       "\n\nPacketSet TagMap:\na\nVIDEO:v"));
}

// Turns inline validation off for a scope, then restores it.
class InlineValidationOff {
 public:
  // Stores the previous setting instead of assuming it was on, so the guard can be nested and
  // respects a program-wide switch to the full routine.
  InlineValidationOff()
      : previous_(PacketType::SetInlineValidationForTesting(false)) {}
  ~InlineValidationOff() {
    PacketType::SetInlineValidationForTesting(previous_);
  }

 private:
  const bool previous_;
};

// The result of Validate() with the inline decision forced on, then off.
std::pair<absl::Status, absl::Status> ValidateBothWays(const PacketType& type,
                                                       const Packet& packet) {
  // This call runs under the setting in force, so it must come before the guard. When the whole
  // program runs with inline validation off, both results come from the full routine.
  absl::Status with_inline = type.Validate(packet);
  InlineValidationOff off;
  // The second result is computed while the guard is still alive. Its destructor runs after the
  // pair is built.
  return {with_inline, type.Validate(packet)};
}

// Every kind of contract, with same-as links of one and two steps to each,
// and chains of two and three links: entries that pointed at a root whose
// own type was later linked to another entry, as connecting streams does.
struct Contracts {
  // Builds six roots and then five linked entries for each, 36 in all. The entries for root i have
  // the indexes 6 + 5 * i to 10 + 5 * i, so a failure traced as type 23 belongs to root 3, the int
  // contract.
  Contracts() {
    unset = &types.emplace_back();
    types.emplace_back().SetAny();
    types.emplace_back().SetNone();
    types.emplace_back().Set<int>();
    types.emplace_back().Set<std::string>();
    types.emplace_back().SetOneOf<int, float>();
    // Taken before the loop, because the deque grows inside it and a live size would never be
    // reached.
    const int num_roots = static_cast<int>(types.size());
    for (int i = 0; i < num_roots; ++i) {
      PacketType& one_step = types.emplace_back();
      one_step.SetSameAs(&types[i]);
      // SetSameAs() resolves `one_step` first, so this entry points straight at the root and its
      // chain has one link as well.
      types.emplace_back().SetSameAs(&one_step);
      PacketType& middle = types.emplace_back();
      // Both `middle` and `first` start as roots of their own, so that the links made to them stop
      // there. Linking them onward afterwards is what produces the longer chains.
      middle.SetAny();
      PacketType& first = types.emplace_back();
      first.SetAny();
      types.emplace_back().SetSameAs(&first);
      // The order matters here. The last entry already points at `first`, which now points at
      // `middle`, which is still a root. The next line extends the chain to last -> first ->
      // middle -> types[i], three links.
      first.SetSameAs(&middle);
      middle.SetSameAs(&types[i]);
    }
  }
  // A deque keeps the entries in place for the same-as links.
  std::deque<PacketType> types;
  PacketType* unset = nullptr;
};

TEST(PacketTypeTest, InlineValidationDecidesLikeTheFullRoutine) {
  Contracts contracts;
  const Packet packets[] = {
      MakePacket<int>(1),
      MakePacket<float>(1.5f),
      MakePacket<std::string>("x"),
      MakePacket<double>(2.0),
      Packet(),
      MakePacket<int>(3).At(Timestamp(5)),
  };
  for (size_t t = 0; t < contracts.types.size(); ++t) {
    for (size_t p = 0; p < std::size(packets); ++p) {
      SCOPED_TRACE(testing::Message() << "type " << t << " packet " << p);
      // Covers 36 contracts with 6 packets each, 216 pairs. The packet with a timestamp checks
      // that the time has no influence on the type decision.
      const auto [with_inline, without] =
          ValidateBothWays(contracts.types[t], packets[p]);
      EXPECT_EQ(with_inline.code(), without.code());
      EXPECT_EQ(with_inline.message(), without.message());
    }
  }
}

// Re-points a random entry of `contracts` at another or re-sets it as a
// root.
void ChangeOneRandomly(Contracts* contracts, std::mt19937* random) {
  // May hit a root, the middle of a chain or its end, so a single change can alter what many other
  // entries accept.
  PacketType& changed = contracts->types[(*random)() % contracts->types.size()];
  switch ((*random)() % 5) {
    case 0:
      changed.SetAny();
      break;
    case 1:
      changed.Set<int>();
      break;
    case 2:
      changed.SetOneOf<std::string, float>();
      break;
    case 3:
      changed.SetNone();
      break;
    default:
      // The target may be the changed entry itself or an entry linked to it. SetSameAs() then
      // turns the changed entry into any type, so random changes cannot build a cycle that
      // validation would follow forever.
      changed.SetSameAs(
          &contracts->types[(*random)() % contracts->types.size()]);
  }
}

TEST(PacketTypeTest, RandomContractChangesValidateAlikeBothWays) {
  // The seed is fixed, and the numbers are reduced with % instead of a library distribution, so a
  // failing step comes back on every run.
  std::mt19937 random(20);
  Contracts contracts;
  const Packet packets[] = {MakePacket<int>(1), MakePacket<float>(1.5f),
                            MakePacket<std::string>("x"), Packet()};
  for (int step = 0; step < 2000; ++step) {
    // Re-point a link or re-set a root, then validate through every entry.
    ChangeOneRandomly(&contracts, &random);
    const PacketType& type = contracts.types[random() % contracts.types.size()];
    const Packet& packet = packets[random() % std::size(packets)];
    SCOPED_TRACE(step);
    const auto [with_inline, without] = ValidateBothWays(type, packet);
    // Asserts instead of expecting, so the run stops at the first step that differs and the trace
    // names that step.
    ASSERT_EQ(with_inline.code(), without.code());
    ASSERT_EQ(with_inline.message(), without.message());
  }
}

// The result of Validate() with a check made now, and with the full routine
// alone.
std::pair<absl::Status, absl::Status> ValidateSettledAndFully(
    const PacketType& type, const PacketType::SettledCheck& check,
    const Packet& packet) {
  // Uses the check as the caller made it and runs before the guard. The reference result below
  // takes the overload without a check, which reads the switch and goes to the full routine.
  absl::Status settled = type.Validate(packet, check);
  InlineValidationOff off;
  return {settled, type.Validate(packet)};
}

TEST(PacketTypeTest, SettledChecksDecideLikeTheFullRoutine) {
  Contracts contracts;
  const Packet packets[] = {
      MakePacket<int>(1),
      MakePacket<float>(1.5f),
      MakePacket<std::string>(""),
      MakePacket<double>(2.0),
      Packet(),
  };
  // Made from the any-type root at index 1. Used with the no-type root at index 2, it would accept
  // an int if the owner were not compared, so it must fall back to the full routine there.
  const PacketType::SettledCheck foreign =
      contracts.types[1].MakeSettledCheck();
  // A default check has no owner, so it decides nothing inline and the result must still be right.
  const PacketType::SettledCheck unmade;
  for (size_t t = 0; t < contracts.types.size(); ++t) {
    const PacketType& type = contracts.types[t];
    const PacketType::SettledCheck own = type.MakeSettledCheck();
    for (size_t p = 0; p < std::size(packets); ++p) {
      // For index 1 the foreign check is one of the contract's own, so its inline path runs there
      // too. For the other contracts it must have no effect.
      for (const PacketType::SettledCheck* check : {&own, &foreign, &unmade}) {
        SCOPED_TRACE(testing::Message() << "type " << t << " packet " << p);
        const auto [settled, fully] =
            ValidateSettledAndFully(type, *check, packets[p]);
        EXPECT_EQ(settled.code(), fully.code());
        EXPECT_EQ(settled.message(), fully.message());
      }
    }
  }
}

TEST(PacketTypeTest, RandomlySettledContractsValidateLikeTheFullRoutine) {
  std::mt19937 random(21);
  Contracts contracts;
  const Packet packets[] = {MakePacket<int>(1), MakePacket<float>(1.5f),
                            MakePacket<std::string>("x"), Packet()};
  // One slot for each contract, at the same index. They start as default checks and are filled at
  // the beginning of each round.
  std::vector<PacketType::SettledCheck> checks(contracts.types.size());
  for (int round = 0; round < 300; ++round) {
    // A few changes while no run goes on, then the checks of a new run and
    // packets through random entries.
    for (int change = random() % 4; change > 0; --change) {
      ChangeOneRandomly(&contracts, &random);
    }
    // Every check is made again, not just those of the changed entries, because a change to one
    // entry also alters the result for each entry whose chain passes through it.
    for (size_t t = 0; t < checks.size(); ++t) {
      checks[t] = contracts.types[t].MakeSettledCheck();
    }
    // No contract changes during these 20 steps, which is the condition under which a settled
    // check may be used.
    for (int step = 0; step < 20; ++step) {
      const size_t t = random() % contracts.types.size();
      const Packet& packet = packets[random() % std::size(packets)];
      SCOPED_TRACE(testing::Message() << "round " << round << " type " << t);
      const auto [settled, fully] =
          ValidateSettledAndFully(contracts.types[t], checks[t], packet);
      ASSERT_EQ(settled.code(), fully.code());
      ASSERT_EQ(settled.message(), fully.message());
    }
  }
}

}  // namespace
}  // namespace quorvanta
