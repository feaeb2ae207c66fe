#ifndef QUORVANTA_FRAMEWORK_GRAPH_INPUT_STREAM_H_
#define QUORVANTA_FRAMEWORK_GRAPH_INPUT_STREAM_H_

#include <functional>
#include <vector>

#include "absl/status/status.h"
#include "quorvanta/framework/output_stream_manager.h"
#include "quorvanta/framework/output_stream_shard.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/packet_type.h"

namespace quorvanta {
namespace internal {
// A stream that the application feeds directly: the producer side of one of
// the graph's input streams. Packets the application adds are collected in an
// output shard and handed to the stream's output stream manager, which fans
// them out to every input stream that reads the stream.
//
// Owned by the CalculatorGraph, one per graph input stream; the manager is
// the graph's and outlives it. Not thread-safe: adding to one stream and
// closing it are serialised by the caller (the graph's callers).
class GraphInputStream {
 public:
  // `node_id` is the stream's id among the graph's nodes: graph input
  // streams are numbered after the calculators and throttled by that id.
  // REQUIRES: `manager` is not null.
  GraphInputStream(OutputStreamManager* manager, int node_id);
  GraphInputStream(const GraphInputStream&) = delete;
  GraphInputStream& operator=(const GraphInputStream&) = delete;

  // Adds the type contract of an input stream that reads this stream (not
  // owned; must outlive this object). A graph input stream's own type
  // usually accepts anything, so packets are checked against every reader's
  // type before they are taken. Called while the graph is initialised.
  void AddConsumerType(const PacketType* packet_type);

  int node_id() const { return node_id_; }

  // Reopens the manager for a run; `error_callback` receives every packet the
  // stream rejects.
  void PrepareForRun(std::function<void(absl::Status)> error_callback);

  // Sets the queue limit of every input stream that mirrors this stream.
  void SetMaxQueueSize(int max_queue_size);

  // Sets the stream header, sends it to the mirrors and fixes it for the run.
  void SetHeader(const Packet& header);

  // Adds a packet to the shard. A packet the stream cannot take (the stream
  // is closed, the timestamp is not allowed in a stream or not above the
  // previous packet's, the type does not match the stream's or a reader's)
  // is returned as an error and changes nothing: the application's mistake
  // neither ends the run nor disturbs the packets accepted before. An empty
  // packet only raises the timestamp bound past its timestamp.
  absl::Status AddPacket(const Packet& packet);
  absl::Status AddPacket(Packet&& packet);

  // Hands the packets of the shard to the mirrors together with the bound
  // after the last added packet (or the bound an empty packet set), then
  // empties the shard.
  void PropagateUpdatesToMirrors();

  // Hands over what the shard still holds with the bound Timestamp::Done()
  // and closes the manager.
  void Close();

  bool IsClosed() const { return manager_->IsClosed(); }
  OutputStreamManager* GetManager() { return manager_; }

 private:
  // Checks `packet` against the stream and readies the shard for it.
  absl::Status CheckAndResetShard(const Packet& packet);
  // The error of a packet the shard (readied for it) does not take: the
  // stream is closed or the timestamp is not allowed or not above the bound.
  absl::Status RejectedPacketStatus(const Packet& packet);
  // The full type checks of a packet that is not empty.
  absl::Status TypeCheckedStatus(const Packet& packet);

  OutputStreamManager* const manager_;
  const int node_id_;
  OutputStreamShard shard_;
  // The type of a reader, and its check made when a run is prepared (the
  // types no longer change then); before the first run the check leaves the
  // decision to the type's full routine.
  struct ConsumerType {
    const PacketType* type;
    PacketType::SettledCheck check;
  };
  std::vector<ConsumerType> consumer_types_;
};
}  // namespace internal
}  // namespace quorvanta
#endif  // QUORVANTA_FRAMEWORK_GRAPH_INPUT_STREAM_H_
