/*
 * Checks the generator wrapper without running a graph. Three small generators stand for success,
 * failure in Generate and failure in FillExpectations. WrapperRun builds the pieces a node needs
 * and must be used in order: GetContract first, which fills in the types, then OpenAndProcess,
 * which uses them to set up the outputs. Results are read from the outputs, and errors raised by
 * the outputs themselves are collected apart from the returned status.
 */
#include "quorvanta/calculators/internal/packet_generator_wrapper_calculator.h"

#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_replace.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "quorvanta/framework/calculator.pb.h"
#include "quorvanta/framework/calculator_base.h"
#include "quorvanta/framework/calculator_context.h"
#include "quorvanta/framework/calculator_contract.h"
#include "quorvanta/framework/calculator_state.h"
#include "quorvanta/framework/deps/framework_registries.h"
#include "quorvanta/framework/deps/status.h"
#include "quorvanta/framework/output_side_packet_impl.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/packet_generator.h"
#include "quorvanta/framework/packet_set.h"
#include "quorvanta/framework/packet_type.h"
#include "quorvanta/framework/port/parse_text_proto.h"
#include "quorvanta/framework/tool/tag_map_helper.h"
#include "quorvanta/framework/validated_graph_config.h"
#include "quorvanta/testing/status_matchers.h"

namespace quorvanta {
namespace {

using ::testing::IsEmpty;

// Every side packet is an int; each output is twice the sum of the inputs.
class DoublingGenerator : public PacketGenerator {
 public:
  static absl::Status FillExpectations(const PacketGeneratorOptions&,
                                       PacketTypeSet* input_side_packets,
                                       PacketTypeSet* output_side_packets) {
    // Covers every entry whatever its tag, so the generator fits any set of side packets.
    for (PacketType& type : *input_side_packets) type.Set<int>();
    for (PacketType& type : *output_side_packets) type.Set<int>();
    return absl::OkStatus();
  }
  static absl::Status Generate(const PacketGeneratorOptions&,
                               const PacketSet& input_side_packets,
                               PacketSet* output_side_packets) {
    int sum = 0;
    // Get<int> relies on the types declared above, and every input must have been set.
    for (const Packet& packet : input_side_packets) sum += packet.Get<int>();
    for (Packet& packet : *output_side_packets) {
      packet = MakePacket<int>(2 * sum);
    }
    return absl::OkStatus();
  }
};
QUORVANTA_REGISTER_PACKET_GENERATOR(DoublingGenerator);

// Declares its types properly but fails in Generate, so the contract passes and the error appears
// only in Open.
class BrokenGenerator : public PacketGenerator {
 public:
  static absl::Status FillExpectations(const PacketGeneratorOptions& options,
                                       PacketTypeSet* input_side_packets,
                                       PacketTypeSet* output_side_packets) {
    return DoublingGenerator::FillExpectations(options, input_side_packets,
                                               output_side_packets);
  }
  static absl::Status Generate(const PacketGeneratorOptions&, const PacketSet&,
                               PacketSet*) {
    return absl::InternalError("generator broke");
  }
};
QUORVANTA_REGISTER_PACKET_GENERATOR(BrokenGenerator);

// Fails while declaring types, so a wrapper around it does not get past GetContract.
class RefusingGenerator : public PacketGenerator {
 public:
  static absl::Status FillExpectations(const PacketGeneratorOptions&,
                                       PacketTypeSet*, PacketTypeSet*) {
    return absl::FailedPreconditionError("refused");
  }
  static absl::Status Generate(const PacketGeneratorOptions&, const PacketSet&,
                               PacketSet*) {
    return absl::OkStatus();
  }
};
QUORVANTA_REGISTER_PACKET_GENERATOR(RefusingGenerator);

// Builds a wrapper node with inputs A and B and output OUT around the named generator. The word
// GENERATOR in the text is a placeholder, and no package is given, so the lookup uses the empty
// namespace.
CalculatorGraphConfig::Node WrapperNode(const std::string& generator) {
  CalculatorGraphConfig::Node node;
  // A parse error stops the test program, because it would mean that the test's own text is wrong.
  CHECK(ParseTextProto(
      absl::StrReplaceAll(
          R"pb(
            calculator: "PacketGeneratorWrapperCalculator"
            input_side_packet: "A:a"
            input_side_packet: "B:b"
            output_side_packet: "OUT:out"
            options {
              [quorvanta.PacketGeneratorWrapperCalculatorOptions.ext] {
                packet_generator: "GENERATOR"
              }
            }
          )pb",
          {{"GENERATOR", generator}}),
      &node));
  return node;
}

// Drives the wrapper calculator the way a node does: contract, state with
// side packets, context, Open and Process.
class WrapperRun {
 public:
  // Finds the calculator by its registered name, as a graph would, and prepares a contract from
  // the node. Types are not declared until GetContract is called.
  explicit WrapperRun(const CalculatorGraphConfig::Node& node) : node_(node) {
    auto factory = CalculatorBaseRegistry::CreateByNameInNamespace(
        "", "PacketGeneratorWrapperCalculator");
    QUORVANTA_CHECK_OK(factory.status());
    factory_ = std::move(*factory);
    QUORVANTA_CHECK_OK(contract_.Initialize(node_));
  }

