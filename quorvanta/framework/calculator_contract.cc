/*
 * Fills a contract from a calculator node, a packet generator or a status handler configuration.
 * Each Initialize overload builds all its tag maps first and collects the failures; only when
 * there are none does it write any member, so a failed call leaves the contract as it was. The
 * maps then move into the packet type sets that the accessors dereference, which is why a
 * successful Initialize must come before Inputs() and its siblings. Which configuration pointer
 * was set decides what Options() returns.
 */
#include "quorvanta/framework/calculator_contract.h"

#include <utility>
#include <vector>

#include "quorvanta/framework/deps/status_builder.h"
#include "quorvanta/framework/tool/packet_generator_wrapper_calculator.pb.h"
#include "quorvanta/framework/tool/tag_map.h"

namespace quorvanta {
namespace {
// Builds the tag map of one list of TAG:index:name entries; a failure is
// collected in `errors` and yields null.
template <typename Entries>
std::shared_ptr<tool::TagMap> MakeTagMap(const Entries& entries,
                                         std::vector<absl::Status>* errors) {
  absl::StatusOr<std::shared_ptr<tool::TagMap>> tag_map =
      tool::TagMap::Create(entries);
  // Null is returned only together with a new entry in `errors`, so callers must test that list
  // before using any of the maps.
  if (!tag_map.ok()) {
    errors->push_back(tag_map.status());
    return nullptr;
  }
  return *std::move(tag_map);
}

// An Unknown error with `summary` followed by one line per error.
absl::Status TagMapErrors(const char* summary,
                          const std::vector<absl::Status>& errors) {
  StatusBuilder builder = UnknownErrorBuilder(QUORVANTA_LOC);
  builder << summary;
  // Errors keep the order in which the lists were built: two bad lists give three lines, the
  // summary first.
  for (const absl::Status& error : errors) {
    builder << "\n" << error.message();
  }
  return builder;
}
}  // namespace

absl::Status CalculatorContract::Initialize(
    const CalculatorGraphConfig::Node& node) {
  std::vector<absl::Status> errors;
  std::shared_ptr<tool::TagMap> input_streams =
      MakeTagMap(node.input_stream(), &errors);
  std::shared_ptr<tool::TagMap> output_streams =
      MakeTagMap(node.output_stream(), &errors);
  std::shared_ptr<tool::TagMap> input_side_packets =
      MakeTagMap(node.input_side_packet(), &errors);
  std::shared_ptr<tool::TagMap> output_side_packets =
      MakeTagMap(node.output_side_packet(), &errors);
  if (!errors.empty()) {
    return TagMapErrors("Unable to initialize TagMaps for node.", errors);
  }
  node_config_ = &node;
  options_.Initialize(node);
  inputs_.emplace(std::move(input_streams));
  outputs_.emplace(std::move(output_streams));
  input_side_packets_.emplace(std::move(input_side_packets));
  output_side_packets_.emplace(std::move(output_side_packets));
  return absl::OkStatus();
}

absl::Status CalculatorContract::Initialize(const PacketGeneratorConfig& node,
                                            const std::string& package) {
  std::vector<absl::Status> errors;
  std::shared_ptr<tool::TagMap> input_side_packets =
      MakeTagMap(node.input_side_packet(), &errors);
  std::shared_ptr<tool::TagMap> output_side_packets =
      MakeTagMap(node.output_side_packet(), &errors);
  if (!errors.empty()) {
    return TagMapErrors("NodeTypeInfo Initialization failed.", errors);
  }
  // The generator runs inside the graph as a calculator node that wraps it.
  wrapper_config_ = std::make_unique<CalculatorGraphConfig::Node>();
  wrapper_config_->set_calculator("PacketGeneratorWrapperCalculator");
  *wrapper_config_->mutable_input_side_packet() = node.input_side_packet();
  *wrapper_config_->mutable_output_side_packet() = node.output_side_packet();
  PacketGeneratorWrapperCalculatorOptions* wrapper_options =
      wrapper_config_->mutable_options()->MutableExtension(
          PacketGeneratorWrapperCalculatorOptions::ext);
  wrapper_options->set_packet_generator(node.packet_generator());
  wrapper_options->set_package(package);
  // Copied only when present, so that has_options() on the wrapper still tells an empty `options
  // {}` from none at all.
  if (node.has_options()) {
    *wrapper_options->mutable_options() = node.options();
  }
  // Typed options are read from the wrapper, not from the generator's configuration, so this
  // follows the lines that fill it.
  options_.Initialize(*wrapper_config_);
  // Zero entries rather than an unset optional, which the accessors could not dereference.
  inputs_.emplace(0);
  outputs_.emplace(0);
  input_side_packets_.emplace(std::move(input_side_packets));
  output_side_packets_.emplace(std::move(output_side_packets));
  return absl::OkStatus();
}

// Sets neither node_config_ nor wrapper_config_, so Options() falls through to the default
// message.
absl::Status CalculatorContract::Initialize(const StatusHandlerConfig& node) {
  std::vector<absl::Status> errors;
  std::shared_ptr<tool::TagMap> input_side_packets =
      MakeTagMap(node.input_side_packet(), &errors);
  if (!errors.empty()) {
    return TagMapErrors("NodeTypeInfo Initialization failed.", errors);
  }
  input_side_packets_.emplace(std::move(input_side_packets));
  // A status handler has no streams and produces no side packets; empty
  // sets keep the accessors safe to call.
  inputs_.emplace(0);
  outputs_.emplace(0);
  output_side_packets_.emplace(0);
  return absl::OkStatus();
}

const CalculatorOptions& CalculatorContract::Options() const {
  if (node_config_ != nullptr) return node_config_->options();
  if (wrapper_config_ != nullptr) return wrapper_config_->options();
  // The default instance lives for the whole program, so the returned reference stays valid.
  return CalculatorOptions::default_instance();
}

GraphServiceRequest& CalculatorContract::UseService(
    const GraphServiceBase& service) {
  // try_emplace builds a request only if the key is new, so an earlier Optional() mark survives a
  // repeated call. A node_hash_map keeps its elements in place when it grows, so references
  // returned earlier stay valid.
  return service_requests_.try_emplace(service.key, service).first->second;
}
}  // namespace quorvanta
