/*
 * Lets a packet generator run as a calculator. GetContract has the generator declare its types
 * directly on the node's side packets, and Open runs it and copies the results to the outputs.
 * Each of the two creates its own generator access from the options, so nothing is carried between
 * them in the object.
 */
#include "quorvanta/calculators/internal/packet_generator_wrapper_calculator.h"

#include <memory>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "quorvanta/framework/calculator_registry.h"
#include "quorvanta/framework/deps/framework_registries.h"
#include "quorvanta/framework/output_side_packet.h"
#include "quorvanta/framework/packet_generator.h"
#include "quorvanta/framework/packet_set.h"
#include "quorvanta/framework/tool/packet_generator_wrapper_calculator.pb.h"
#include "quorvanta/framework/tool/status_util.h"

namespace quorvanta {
namespace {

absl::StatusOr<std::unique_ptr<internal::StaticAccessToGenerator>>
CreateGenerator(const PacketGeneratorWrapperCalculatorOptions& options) {
  return PacketGeneratorRegistry::CreateByNameInNamespace(
      options.package(), options.packet_generator());
}

}  // namespace

absl::Status PacketGeneratorWrapperCalculator::GetContract(
    CalculatorContract* cc) {
  const auto& options = cc->Options<PacketGeneratorWrapperCalculatorOptions>();
  absl::StatusOr<std::unique_ptr<internal::StaticAccessToGenerator>> generator =
      CreateGenerator(options);
  // A failed lookup is returned as it is; only errors from the generator itself get a prefix with
  // its name.
  if (!generator.ok()) return std::move(generator).status();
  absl::Status status =
      (*generator)
          ->FillExpectations(options.options(), &cc->InputSidePackets(),
                             &cc->OutputSidePackets());
  if (!status.ok()) {
    return tool::AddStatusPrefix(absl::StrCat(options.packet_generator(),
                                              "::FillExpectations() failed: "),
                                 status);
  }
  return absl::OkStatus();
}

absl::Status PacketGeneratorWrapperCalculator::Open(CalculatorContext* cc) {
  const auto& options = cc->Options<PacketGeneratorWrapperCalculatorOptions>();
  absl::StatusOr<std::unique_ptr<internal::StaticAccessToGenerator>> generator =
      CreateGenerator(options);
  if (!generator.ok()) return std::move(generator).status();
  OutputSidePacketSet& outputs = cc->OutputSidePackets();
  // Built on the same tag map as the outputs, so one id means the same side packet in both sets
  // when they are copied below.
  PacketSet output_packets(outputs.TagMap());
  absl::Status status = (*generator)
                            ->Generate(options.options(),
                                       cc->InputSidePackets(), &output_packets);
  if (!status.ok()) {
    return tool::AddStatusPrefix(
        absl::StrCat(options.packet_generator(), "::Generate() failed: "),
        status);
  }
  // Reached only after Generate succeeded, so a failing generator leaves every output unset.
  for (CollectionItemId id = outputs.BeginId(); id < outputs.EndId(); ++id) {
    outputs.Get(id).Set(output_packets.Get(id));
  }
  return absl::OkStatus();
}

absl::Status PacketGeneratorWrapperCalculator::Process(
    CalculatorContext* /*cc*/) {
  return absl::OkStatus();
}

QUORVANTA_REGISTER_CALCULATOR(PacketGeneratorWrapperCalculator);

}  // namespace quorvanta
