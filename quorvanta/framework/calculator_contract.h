#ifndef QUORVANTA_FRAMEWORK_CALCULATOR_CONTRACT_H_
#define QUORVANTA_FRAMEWORK_CALCULATOR_CONTRACT_H_

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "absl/container/node_hash_map.h"
#include "absl/status/status.h"
#include "quorvanta/framework/calculator.pb.h"
#include "quorvanta/framework/graph_service.h"
#include "quorvanta/framework/packet_generator.pb.h"
#include "quorvanta/framework/packet_type.h"
#include "quorvanta/framework/quorvanta_options.pb.h"
#include "quorvanta/framework/status_handler.pb.h"
#include "quorvanta/framework/timestamp.h"
#include "quorvanta/framework/tool/options_map.h"

namespace quorvanta {
// What a calculator (or packet generator, or status handler) declares about
// itself before the graph runs: the type of each input and output stream and
// side packet, and optionally a timestamp offset, a preferred input stream
// handler, the wish to be called for timestamp-bound changes, and the graph
// services it uses. The graph validator initialises one contract per node
// from the node's configuration and hands it to the calculator's static
// GetContract(); the contract lives as long as the validated graph.
// Not thread-safe: filled on one thread, read afterwards.
class CalculatorContract {
 public:
  using ServiceReqMap = absl::node_hash_map<std::string, GraphServiceRequest>;

  CalculatorContract() = default;
  CalculatorContract(const CalculatorContract&) = delete;
  CalculatorContract& operator=(const CalculatorContract&) = delete;

  // Prepares the contract of a calculator node: one unset PacketType per
  // entry of the node's input_stream, output_stream, input_side_packet and
  // output_side_packet lists. `node` is not copied and must outlive the
  // contract. Fails with an Unknown error that lists every malformed list
  // when a tag map cannot be built.
  absl::Status Initialize(const CalculatorGraphConfig::Node& node);
  // Prepares the contract of a packet generator: no streams, the
  // generator's side packets, and a wrapper node configuration that runs the
  // generator as a "PacketGeneratorWrapperCalculator".
  absl::Status Initialize(const PacketGeneratorConfig& node,
                          const std::string& package);
  // Prepares the contract of a status handler: its input side packets only.
  absl::Status Initialize(const StatusHandlerConfig& node);

  // The options message of the node configuration (of the wrapper
  // configuration for a packet generator; an empty message for a status
  // handler).
  const CalculatorOptions& Options() const;
  // The node's options of type T, from the options extension or from
  // node_options (the last entry of type T wins).
  template <class T>
  const T& Options() const {
    return options_.Get<T>();
  }

  // The packet types, indexed by the tag maps of the configuration. The
  // contract function sets each of them.
  PacketTypeSet& Inputs() { return *inputs_; }
  const PacketTypeSet& Inputs() const { return *inputs_; }
  PacketTypeSet& Outputs() { return *outputs_; }
  const PacketTypeSet& Outputs() const { return *outputs_; }
  PacketTypeSet& InputSidePackets() { return *input_side_packets_; }
  const PacketTypeSet& InputSidePackets() const { return *input_side_packets_; }
  PacketTypeSet& OutputSidePackets() { return *output_side_packets_; }
  const PacketTypeSet& OutputSidePackets() const {
    return *output_side_packets_;
  }

  // The node name, set by the validator for messages.
  void SetNodeName(const std::string& node_name) { node_name_ = node_name; }
  void SetNodeName(std::string&& node_name) {
    node_name_ = std::move(node_name);
  }
  const std::string& GetNodeName() const { return node_name_; }

  // The configuration made for a packet generator; null otherwise.
  const CalculatorGraphConfig::Node* GetWrapperConfig() const {
    return wrapper_config_.get();
  }

  // When true, the calculator's Process is also called for timestamp-bound
  // changes that bring no packets. False by default.
  void SetProcessTimestampBounds(bool process_timestamps) {
    process_timestamp_bounds_ = process_timestamps;
  }
  bool GetProcessTimestampBounds() const { return process_timestamp_bounds_; }

  // A constant offset between input and output timestamps, applied to every
  // output stream. TimestampDiff::Unset() (the default) declares none.
  void SetTimestampOffset(TimestampDiff offset) { timestamp_offset_ = offset; }
  TimestampDiff GetTimestampOffset() const { return timestamp_offset_; }

  // The input stream handler the calculator asks for, and its options. An
  // empty name (the default) states no preference; the node configuration's
  // own handler choice always wins.
  void SetInputStreamHandler(const std::string& name) {
    input_stream_handler_ = name;
  }
  void SetInputStreamHandlerOptions(const QuorvantaOptions& options) {
    input_stream_handler_options_ = options;
  }
  std::string GetInputStreamHandler() const { return input_stream_handler_; }
  QuorvantaOptions GetInputStreamHandlerOptions() const {
    return input_stream_handler_options_;
  }

  // Records that the calculator uses `service` (a required request unless
  // Optional() is called on the result). Asking again for the same service
  // returns the existing request. `service` must outlive the contract.
  GraphServiceRequest& UseService(const GraphServiceBase& service);
  // The service requests by service key.
  const ServiceReqMap& ServiceRequests() const { return service_requests_; }

 private:
  const CalculatorGraphConfig::Node* node_config_ = nullptr;
  std::unique_ptr<CalculatorGraphConfig::Node> wrapper_config_;
  tool::OptionsMap options_;
  // Held in place (the contract itself does not move); set by Initialize().
  std::optional<PacketTypeSet> inputs_;
  std::optional<PacketTypeSet> outputs_;
  std::optional<PacketTypeSet> input_side_packets_;
  std::optional<PacketTypeSet> output_side_packets_;
  std::string input_stream_handler_;
  QuorvantaOptions input_stream_handler_options_;
  std::string node_name_;
  ServiceReqMap service_requests_;
  bool process_timestamp_bounds_ = false;
  TimestampDiff timestamp_offset_ = TimestampDiff::Unset();
};
}  // namespace quorvanta
#endif  // QUORVANTA_FRAMEWORK_CALCULATOR_CONTRACT_H_