  absl::Status GetContract() { return factory_->GetContract(&contract_); }

  // REQUIRES: GetContract() succeeded.
  absl::Status OpenAndProcess(const PacketSet& input_side_packets) {
    const PacketTypeSet& output_types = contract_.OutputSidePackets();
    // One output object per declared output side packet, indexed by id value below.
    outputs_ =
        std::make_unique<OutputSidePacketImpl[]>(output_types.NumEntries());
    output_set_ = std::make_unique<OutputSidePacketSet>(output_types.TagMap());
    for (CollectionItemId id = output_types.BeginId();
         id < output_types.EndId(); ++id) {
      QUORVANTA_CHECK_OK(outputs_[id.value()].Initialize(
          output_types.TagMap()->Names()[id.value()], &output_types.Get(id)));
      // Errors raised by an output go to errors_, separate from the status that Open returns. The
      // lambda captures this, so the object must stay where it is while the outputs are in use.
      outputs_[id.value()].PrepareForRun(
          [this](absl::Status status) { errors_.push_back(status); });
      // The set holds pointers into outputs_, so the array has to live as long as the set is used.
      output_set_->GetPtr(id) = &outputs_[id.value()];
    }
    state_ = std::make_unique<CalculatorState>(
        "__pg_0_generator", 0, node_.calculator(), node_, nullptr);
    // Takes the address of the caller's set, which must therefore stay alive while the calculator
    // runs.
    state_->SetInputSidePackets(&input_side_packets);
    state_->SetOutputSidePackets(output_set_.get());
    // The wrapper has no streams, so the context gets an empty tag map for both inputs and
    // outputs.
    auto empty = tool::CreateTagMap(0);
    QUORVANTA_CHECK_OK(empty.status());
    CalculatorContext cc(state_.get(), *empty, *empty);
    std::unique_ptr<CalculatorBase> calculator =
        factory_->CreateCalculator(&cc);
    // A failure in Open ends the run here, and Process is not called.
    QUORVANTA_RETURN_IF_ERROR(calculator->Open(&cc));
    return calculator->Process(&cc);
  }

  const CalculatorContract& contract() const { return contract_; }
  const OutputSidePacketImpl& output(int index) const {
    return outputs_[index];
  }
  const std::vector<absl::Status>& errors() const { return errors_; }

