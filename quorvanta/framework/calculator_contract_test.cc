/*
 * Checks what a contract holds after each of its three Initialize overloads, and which error comes
 * back when tag lists are malformed. Most tests parse a small text configuration, initialize a
 * fresh contract from it and read the result through the accessors. Comparing addresses, not just
 * values, shows where options and services are referred to rather than copied. The error table
 * takes its expected lines from the tag map itself, so it pins their order and layout without
 * repeating their wording.
 */
#include "quorvanta/framework/calculator_contract.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "glog/logging.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "quorvanta/framework/calculator.pb.h"
#include "quorvanta/framework/graph_service.h"
#include "quorvanta/framework/packet_generator.pb.h"
#include "quorvanta/framework/port/parse_text_proto.h"
#include "quorvanta/framework/status_handler.pb.h"
#include "quorvanta/framework/timestamp.h"
#include "quorvanta/framework/tool/packet_generator_wrapper_calculator.pb.h"
#include "quorvanta/framework/tool/tag_map.h"
#include "quorvanta/testing/status_matchers.h"

namespace quorvanta {
namespace {
using ::testing::ElementsAre;
using ::testing::SizeIs;
using ::testing::StartsWith;

TEST(CalculatorContractTest, NodeListsBecomeUnsetPacketTypes) {
  const auto node = ParseTextProtoOrDie<CalculatorGraphConfig::Node>(R"pb(
    calculator: "SomeCalculator"
    input_stream: "VIDEO:0:frames"
    input_stream: "VIDEO:1:more_frames"
    input_stream: "audio"
    output_stream: "OUT:out"
    input_side_packet: "MODEL:model"
  )pb");
  CalculatorContract contract;
  ASSERT_OK(contract.Initialize(node));
  // Two VIDEO entries plus the untagged "audio" make three.
  EXPECT_EQ(contract.Inputs().NumEntries(), 3);
  EXPECT_EQ(contract.Inputs().NumEntries("VIDEO"), 2);
  EXPECT_EQ(contract.Outputs().NumEntries("OUT"), 1);
  EXPECT_EQ(contract.InputSidePackets().NumEntries("MODEL"), 1);
  EXPECT_EQ(contract.OutputSidePackets().NumEntries(), 0);
  // Initialize only makes room for the types; setting them is left to the contract function.
  EXPECT_FALSE(contract.Inputs().Tag("VIDEO").IsInitialized());
  // The contract reads the node's own options message.
  EXPECT_EQ(&contract.Options(), &node.options());
  EXPECT_EQ(contract.GetWrapperConfig(), nullptr);
}

// The defaults come from the member initializers, not from the node. The setters simply overwrite
// them, and a negative offset such as -2 is kept as given.
TEST(CalculatorContractTest, UndeclaredOptionalFieldsHaveTheirDefaults) {
  CalculatorContract contract;
  ASSERT_OK(contract.Initialize(CalculatorGraphConfig::Node()));
  EXPECT_EQ(contract.GetTimestampOffset(), TimestampDiff::Unset());
  EXPECT_FALSE(contract.GetProcessTimestampBounds());
  EXPECT_EQ(contract.GetInputStreamHandler(), "");
  EXPECT_TRUE(contract.ServiceRequests().empty());

  contract.SetTimestampOffset(TimestampDiff(-2));
  contract.SetProcessTimestampBounds(true);
  contract.SetInputStreamHandler("SomeInputStreamHandler");
  EXPECT_EQ(contract.GetTimestampOffset(), TimestampDiff(-2));
  EXPECT_TRUE(contract.GetProcessTimestampBounds());
  EXPECT_EQ(contract.GetInputStreamHandler(), "SomeInputStreamHandler");
}

TEST(CalculatorContractTest, InvalidTagsInTwoListsGiveOneErrorWithTwoLines) {
  const auto node = ParseTextProtoOrDie<CalculatorGraphConfig::Node>(R"pb(
    calculator: "SomeCalculator"
    input_stream: "lower:name"
    output_stream: "good"
    input_side_packet: "Bad"
  )pb");
  CalculatorContract contract;
  absl::Status status = contract.Initialize(node);
  ASSERT_THAT(status, StatusIs(absl::StatusCode::kUnknown,
                               StartsWith("; Unable to initialize TagMaps for "
                                          "node.\n")));
  std::vector<std::string> lines =
      absl::StrSplit(std::string(status.message()), '\n');
  // Has to be an ASSERT: the next checks index lines[1] and lines[2], which a shorter message
  // would not have.
  ASSERT_THAT(lines, SizeIs(3));
  EXPECT_THAT(lines[1], ::testing::HasSubstr("lower:name"));
  EXPECT_THAT(lines[2], ::testing::HasSubstr("Bad"));
}

TEST(CalculatorContractTest, GeneratorContractWrapsTheGeneratorAsANode) {
  // The empty `options {}` matters: present but without content, it must still reach the wrapper
  // as set. The test after this one covers the case without it.
  const auto generator = ParseTextProtoOrDie<PacketGeneratorConfig>(R"pb(
    packet_generator: "SomeGenerator"
    input_side_packet: "SEED:seed"
    output_side_packet: "TABLE:table"
    output_side_packet: "size"
    options {}
  )pb");
  CalculatorContract contract;
  ASSERT_OK(contract.Initialize(generator, "some.package"));
  EXPECT_EQ(contract.Inputs().NumEntries(), 0);
  EXPECT_EQ(contract.Outputs().NumEntries(), 0);
  EXPECT_EQ(contract.InputSidePackets().NumEntries("SEED"), 1);
  EXPECT_EQ(contract.OutputSidePackets().NumEntries(), 2);

  const CalculatorGraphConfig::Node* wrapper = contract.GetWrapperConfig();
  // Stops the test here if there is no wrapper, since everything below dereferences it.
  ASSERT_NE(wrapper, nullptr);
  EXPECT_EQ(wrapper->calculator(), "PacketGeneratorWrapperCalculator");
  EXPECT_THAT(wrapper->input_side_packet(), ElementsAre("SEED:seed"));
  EXPECT_THAT(wrapper->output_side_packet(),
              ElementsAre("TABLE:table", "size"));
  const PacketGeneratorWrapperCalculatorOptions& options =
      wrapper->options().GetExtension(
          PacketGeneratorWrapperCalculatorOptions::ext);
  EXPECT_EQ(options.packet_generator(), "SomeGenerator");
  EXPECT_EQ(options.package(), "some.package");
  EXPECT_TRUE(options.has_options());
  // The same address means that Options() returns the wrapper's own message and not a copy.
  EXPECT_EQ(&contract.Options(), &wrapper->options());
  // Reads the same extension by the other route, the typed lookup in options_, which was
  // initialized from the wrapper.
  EXPECT_TRUE(contract.Options<PacketGeneratorWrapperCalculatorOptions>()
                  .has_options());
}

TEST(CalculatorContractTest, GeneratorWithoutOptionsLeavesThemUnset) {
  const auto generator = ParseTextProtoOrDie<PacketGeneratorConfig>(
      R"pb(packet_generator: "SomeGenerator")pb");
  CalculatorContract contract;
  ASSERT_OK(contract.Initialize(generator, ""));
  EXPECT_FALSE(contract.GetWrapperConfig()
                   ->options()
                   .GetExtension(PacketGeneratorWrapperCalculatorOptions::ext)
                   .has_options());
}

// "A:0:x:y" has one part too many, and "A:1:y" starts its tag at index 1 with no index 0. Only the
// start of each message is checked here; the table test below compares whole messages.
TEST(CalculatorContractTest, GeneratorAndStatusHandlerTagErrors) {
  CalculatorContract generator_contract;
  EXPECT_THAT(generator_contract.Initialize(
                  ParseTextProtoOrDie<PacketGeneratorConfig>(R"pb(
                    packet_generator: "G"
                    output_side_packet: "A:0:x:y"
                  )pb"),
                  ""),
              StatusIs(absl::StatusCode::kUnknown,
                       StartsWith("; NodeTypeInfo Initialization failed.\n")));
  CalculatorContract handler_contract;
  EXPECT_THAT(
      handler_contract.Initialize(ParseTextProtoOrDie<StatusHandlerConfig>(R"pb(
        status_handler: "H"
        input_side_packet: "A:1:y"
      )pb")),
      StatusIs(absl::StatusCode::kUnknown,
               StartsWith("; NodeTypeInfo Initialization failed.\n")));
}

// The message of the tag map error of one list of entries.
std::string TagMapError(const std::vector<std::string>& entries) {
  // Builds the same list directly, so the expected text follows the tag map's wording if that
  // changes.
  absl::StatusOr<std::shared_ptr<tool::TagMap>> tag_map =
      tool::TagMap::Create(entries);
  // A well-formed list has no error to quote, so a mistake in the table aborts here instead of
  // giving a misleading expectation.
  CHECK(!tag_map.ok()) << "the entries are expected to be malformed";
  return std::string(tag_map.status().message());
}

TEST(CalculatorContractTest, TagErrorsListEveryMalformedListInOrder) {
  struct Case {
    const char* name;
    // A function rather than a configuration, because the three overloads take different message
    // types.
    std::function<absl::Status(CalculatorContract*)> initialize;
    // The malformed lists, in the order they are built.
    std::vector<std::vector<std::string>> bad_lists;
    const char* summary;
  };
  const Case kCases[] = {
      {"node, all four lists",
       [](CalculatorContract* contract) {
         // The parsed node is a temporary that is gone when the lambda returns. That works because
         // these configurations are malformed: Initialize returns before it stores the node's
         // address.
         return contract->Initialize(
             ParseTextProtoOrDie<CalculatorGraphConfig::Node>(R"pb(
               calculator: "SomeCalculator"
               input_stream: "lower:a"
               output_stream: "A:1:b"
               input_side_packet: "Bad"
               output_side_packet: "A:c"
               output_side_packet: "A:d"
             )pb"));
       },
       {{"lower:a"}, {"A:1:b"}, {"Bad"}, {"A:c", "A:d"}},
       "Unable to initialize TagMaps for node."},
      {"node, output side packets only",
       [](CalculatorContract* contract) {
         // The first three lists are valid or empty, so the one expected error line shows that the
         // last list is still examined and reported.
         return contract->Initialize(
             ParseTextProtoOrDie<CalculatorGraphConfig::Node>(R"pb(
               calculator: "SomeCalculator"
               input_stream: "a"
               output_side_packet: "A:0:x:y"
             )pb"));
       },
       {{"A:0:x:y"}},
       "Unable to initialize TagMaps for node."},
      {"generator, both lists",
       [](CalculatorContract* contract) {
         // Two bad lists under the generator's summary, which is the same text that a status
         // handler gives.
         return contract->Initialize(
             ParseTextProtoOrDie<PacketGeneratorConfig>(R"pb(
               packet_generator: "G"
               input_side_packet: "lower:a"
               output_side_packet: "A:0:x:y"
             )pb"),
             "");
       },
       {{"lower:a"}, {"A:0:x:y"}},
       "NodeTypeInfo Initialization failed."},
      {"status handler",
       [](CalculatorContract* contract) {
         // The smallest case: one list, so the message is the summary and a single error line.
         return contract->Initialize(ParseTextProtoOrDie<StatusHandlerConfig>(
             R"pb(
               status_handler: "H" input_side_packet: "A:1:y"
             )pb"));
       },
       {{"A:1:y"}},
       "NodeTypeInfo Initialization failed."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // For the status handler this gives "; NodeTypeInfo Initialization failed.", a line break and
    // the error for "A:1:y". The first node case grows to five lines, one for the summary and four
    // for its lists.
    std::string expected = absl::StrCat("; ", c.summary);
    for (const std::vector<std::string>& list : c.bad_lists) {
      absl::StrAppend(&expected, "\n", TagMapError(list));
    }
    CalculatorContract contract;
    // Compares the whole message, so a missing, extra or reordered line fails, which the prefix
    // checks above would let pass.
    EXPECT_THAT(c.initialize(&contract),
                StatusIs(absl::StatusCode::kUnknown, expected));
  }
}

TEST(CalculatorContractTest, StatusHandlerContractHasOnlyInputSidePackets) {
  CalculatorContract contract;
  ASSERT_OK(contract.Initialize(ParseTextProtoOrDie<StatusHandlerConfig>(R"pb(
    status_handler: "H"
    input_side_packet: "A:a"
    input_side_packet: "b"
  )pb")));
  // Both the tagged "A:a" and the untagged "b" count as entries. The other sets exist with zero
  // entries, so reading them is valid.
  EXPECT_EQ(contract.InputSidePackets().NumEntries(), 2);
  EXPECT_EQ(contract.Inputs().NumEntries(), 0);
  EXPECT_EQ(contract.OutputSidePackets().NumEntries(), 0);
  EXPECT_EQ(contract.GetWrapperConfig(), nullptr);
}

// Four cases: `options` beats a `node_options` entry, the last of two entries wins, an `options`
// field without the extension gives a default message, and so does an empty node.
TEST(CalculatorContractTest, TypedOptionsFollowTheOptionsOrTheLastAnyEntry) {
  using Options = PacketGeneratorWrapperCalculatorOptions;
  struct Case {
    const char* node_text;
    const char* package;
  };
  const Case kCases[] = {
      {R"pb(options {
              [quorvanta.PacketGeneratorWrapperCalculatorOptions.ext] {
                package: "from_options"
              }
            }
            node_options {
              [type.googleapis.com/
               quorvanta.PacketGeneratorWrapperCalculatorOptions] {
                package: "ignored"
              }
            })pb",
       "from_options"},
      {R"pb(node_options {
              [type.googleapis.com/
               quorvanta.PacketGeneratorWrapperCalculatorOptions] {
                package: "first"
              }
            }
            node_options {
              [type.googleapis.com/quorvanta
                   .PacketGeneratorWrapperCalculatorOptions] { package: "last" }
            })pb",
       "last"},
      {R"pb(options {})pb", ""},
      {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.node_text);
    // Declared before the contract, which keeps a pointer to it, so the node is destroyed after
    // the contract in each round.
    const auto node =
        ParseTextProtoOrDie<CalculatorGraphConfig::Node>(c.node_text);
    CalculatorContract contract;
    ASSERT_OK(contract.Initialize(node));
    EXPECT_EQ(contract.Options<Options>().package(), c.package);
    // Cached: the same object every time.
    EXPECT_EQ(&contract.Options<Options>(), &contract.Options<Options>());
  }
}

TEST(CalculatorContractTest, ServiceRequestsAreKeptByKey) {
  // The services are declared before the contract because its requests refer to them and must not
  // outlive them.
  const GraphService<int> kRequired("test.Required");
  const GraphService<int> kOptional("test.Optional");
  CalculatorContract contract;
  ASSERT_OK(contract.Initialize(CalculatorGraphConfig::Node()));
  contract.UseService(kRequired);
  // Optional() acts on the returned reference, so it changes the request stored in the contract.
  contract.UseService(kOptional).Optional();
  // Asking again keeps the first request.
  contract.UseService(kOptional);
  // Three calls but two keys, so two requests. The ASSERT also comes before the at() lookups,
  // which fail on a missing key.
  ASSERT_EQ(contract.ServiceRequests().size(), 2u);
  const GraphServiceRequest& required =
      contract.ServiceRequests().at("test.Required");
  // The request points at the caller's service object itself, not at a copy.
  EXPECT_EQ(&required.Service(), &kRequired);
  EXPECT_FALSE(required.IsOptional());
  // Still optional after the second UseService() call, which therefore did not replace the request
  // with a new, required one.
  EXPECT_TRUE(contract.ServiceRequests().at("test.Optional").IsOptional());
}
}  // namespace
}  // namespace quorvanta
