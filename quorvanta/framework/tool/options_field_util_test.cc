/*
 * Exercises reading, writing and merging option values inside serialized messages, and their
 * conversion to and from packets. Typed test messages are serialized with AsFieldData(), changed
 * or read through a field path, and decoded again by `Unpack` so that the results can be checked
 * as ordinary fields. The fixture registers the test descriptors before a test body runs, because
 * paths and extension lookups are resolved through the process-wide OptionsRegistry. Failures are
 * checked by status code and often by message, since bad paths and corrupt bytes must come back as
 * statuses.
 */
#include "quorvanta/framework/tool/options_field_util.h"

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "google/protobuf/descriptor.pb.h"
#include "gtest/gtest.h"
#include "quorvanta/framework/deps/framework_registries.h"
#include "quorvanta/framework/deps/registration_token.h"
#include "quorvanta/framework/port/parse_text_proto.h"
#include "quorvanta/framework/tool/options_syntax_util.h"
#include "quorvanta/framework/tool/testdata/options_test_util.h"
#include "quorvanta/testing/status_matchers.h"

namespace quorvanta {
namespace tool {
namespace options_field_util {
namespace {

using ::quorvanta::test::Inner;
using ::quorvanta::test::LimitOptions;
using ::quorvanta::test::OtherOptions;
using ::testing::ElementsAre;
using ::testing::Eq;
using ::testing::HasSubstr;

// Uses EXPECT rather than ASSERT because gtest's fatal assertions need a function returning void.
// After bad text the test is marked failed and goes on with whatever was parsed.
template <typename T>
T Parse(const std::string& text) {
  T result;
  EXPECT_TRUE(ParseTextProto(text, &result)) << text;
  return result;
}

// The type URL is compared first because protobuf bytes do not name their type: the bytes of one
// message can often be parsed as another without an error.
template <typename T>
T Unpack(const FieldData& data) {
  EXPECT_EQ(data.message_value().type_url(),
            ProtoUtilLite::TypeUrl(T::descriptor()->full_name()));
  T result;
  EXPECT_TRUE(result.ParseFromString(data.message_value().value()));
  return result;
}

class OptionsFieldUtilTest : public ::testing::Test {
 protected:
  void SetUp() override { test::RegisterTestDescriptors(); }