 private:
  // A copy, so the configuration passed to the constructor need not outlive this object.
  const CalculatorGraphConfig::Node node_;
  std::unique_ptr<internal::CalculatorBaseFactory> factory_;
  CalculatorContract contract_;
  // Members are destroyed in reverse order, so the state goes first, then the set of pointers,
  // then the outputs they refer to.
  std::unique_ptr<OutputSidePacketImpl[]> outputs_;
  std::unique_ptr<OutputSidePacketSet> output_set_;
  std::unique_ptr<CalculatorState> state_;
  std::vector<absl::Status> errors_;
};

// Fills A and B using the contract's tag map, so the ids match those the calculator sees.
PacketSet InputsFor(const CalculatorContract& contract, int a, int b) {
  PacketSet inputs(contract.InputSidePackets().TagMap());
  inputs.Tag("A") = MakePacket<int>(a);
  inputs.Tag("B") = MakePacket<int>(b);
  return inputs;
}

TEST(PacketGeneratorWrapperCalculatorTest, RunsTheGeneratorInOpen) {
  WrapperRun run(WrapperNode("DoublingGenerator"));
  ASSERT_OK(run.GetContract());
  // The generator declares side packets only, so the contract must show no streams.
  EXPECT_EQ(run.contract().Inputs().NumEntries(), 0);
  EXPECT_EQ(run.contract().Outputs().NumEntries(), 0);
  // Confirms that the types set by the generator really reached the node's contract.
  EXPECT_OK(ValidatePacketTypeSet(run.contract().InputSidePackets()));
  EXPECT_OK(ValidatePacketTypeSet(run.contract().OutputSidePackets()));
  const PacketSet inputs = InputsFor(run.contract(), 2, 3);
  ASSERT_OK(run.OpenAndProcess(inputs));
  EXPECT_THAT(run.errors(), IsEmpty());
  // The generator doubles the sum of its inputs: 2 * (2 + 3) = 10.
  EXPECT_EQ(run.output(0).GetPacket().Get<int>(), 10);
}

TEST(PacketGeneratorWrapperCalculatorTest, RunsAGeneratorWrappedByValidation) {
  // A generator whose input comes from a calculator is wrapped in a node
  // configuration naming this calculator.
  CalculatorGraphConfig config;
  // Input "a" comes from the graph, and nothing in this configuration produces "b". The wrapped
  // generator is registered in this test without a namespace, while the graph has a package.
  ASSERT_TRUE(ParseTextProto(R"pb(
                               package: "some.pkg"
                               input_side_packet: "a"
                               packet_generator {
                                 packet_generator: "DoublingGenerator"
                                 input_side_packet: "A:a"
                                 input_side_packet: "B:b"
                                 output_side_packet: "OUT:out"
                               }
                             )pb",
                             &config));
  ValidatedGraphConfig validated;
  ASSERT_OK(validated.Initialize(config));
  // The pointer refers to data held by validated, which stays in scope for the whole test.
  const CalculatorGraphConfig::Node* wrapper =
      validated.GeneratorInfos()[0].Contract().GetWrapperConfig();
  ASSERT_NE(wrapper, nullptr);
  WrapperRun run(*wrapper);
  ASSERT_OK(run.GetContract());
  const PacketSet inputs = InputsFor(run.contract(), 4, 1);
  ASSERT_OK(run.OpenAndProcess(inputs));
  // The inputs are 4 and 1, so the result is 2 * (4 + 1) = 10.
  EXPECT_EQ(run.output(0).GetPacket().Get<int>(), 10);
}

TEST(PacketGeneratorWrapperCalculatorTest, ReportsGeneratorFailures) {
  // The expected error is taken from the registry itself, so the test does not depend on its
  // wording. It also shows that the wrapper adds no prefix to a failed lookup.
  const absl::Status unknown =
      PacketGeneratorRegistry::CreateByNameInNamespace("", "NoSuchGenerator")
          .status();
  ASSERT_FALSE(unknown.ok());
  struct Case {
    const char* generator;
    absl::StatusCode code;
    std::string message;
  };
  const Case kCases[] = {
      {"NoSuchGenerator", unknown.code(), std::string(unknown.message())},
      {"RefusingGenerator", absl::StatusCode::kFailedPrecondition,
       "RefusingGenerator::FillExpectations() failed: refused"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.generator);
    WrapperRun run(WrapperNode(c.generator));
    // Both cases fail while the contract is filled, so there is no Open to run. The refused case
    // keeps its original code and gains only the prefix.
    EXPECT_THAT(run.GetContract(), StatusIs(c.code, c.message));
  }

  // This generator passes the contract, so it is handled outside the loop, where Open can be run.
  WrapperRun run(WrapperNode("BrokenGenerator"));
  ASSERT_OK(run.GetContract());
  const PacketSet inputs = InputsFor(run.contract(), 1, 1);
  EXPECT_THAT(run.OpenAndProcess(inputs),
              StatusIs(absl::StatusCode::kInternal,
                       "BrokenGenerator::Generate() failed: generator broke"));
  // The wrapper copies results only after Generate succeeds, so the output must still be empty.
  EXPECT_TRUE(run.output(0).GetPacket().IsEmpty());
  // The failure comes back as the returned status alone; the outputs themselves report nothing.
  EXPECT_THAT(run.errors(), IsEmpty());
}

}  // namespace
}  // namespace quorvanta
