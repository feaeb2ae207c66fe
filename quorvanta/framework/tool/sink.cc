/*
 * Extends a graph config with nodes that hand stream or side packet contents to the caller. The
 * basic step adds a callback node that reads a stream and takes its callback from a side packet.
 * That side packet is either left for the caller to supply, returned ready-made by
 * AddMultiStreamCallback, or produced inside the graph by a CallbackPacketCalculator node that
 * writes into a registered target. The sinks for vectors, last packets and side packets build on
 * the latter, and their targets stay registered until ReleaseSinkTarget is called. Null output
 * arguments end the process through CHECK.
 */
#include "quorvanta/framework/tool/sink.h"

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "glog/logging.h"
#include "quorvanta/calculators/internal/callback_packet_calculator.pb.h"
#include "quorvanta/framework/tool/name_util.h"
#include "quorvanta/framework/tool/sink_target_registry.h"

namespace quorvanta {
namespace tool {
namespace {
// Adds a "CallbackPacketCalculator" that makes the callback side packet
// `callback_side_packet_name` write into the target named `pointer_text`.
void AddCallbackPacketNode(const std::string& callback_side_packet_name,
                           CallbackPacketCalculatorOptions::PointerType type,
                           const std::string& pointer_text,
                           CalculatorGraphConfig* config) {
  CalculatorGraphConfig::Node* node = config->add_node();
  node->set_name(GetUnusedNodeName(
      *config, absl::StrCat("callback_packet_calculator_that_generators_",
                            callback_side_packet_name)));
  node->set_calculator("CallbackPacketCalculator");
  // This name must equal the one the callback node reads as its CALLBACK input, as it is the only
  // link between the two nodes.
  node->add_output_side_packet(callback_side_packet_name);
  // The settings go into the node's `options` extension, not into `node_options`;
  // GetOptionsFromNode() ignores the latter once `options` is present.
  CallbackPacketCalculatorOptions* options =
      node->mutable_options()->MutableExtension(
          CallbackPacketCalculatorOptions::ext);
  options->set_type(type);
  options->set_pointer(pointer_text);
}
}  // namespace

// Only consumes the callback: something else has to provide the side packet whose name is
// returned, either the caller when running the graph or a generator node. For stream "out" the
// name starts from "out_callback", and callers must use the returned string because a name already
// taken is replaced by an unused one.
void AddCallbackCalculator(const std::string& stream_name,
                           CalculatorGraphConfig* config,
                           std::string* callback_side_packet_name,
                           bool use_std_function) {
  CHECK(config);
  CHECK(callback_side_packet_name);
  // Passing false ends the process; the parameter offers no alternative behaviour.
  CHECK(use_std_function) << "AddCallbackCalculator must use std::function";
  const std::string name = GetUnusedNodeName(
      *config,
      absl::StrCat("callback_calculator_that_collects_stream_", stream_name));
  *callback_side_packet_name =
      GetUnusedSidePacketName(*config, absl::StrCat(stream_name, "_callback"));
  CalculatorGraphConfig::Node* node = config->add_node();
  node->set_name(name);
  node->set_calculator("CallbackCalculator");
  node->add_input_stream(stream_name);
  node->add_input_side_packet(
      absl::StrCat("CALLBACK:", *callback_side_packet_name));
}

// Works like AddCallbackCalculator, but for two streams, whose names both go into the node and
// side packet names: "out" and "hdr" start from "out_hdr_callback". The INPUT and HEADER tags tell
// the calculator which stream is which, so they must not be swapped.
void AddCallbackWithHeaderCalculator(const std::string& stream_name,
                                     const std::string& stream_header,
                                     CalculatorGraphConfig* config,
                                     std::string* callback_side_packet_name,
                                     bool use_std_function) {
  CHECK(config);
  CHECK(callback_side_packet_name);
  CHECK(use_std_function)
      << "AddCallbackWithHeaderCalculator must use std::function";
  const std::string name = GetUnusedNodeName(
      *config,
      absl::StrCat("callback_calculator_that_collects_stream_and_header_",
                   stream_name, "_", stream_header));
  *callback_side_packet_name = GetUnusedSidePacketName(
      *config, absl::StrCat(stream_name, "_", stream_header, "_callback"));
  CalculatorGraphConfig::Node* node = config->add_node();
  node->set_name(name);
  node->set_calculator("CallbackWithHeaderCalculator");
  node->add_input_stream(absl::StrCat("INPUT:", stream_name));
  node->add_input_stream(absl::StrCat("HEADER:", stream_header));
  node->add_input_side_packet(
      absl::StrCat("CALLBACK:", *callback_side_packet_name));
}

// Adds one node for all streams and puts the callback itself into `side_packets`, which the caller
// must pass on when running the graph. Streams "a" and "b" give the node "multi_callback_a_b" and
// the callback side packet "multi_callback_a_b_callback", provided these names are unused. Input
// streams are added in the order of `streams`.
void AddMultiStreamCallback(
    const std::vector<std::string>& streams,
    std::function<void(const std::vector<Packet>&)> callback,
    CalculatorGraphConfig* config, std::map<std::string, Packet>* side_packets,
    bool observe_timestamp_bounds) {
  CHECK(config);
  CHECK(side_packets);
  const std::string name = GetUnusedNodeName(
      *config, absl::StrCat("multi_callback_", absl::StrJoin(streams, "_")));
  CalculatorGraphConfig::Node* node = config->add_node();
  node->set_name(name);
  node->set_calculator("CallbackCalculator");
  for (const std::string& stream : streams) node->add_input_stream(stream);
  if (observe_timestamp_bounds) {
    const std::string flag_name = GetUnusedSidePacketName(
        *config, absl::StrCat(name, "_observe_ts_bounds"));
    node->add_input_side_packet(
        absl::StrCat("OBSERVE_TIMESTAMP_BOUNDS:", flag_name));
    // The config only names the flag; its value travels in the side packet map, so both must reach
    // the graph together.
    side_packets->emplace(flag_name, MakePacket<bool>(true));
  }
  const std::string callback_name =
      GetUnusedSidePacketName(*config, absl::StrCat(name, "_callback"));
  node->add_input_side_packet(absl::StrCat("VECTOR_CALLBACK:", callback_name));
  // The packet holds the callback from here on, so whatever the callback captures by reference
  // must outlive the graph's use of it. The explicit std::function type fixes the type stored in
  // the packet.
  side_packets->emplace(
      callback_name,
      MakePacket<std::function<void(const std::vector<Packet>&)>>(
          std::move(callback)));
}

void AddMultiStreamCallback(
    const std::vector<std::string>& streams,
    std::function<void(const std::vector<Packet>&)> callback,
    CalculatorGraphConfig* config,
    std::pair<std::string, Packet>* side_packet) {
  CHECK(side_packet);
  std::map<std::string, Packet> side_packets;
  // The pair has room for one entry, the callback. Observing timestamp bounds would add a second
  // one, so callers who need that use the map overload.
  AddMultiStreamCallback(streams, std::move(callback), config, &side_packets);
  *side_packet = *side_packets.begin();
}

// The callback node comes first because it picks the side packet name that the generator node must
// output. The config records only the text returned by Register(), and `dumped_data` stays owned
// by the caller, who must keep it alive while the graph may write to it.
void AddVectorSink(const std::string& stream_name,
                   CalculatorGraphConfig* config,
                   std::vector<Packet>* dumped_data) {
  CHECK(config);
  CHECK(dumped_data);
  std::string callback_side_packet_name;
  AddCallbackCalculator(stream_name, config, &callback_side_packet_name, true);
  AddCallbackPacketNode(callback_side_packet_name,
                        CallbackPacketCalculatorOptions::VECTOR_PACKET,
                        SinkTargetRegistry::Register(dumped_data), config);
}

// Same two nodes as AddVectorSink, but the POST_STREAM_PACKET type makes the target a single
// Packet instead of a vector. The pointer type has to match the kind of target registered.
void AddPostStreamPacketSink(const std::string& stream_name,
                             CalculatorGraphConfig* config,
                             Packet* post_stream_packet) {
  CHECK(config);
  CHECK(post_stream_packet);
  std::string callback_side_packet_name;
  AddCallbackCalculator(stream_name, config, &callback_side_packet_name, true);
  AddCallbackPacketNode(callback_side_packet_name,
                        CallbackPacketCalculatorOptions::POST_STREAM_PACKET,
                        SinkTargetRegistry::Register(post_stream_packet),
                        config);
}

// Turns the side packet into a stream first, so that the stream sink can be reused. This adds
// three nodes in all: the converter, the callback node and the callback generator.
void AddSidePacketSink(const std::string& side_packet_name,
                       CalculatorGraphConfig* config, Packet* dumped_packet) {
  CHECK(config);
  CHECK(dumped_packet);
  const std::string name = GetUnusedNodeName(
      *config,
      absl::StrCat("calculator_converts_side_packet_", side_packet_name));
  const std::string input_side_packet =
      GetUnusedSidePacketName(*config, side_packet_name);
  // Derived from the node name, which is unused by other nodes, so two sinks on the same side
  // packet get separate streams.
  const std::string output_stream = absl::StrCat(name, "_output_stream");
  CalculatorGraphConfig::Node* node = config->add_node();
  node->set_name(name);
  node->set_calculator("QuorvantaInternalSidePacketToPacketStreamCalculator");
  node->add_input_side_packet(input_side_packet);
  node->add_output_stream(output_stream);
  AddPostStreamPacketSink(output_stream, config, dumped_packet);
}

// Expects the same address that was given to the sink function. Call it once no graph built from
// the config will run any more, as the config still refers to the target by its registered text.
void ReleaseSinkTarget(const void* target) {
  SinkTargetRegistry::Release(target);
}

}  // namespace tool
}  // namespace quorvanta