  // The first step is looked up in LimitOptions, so these paths fit only data of that type.
  // "list/2" selects value 2, while "list" leaves the index at -1. An unknown name still gives a
  // path, whose step has no field; the error tests rely on that.
  static FieldPath PathOf(const std::string& text) {
    return OptionsSyntaxUtil().OptionFieldPath(
        text,
        OptionsRegistry::GetProtobufDescriptor("quorvanta.test.LimitOptions"));
  }
};

TEST_F(OptionsFieldUtilTest, IndexSelectsOneValueAndNoIndexAllOfThem) {
  FieldData data =
      AsFieldData(Parse<LimitOptions>("list: 'a' list: 'b' list: 'c'"));
  ASSERT_OK_AND_ASSIGN(std::vector<FieldData> third,
                       GetFieldValues(data, PathOf("list/2")));
  ASSERT_EQ(third.size(), 1);
  EXPECT_EQ(third[0].string_value(), "c");
  ASSERT_OK_AND_ASSIGN(std::vector<FieldData> all,
                       GetFieldValues(data, PathOf("list")));
  EXPECT_EQ(all.size(), 3);

  FieldData x;
  x.set_string_value("x");
  // Writing without an index replaces the whole list, so three values shrink to two.
  ASSERT_OK(SetFieldValues(data, PathOf("list"), {x, x}));
  EXPECT_THAT(Unpack<LimitOptions>(data).list(), ElementsAre("x", "x"));
  FieldData y;
  y.set_string_value("y");
  // With an index only that value changes; "x" at 0 stays.
  ASSERT_OK(SetField(data, PathOf("list/1"), y));
  EXPECT_THAT(Unpack<LimitOptions>(data).list(), ElementsAre("x", "y"));
}

TEST_F(OptionsFieldUtilTest, NestedMessagesAreReadAndWrittenInPlace) {
  FieldData data = AsFieldData(Parse<LimitOptions>(
      "limit: 1 inners { value: 1 } inners { value: 2 label: 'keep' }"));
  ASSERT_OK_AND_ASSIGN(FieldData value,
                       GetField(data, PathOf("inners/1/value")));
  EXPECT_EQ(value.int32_value(), 2);
  FieldData nine;
  nine.set_int32_value(9);
  // Must rewrite just one number within the second message: its label "keep" and the neighbouring
  // message are checked below.
  ASSERT_OK(SetField(data, PathOf("inners/1/value"), nine));
  // An unset message is created; a step without index enters value 0.
  ASSERT_OK(SetField(data, PathOf("inner/value"), nine));
  FieldData label;
  label.set_string_value("new");
  // There are two values, so index 2 is just past the end and a third message is appended to take
  // the label.
  ASSERT_OK(SetField(data, PathOf("inners/2/label"), label));
  const LimitOptions result = Unpack<LimitOptions>(data);
  EXPECT_EQ(result.limit(), 1);
  EXPECT_EQ(result.inners(0).value(), 1);
  EXPECT_EQ(result.inners(1).value(), 9);
  EXPECT_EQ(result.inners(1).label(), "keep");
  EXPECT_EQ(result.inner().value(), 9);
  ASSERT_EQ(result.inners_size(), 3);
  EXPECT_EQ(result.inners(2).label(), "new");
  // A string value does not fit the number field, so the write is refused instead of storing bytes
  // of the wrong kind.
  EXPECT_THAT(SetField(data, PathOf("limit"), label),
              StatusIs(absl::StatusCode::kInvalidArgument,
                       HasSubstr("Cannot write type: 5")));
}

TEST_F(OptionsFieldUtilTest, MissingValuesAndFieldsAreErrors) {
  FieldData data = AsFieldData(Parse<LimitOptions>("list: 'a'"));
  EXPECT_THAT(GetFieldValues(data, PathOf("list/5")),
              StatusIs(absl::StatusCode::kOutOfRange,
                       Eq("Missing feild value: list at index: 5")));
  // GetField() needs a first value, so an empty repeated field is an error here; the message
  // repeats the path's index, -1.
  EXPECT_THAT(GetField(data, PathOf("inners")),
              StatusIs(absl::StatusCode::kOutOfRange,
                       Eq("Missing feild value: inners at index: -1")));
  // An inner step without an index enters value 0, which is why the error names index 0 and not
  // -1.
  EXPECT_THAT(GetField(data, PathOf("inners/value")),
              StatusIs(absl::StatusCode::kOutOfRange,
                       Eq("Missing feild value: inners at index: 0")));
  // An unknown field is an Internal error when read but InvalidArgument when written, as the next
  // expectation shows.
  EXPECT_THAT(GetFieldValues(data, PathOf("missing")),
              StatusIs(absl::StatusCode::kInternal,
                       HasSubstr("(head.field)!=(nullptr)")));
  FieldData one;
  one.set_int32_value(1);
  EXPECT_THAT(
      SetField(data, PathOf("missing"), one),
      StatusIs(absl::StatusCode::kInvalidArgument, Eq("Field not found.")));
  // Built by hand so that the step without a field is an inner one. It fails on a different check
  // from a last step without a field.
  EXPECT_THAT(
      SetField(data, FieldPath{{nullptr, 0, ""}, {nullptr, -1, ""}}, one),
      StatusIs(absl::StatusCode::kInternal,
               HasSubstr("(entry.field)!=(nullptr)")));
  // An empty path has no last field to write, even when there are no values either.
  EXPECT_THAT(
      SetFieldValues(data, {}, {}),
      StatusIs(absl::StatusCode::kInvalidArgument, Eq("Missing feild value.")));
  // `inners` is empty, so only index 0 could be appended; index 3 would leave a gap.
  EXPECT_THAT(SetField(data, PathOf("inners/3/value"), one),
              StatusIs(absl::StatusCode::kOutOfRange,
                       Eq("Option field index out of range: 3")));
  FieldData scalar;
  scalar.set_int32_value(3);
  // A path can only be followed inside a message, so a bare number is refused before any field is
  // looked up.
  EXPECT_THAT(
      GetFieldValues(scalar, PathOf("limit")),
      StatusIs(absl::StatusCode::kInvalidArgument, HasSubstr("not a message")));
}

// DescriptorProto's nested_type is a DescriptorProto again, so a path text
// can name any depth of it. Deep paths are refused before they are walked.
TEST_F(OptionsFieldUtilTest, PathsDeeperThanTheLimitAreRefused) {
  const Descriptor* descriptor =
      OptionsRegistry::GetProtobufDescriptor("proto2.DescriptorProto");
  ASSERT_NE(descriptor, nullptr);
  // Builds a path of exactly `depth` steps: the loop adds depth - 1 nested types and "/name" is
  // the last step. Depth 3 gives OPTIONS/nested_type/nested_type/name; the leading OPTIONS adds no
  // step.
  auto path_of_depth = [&](int depth) {
    std::string text = "OPTIONS";
    for (int i = 1; i < depth; ++i) text += "/nested_type";
    text += "/name";
    return OptionsSyntaxUtil().OptionFieldPath(text, descriptor);
  };
  FieldData name;
  name.set_string_value("deep");
  // The limit itself must still work, and a far deeper path must fail. Building the long path
  // succeeds, so the refusal has to come from the functions that use it.
  for (int depth : {ProtoUtilLite::kMaxPathDepth, 100000}) {
    SCOPED_TRACE(depth);
    const FieldPath path = path_of_depth(depth);
    ASSERT_EQ(path.size(), static_cast<size_t>(depth));
    // Starts with a type but no content, so the write at the limit has to create all the nested
    // messages on its way down.
    FieldData data;
    data.mutable_message_value()->set_type_url(
        ProtoUtilLite::TypeUrl("proto2.DescriptorProto"));
    const std::string message =
        absl::StrCat("Option field path has ", depth, " steps; at most ",
                     ProtoUtilLite::kMaxPathDepth, " are allowed.");
    if (depth <= ProtoUtilLite::kMaxPathDepth) {
      ASSERT_OK(SetField(data, path, name));
      ASSERT_OK_AND_ASSIGN(FieldData read, GetField(data, path));
      EXPECT_EQ(read.string_value(), "deep");
    } else {
      EXPECT_THAT(SetField(data, path, name),
                  StatusIs(absl::StatusCode::kInvalidArgument, Eq(message)));
      EXPECT_THAT(GetFieldValues(data, path),
                  StatusIs(absl::StatusCode::kInvalidArgument, Eq(message)));
      EXPECT_THAT(MergeFieldValues(data, path, {name}),
                  StatusIs(absl::StatusCode::kInvalidArgument, Eq(message)));
    }
  }
}

TEST_F(OptionsFieldUtilTest, CorruptBytesGiveStatuses) {
  std::mt19937 random(5);
  const std::string valid =
      Parse<LimitOptions>("limit: 1 list: 'a' inners { value: 2 numbers: 3 }")
          .SerializeAsString();
  // The main check is that nothing reads out of bounds or ends the process
  // (the sanitizer runs see that); of the statuses, some must be errors.
  int failures = 0;
  for (int i = 0; i < 500; ++i) {
    FieldData data = AsFieldData(LimitOptions());
    // Cuts the valid bytes at a random length from 0 to all of them, often in the middle of a
    // field, and the loop below then appends up to two random bytes.
    std::string bytes = valid.substr(0, random() % (valid.size() + 1));
    for (int j = random() % 3; j > 0; --j) {
      bytes.push_back(static_cast<char>(random()));
    }
    data.mutable_message_value()->set_value(bytes);
    for (const char* path : {"limit", "inners/0/numbers/0", "list/0"}) {
      // Only failed reads are counted. A cut before the wanted value counts as well: an empty
      // prefix has no inners/0 to enter.
      failures += GetFieldValues(data, PathOf(path)).ok() ? 0 : 1;
      // Writes go to a copy so that the reads of the next path still see the original corrupt
      // bytes. Their statuses are ignored, as either outcome is acceptable here.
      FieldData copy = data;
      FieldData one;
      one.set_int32_value(1);
      (void)SetField(copy, PathOf(path), one);
      (void)MergeFieldValues(copy, PathOf(path), {one});
    }
  }
  EXPECT_GT(failures, 0);
}

TEST_F(OptionsFieldUtilTest, MergeMessagesLetsTheLaterValueWin) {
  const FieldData base =
      AsFieldData(Parse<Inner>("value: 1 numbers: 1 label: 'base'"));
  const FieldData over = AsFieldData(Parse<Inner>("value: 2 numbers: 2"));
  // `value` is set on both sides and the later 2 wins, `numbers` is joined with the base first,
  // and `label` survives because `over` does not set it.
  ASSERT_OK_AND_ASSIGN(FieldData merged, MergeMessages(base, over));
  const Inner result = Unpack<Inner>(merged);
  EXPECT_EQ(result.value(), 2);
  EXPECT_THAT(result.numbers(), ElementsAre(1, 2));
  EXPECT_EQ(result.label(), "base");

  // A FieldData without a value is neutral on either side; the other one must come back byte for
  // byte.
  ASSERT_OK_AND_ASSIGN(FieldData only_base, MergeMessages(base, FieldData()));
  EXPECT_EQ(only_base.SerializeAsString(), base.SerializeAsString());
  ASSERT_OK_AND_ASSIGN(FieldData only_over, MergeMessages(FieldData(), over));
  EXPECT_EQ(only_over.SerializeAsString(), over.SerializeAsString());

  EXPECT_THAT(
      MergeMessages(base, AsFieldData(LimitOptions())),
      StatusIs(absl::StatusCode::kInvalidArgument,
               Eq("Cannot merge field data with message types: " +
                  ProtoUtilLite::TypeUrl("quorvanta.test.Inner") + ", " +
                  ProtoUtilLite::TypeUrl("quorvanta.test.LimitOptions"))));
  FieldData number;
  number.set_int32_value(4);
  // Both sides hold a value but of different kinds, so there is no winner to pick. Two scalars of
  // one kind, as below, simply yield the later one.
  EXPECT_THAT(MergeMessages(base, number),
              StatusIs(absl::StatusCode::kInvalidArgument,
                       Eq("Cannot merge field data with data types: 10, 1")));
  FieldData other;
  other.set_int32_value(5);
  ASSERT_OK_AND_ASSIGN(FieldData scalar, MergeMessages(number, other));
  EXPECT_EQ(scalar.int32_value(), 5);
}

TEST_F(OptionsFieldUtilTest, MergeFieldValuesMergesMessagesAndReplacesScalars) {
  FieldData data = AsFieldData(Parse<LimitOptions>(
      "limit: 1 inner { value: 1 numbers: 1 label: 'old' }"));
  // Unlike SetFieldValues(), this keeps what the new message does not mention: `value` stays 1,
  // while `numbers` grows to 1, 2 and `label` is replaced.
  ASSERT_OK(
      MergeFieldValues(data, PathOf("inner"),
                       {AsFieldData(Parse<Inner>("numbers: 2 label: 'new'"))}));
  FieldData seven;
  seven.set_int32_value(7);
  ASSERT_OK(MergeFieldValues(data, PathOf("limit"), {seven}));
  const LimitOptions result = Unpack<LimitOptions>(data);
  EXPECT_EQ(result.limit(), 7);
  EXPECT_EQ(result.inner().value(), 1);
  EXPECT_THAT(result.inner().numbers(), ElementsAre(1, 2));
  EXPECT_EQ(result.inner().label(), "new");
  // Merging needs to know the field to tell messages from scalars, so an unknown field is refused.
  EXPECT_THAT(MergeFieldValues(data, PathOf("missing"), {seven}),
              StatusIs(absl::StatusCode::kInvalidArgument));
}

TEST_F(OptionsFieldUtilTest, NodeOptionsComeFromTheExtensionBeforeAnAny) {
  const auto node = Parse<CalculatorGraphConfig::Node>(R"pb(
    options {
      [quorvanta.test.OtherOptions.ext] { limit: 9 }
      [quorvanta.test.LimitOptions.ext] { limit: 1 }
    }
    node_options {
      [type.googleapis.com/quorvanta.test.LimitOptions] { limit: 2 }
    }
  )pb");
  ASSERT_OK_AND_ASSIGN(
      FieldData limit,
      GetNodeOptions(AsFieldData(node), "quorvanta.test.LimitOptions"));
  // 1 is the extension's limit; 2 would mean that the Any in `node_options` had been preferred.
  EXPECT_EQ(Unpack<LimitOptions>(limit).limit(), 1);
  // OtherOptions stands first in the text, yet LimitOptions is returned: among extensions the
  // order of registration decides for "*".
  ASSERT_OK_AND_ASSIGN(FieldData other, GetNodeOptions(AsFieldData(node), "*"));
  EXPECT_EQ(ProtoUtilLite::ParseTypeUrl(other.message_value().type_url()),
            "quorvanta.test.LimitOptions")
      << "the first registered extension that is present";

  const auto any_only = Parse<CalculatorGraphConfig::Node>(R"pb(
    node_options {
      [type.googleapis.com/quorvanta.test.OtherOptions] { limit: 3 }
    }
    node_options {
      [type.googleapis.com/quorvanta.test.LimitOptions] { limit: 4 }
    }
  )pb");
  // The first Any has another type and must be passed over.
  ASSERT_OK_AND_ASSIGN(limit, GetNodeOptions(AsFieldData(any_only),
                                             "quorvanta.test.LimitOptions"));
  EXPECT_EQ(Unpack<LimitOptions>(limit).limit(), 4);
  // Among Any values "*" takes the first in the list, here OtherOptions, unlike the choice among
  // extensions above.
  ASSERT_OK_AND_ASSIGN(other, GetNodeOptions(AsFieldData(any_only), "*"));
  EXPECT_EQ(Unpack<OtherOptions>(other).limit(), 3);

  EXPECT_THAT(GetNodeOptions(AsFieldData(any_only), "quorvanta.test.Inner"),
              StatusIs(absl::StatusCode::kNotFound,
                       Eq("Option extension not found: quorvanta.test.Inner")));
  EXPECT_THAT(GetNodeOptions(AsFieldData(CalculatorGraphConfig::Node()), "*"),
              StatusIs(absl::StatusCode::kNotFound));
  // An Inner message is not a node and offers no options to search; the error names the type that
  // was given.
  EXPECT_THAT(
      GetNodeOptions(AsFieldData(Inner()), "*"),
      StatusIs(absl::StatusCode::kNotFound, HasSubstr("quorvanta.test.Inner")));
}

// A node type whose registered descriptor has `node_options` but no
// `options` field still finds its options in `node_options`.
TEST_F(OptionsFieldUtilTest, NodeOptionsAreFoundWithoutAnOptionsField) {
  // The node type is described at run time and registered as a serialized FileDescriptorSet, so no
  // generated class is needed for it.
  google::protobuf::FileDescriptorSet set;
  google::protobuf::FileDescriptorProto* file = set.add_file();
  file->set_name("bare_node.proto");
  file->set_package("quorvanta.review");
  google::protobuf::DescriptorProto* type = file->add_message_type();
  type->set_name("BareNode");
  google::protobuf::FieldDescriptorProto* field = type->add_field();
  field->set_name("node_options");
  // Must be the number that `node_options` has in CalculatorGraphConfig.Node, because the bytes of
  // such a node are read below under this descriptor and protobuf finds fields by number.
  field->set_number(8);
  field->set_type(google::protobuf::FieldDescriptorProto::TYPE_MESSAGE);
  field->set_type_name(".google.protobuf.Any");
  FieldData set_data;
  set_data.mutable_message_value()->set_type_url(
      ProtoUtilLite::TypeUrl("proto2.FileDescriptorSet"));
  set.SerializeToString(set_data.mutable_message_value()->mutable_value());
  OptionsRegistry::Register(set_data);

  const auto node = Parse<CalculatorGraphConfig::Node>(R"pb(
    node_options {
      [type.googleapis.com/quorvanta.test.LimitOptions] { limit: 7 }
    }
  )pb");
  FieldData data = AsFieldData(node);
  // Only the type URL changes; the bytes remain those of a real node. The lookup therefore uses
  // the descriptor that lacks an `options` field.
  data.mutable_message_value()->set_type_url(
      ProtoUtilLite::TypeUrl("quorvanta.review.BareNode"));
  for (const std::string extension : {"quorvanta.test.LimitOptions", "*"}) {
    SCOPED_TRACE(extension);
    ASSERT_OK_AND_ASSIGN(FieldData options, GetNodeOptions(data, extension));
    EXPECT_EQ(Unpack<LimitOptions>(options).limit(), 7);
  }
}

// A missing inner message is created empty, but a missing Any value has no
// type to create; writing into it would store bytes under a wrong type URL.
TEST_F(OptionsFieldUtilTest, MissingAnyValuesAreNotCreated) {
  const Descriptor* node_type = OptionsRegistry::GetProtobufDescriptor(
      "quorvanta.CalculatorGraphConfig.Node");
  const Descriptor* limit_type =
      OptionsRegistry::GetProtobufDescriptor("quorvanta.test.LimitOptions");
  ASSERT_NE(node_type, nullptr);
  ASSERT_NE(limit_type, nullptr);
  // Written by hand because PathOf() starts at LimitOptions. The first step has an index and no
  // extension name, so it enters Any value 0 directly and does not search by type.
  const FieldPath path{{node_type->FindFieldByName("node_options"), 0, ""},
                       {limit_type->FindFieldByName("limit"), -1, ""}};
  FieldData node = AsFieldData(CalculatorGraphConfig::Node());
  FieldData seven;
  seven.set_int32_value(7);
  EXPECT_THAT(SetField(node, path, seven),
              StatusIs(absl::StatusCode::kInvalidArgument,
                       Eq("Cannot create a value of the Any field: "
                          "node_options")));
  // The refused write must leave the node's bytes as they were.
  EXPECT_EQ(node.message_value().value(), "");

  // An existing Any value is edited and stays of its own type.
  node = AsFieldData(Parse<CalculatorGraphConfig::Node>(R"pb(
    node_options {
      [type.googleapis.com/quorvanta.test.LimitOptions] { limit: 2 }
    }
  )pb"));
  ASSERT_OK(SetField(node, path, seven));
  CalculatorGraphConfig::Node result;
  ASSERT_TRUE(result.ParseFromString(node.message_value().value()));
  ASSERT_EQ(result.node_options_size(), 1);
  LimitOptions options;
  // UnpackTo() succeeds only when the type URL matches, so this also shows that the edited value
  // was stored under its own type.
  ASSERT_TRUE(result.node_options(0).UnpackTo(&options));
  EXPECT_EQ(options.limit(), 7);
}

TEST_F(OptionsFieldUtilTest, GraphOptionsComeFromTheExtensionBeforeAnAny) {
  const auto graph = Parse<CalculatorGraphConfig>(R"pb(
    options {
      [quorvanta.test.LimitOptions.graph_ext] { limit: 1 }
    }
    graph_options {
      [type.googleapis.com/quorvanta.test.LimitOptions] { limit: 2 }
    }
  )pb");
  // Graphs use their own extension, `graph_ext`, and here too it comes before the Any: 1 is
  // expected, not 2.
  ASSERT_OK_AND_ASSIGN(FieldData options,
                       GetGraphOptions(AsFieldData(graph), "*"));
  EXPECT_EQ(Unpack<LimitOptions>(options).limit(), 1);
  CalculatorGraphConfig any_only = graph;
  // With the extension gone, the same lookup falls back to the Any with limit 2.
  any_only.clear_options();
  ASSERT_OK_AND_ASSIGN(options, GetGraphOptions(AsFieldData(any_only), "*"));
  EXPECT_EQ(Unpack<LimitOptions>(options).limit(), 2);
}

TEST_F(OptionsFieldUtilTest, SetOptionsMessageReplacesTheLastAnyOfItsType) {
  auto node = Parse<CalculatorGraphConfig::Node>(R"pb(
    options {
      [quorvanta.test.LimitOptions.ext] { limit: 1 }
    }
    node_options {
      [type.googleapis.com/quorvanta.test.LimitOptions] { limit: 2 }
    }
    node_options {
      [type.googleapis.com/quorvanta.test.OtherOptions] { limit: 3 }
    }
    node_options {
      [type.googleapis.com/quorvanta.test.LimitOptions] { limit: 4 }
    }
  )pb");
  ASSERT_OK(
      SetOptionsMessage(AsFieldData(Parse<LimitOptions>("limit: 7")), &node));
  // The old extension has to go: GetNodeOptions() prefers extensions to Any values, so it would
  // hide the new options.
  EXPECT_FALSE(node.has_options());
  ASSERT_EQ(node.node_options_size(), 3);
  LimitOptions limit;
  ASSERT_TRUE(node.node_options(2).UnpackTo(&limit));
  EXPECT_EQ(limit.limit(), 7);
  // Only the last LimitOptions, at index 2, is replaced; the earlier one at index 0 keeps its 2.
  ASSERT_TRUE(node.node_options(0).UnpackTo(&limit));
  EXPECT_EQ(limit.limit(), 2);

  // No Any of type Inner exists yet, so a fourth value is appended.
  ASSERT_OK(SetOptionsMessage(AsFieldData(Parse<Inner>("value: 1")), &node));
  ASSERT_EQ(node.node_options_size(), 4);
  EXPECT_TRUE(node.node_options(3).Is<Inner>());
  FieldData scalar;
  scalar.set_int32_value(1);
  // A scalar has no type URL under which an Any could store it.
  EXPECT_THAT(SetOptionsMessage(scalar, &node),
              StatusIs(absl::StatusCode::kInvalidArgument));
}

TEST_F(OptionsFieldUtilTest, PacketsConvertToAndFromFieldData) {
  // 1 << 40 does not fit in 32 bits and 1 << 63 does not fit in int64_t, so a value narrowed on
  // its way back to a packet would show.
  const Packet kPackets[] = {
      MakePacket<int32_t>(-3),      MakePacket<int64_t>(1LL << 40),
      MakePacket<uint32_t>(7u),     MakePacket<uint64_t>(1ULL << 63),
      MakePacket<double>(2.5),      MakePacket<float>(0.5f),
      MakePacket<bool>(true),       MakePacket<ProtoEnum>(4),
      MakePacket<std::string>("s"),
  };
  for (const Packet& packet : kPackets) {
    SCOPED_TRACE(packet.DebugTypeName());
    ASSERT_OK_AND_ASSIGN(FieldData data, AsFieldData(packet));
    ASSERT_OK_AND_ASSIGN(Packet back, AsPacket(data));
    // Equal values are not enough: ProtoEnum(4) must come back as a ProtoEnum and not as a plain
    // int32_t.
    EXPECT_EQ(back.GetTypeId(), packet.GetTypeId());
    // Converting a second time lets the loop compare serialized bytes, with no typed comparison
    // for the different payloads.
    ASSERT_OK_AND_ASSIGN(FieldData again, AsFieldData(back));
    EXPECT_EQ(again.SerializeAsString(), data.SerializeAsString());
  }
  ASSERT_OK_AND_ASSIGN(
      FieldData message,
      AsFieldData(MakePacket<Inner>(Parse<Inner>("value: 3"))));
  EXPECT_EQ(Unpack<Inner>(message).value(), 3);
  EXPECT_THAT(AsFieldData(MakePacket<char>('c')),
              StatusIs(absl::StatusCode::kUnimplemented,
                       HasSubstr("Cannot construct FieldData for: ")));
  // An empty packet has no payload type to report, so "{empty}" takes its place in the message.
  EXPECT_THAT(AsFieldData(Packet()),
              StatusIs(absl::StatusCode::kUnimplemented,
                       Eq("Cannot construct FieldData for: {empty}")));
  // No holder is registered for the test messages yet.
  EXPECT_THAT(AsPacket(message), StatusIs(absl::StatusCode::kNotFound));
  // AsPacket() knows the message only by its type name and needs this factory to create an object
  // of it. The registration has to follow the NotFound check above, and `holder` stays in scope
  // for the conversions below.
  Unregister holder(packet_internal::MessageHolderRegistry::Register(
      "quorvanta.test.Inner",
      []() -> std::unique_ptr<packet_internal::HolderBase> {
        return std::make_unique<packet_internal::Holder<Inner>>(new Inner());
      }));
  ASSERT_OK_AND_ASSIGN(Packet packet, AsPacket(message));
  EXPECT_EQ(packet.Get<Inner>().value(), 3);
  // A byte with its high bit set announces another byte, and none follows, so parsing fails. With
  // the type now registered, the error is Internal and no longer NotFound.
  message.mutable_message_value()->set_value("\xff");
  EXPECT_THAT(AsPacket(message), StatusIs(absl::StatusCode::kInternal));
}

}  // namespace
}  // namespace options_field_util
}  // namespace tool
}  // namespace quorvanta
