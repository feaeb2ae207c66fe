#ifndef QUORVANTA_FRAMEWORK_TOOL_SINK_H_
#define QUORVANTA_FRAMEWORK_TOOL_SINK_H_

// Functions that rewrite a graph configuration so that packets of the graph
// reach application code without a calculator of its own: every packet of a
// stream into a vector (AddVectorSink), the PostStream() packet of a stream
// (AddPostStreamPacketSink), a side packet (AddSidePacketSink), or each
// packet or input set to a callback (AddCallbackCalculator,
// AddCallbackWithHeaderCalculator, AddMultiStreamCallback). Apply them
// before the graph is initialized with the configuration. A null `config`
// or output pointer is a programming error.
//
// The vector and packet sinks name their target in the configuration by
// its address, which is only meaningful in this process: the target is
// recorded in tool::SinkTargetRegistry, and a configuration naming an
// address that is not recorded (a number, another object, a released
// target) fails when the graph runs, with "Stored pointer value in options
// is invalid.". The target must stay alive, and must not move, until the
// caller releases it with ReleaseSinkTarget(); after that the sink stops
// writing to it and configurations that name it are rejected. The sinks
// write without other synchronisation: read the target after
// WaitUntilDone() (or WaitUntilIdle()).
//
//   CalculatorGraphConfig config = ...;
//   std::vector<Packet> packets;
//   tool::AddVectorSink("out", &config, &packets);
//   ... initialize the graph with `config`, run it, wait until done ...
//   tool::ReleaseSinkTarget(&packets);

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "quorvanta/framework/calculator.pb.h"
#include "quorvanta/framework/packet.h"

namespace quorvanta {
namespace tool {

// Adds a "CallbackCalculator" reading `stream_name`, whose input side
// packet "CALLBACK" is a free name stored in `*callback_side_packet_name`;
// the caller supplies a std::function<void(const Packet&)> under that name.
// REQUIRES: `use_std_function`.
void AddCallbackCalculator(const std::string& stream_name,
                           CalculatorGraphConfig* config,
                           std::string* callback_side_packet_name,
                           bool use_std_function);

// As AddCallbackCalculator, with a "CallbackWithHeaderCalculator" reading
// INPUT `stream_name` and HEADER `stream_header`; the callback is a
// std::function<void(const Packet&, const Packet&)> (packet, header).
// REQUIRES: `use_std_function`.
void AddCallbackWithHeaderCalculator(const std::string& stream_name,
                                     const std::string& stream_header,
                                     CalculatorGraphConfig* config,
                                     std::string* callback_side_packet_name,
                                     bool use_std_function);

// Adds a "CallbackCalculator" reading `streams` in order, which calls
// `callback` with their packets of each input set (empty ones included).
// The callback (and, with `observe_timestamp_bounds`, the flag that makes
// the node run for bound advances too) go into `*side_packets` under free
// names, unless the map already has those names; pass the map to
// StartRun().
void AddMultiStreamCallback(
    const std::vector<std::string>& streams,
    std::function<void(const std::vector<Packet>&)> callback,
    CalculatorGraphConfig* config, std::map<std::string, Packet>* side_packets,
    bool observe_timestamp_bounds = false);
// As above without bound observation; `*side_packet` receives the name and
// packet of the callback.
void AddMultiStreamCallback(
    const std::vector<std::string>& streams,
    std::function<void(const std::vector<Packet>&)> callback,
    CalculatorGraphConfig* config, std::pair<std::string, Packet>* side_packet);

// Appends every packet of `stream_name` to `*dumped_data` during a run.
void AddVectorSink(const std::string& stream_name,
                   CalculatorGraphConfig* config,
                   std::vector<Packet>* dumped_data);

// Stores the packet of `stream_name` at Timestamp::PostStream(), if there is
// one, in `*post_stream_packet`.
void AddPostStreamPacketSink(const std::string& stream_name,
                             CalculatorGraphConfig* config,
                             Packet* post_stream_packet);

// Stores the side packet `side_packet_name`, stamped PostStream(), in
// `*dumped_packet`. When another node already reads that side packet, the
// sink reads a side packet of a derived free name instead.
void AddSidePacketSink(const std::string& side_packet_name,
                       CalculatorGraphConfig* config, Packet* dumped_packet);

// Releases a target given to AddVectorSink, AddPostStreamPacketSink or
// AddSidePacketSink: the sinks stop writing to it (a write in progress ends
// first) and configurations that name it are rejected from now on. Call it
// before the target is destroyed or moved. Unknown addresses are ignored.
void ReleaseSinkTarget(const void* target);

}  // namespace tool
}  // namespace quorvanta
#endif  // QUORVANTA_FRAMEWORK_TOOL_SINK_H_
