/*
 * Collects what an invocation writes to one output stream until the stream's manager passes it on.
 * A valid packet is queued and sets the shard's bound to the timestamp after it; refused input is
 * reported through the error callback of the spec and leaves queue and bound alone. Clearing the
 * queue keeps some of its list nodes as spares, which later packets reuse instead of allocating.
 * Offset and header go into the spec shared by the stream's shards and can change only until the
 * intro data is locked. SetSpec() comes before any other use.
 */
#include "quorvanta/framework/output_stream_shard.h"

#include <cstdlib>
#include <utility>

#include "absl/base/attributes.h"
#include "glog/logging.h"
#include "quorvanta/framework/deps/status_builder.h"
#include "quorvanta/framework/packet_type.h"

namespace quorvanta {
// Keeps the pointer without copying the spec, so the spec has to outlive the shard's use of it.
void OutputStreamShard::SetSpec(OutputStreamSpec* output_stream_spec) {
  CHECK(output_stream_spec);
  output_stream_spec_ = output_stream_spec;
}

void OutputStreamShard::DieWithoutSpec() {
  LOG(FATAL) << "Check failed: output_stream_spec_ "
             << "OutputStreamShard used before SetSpec().";
  // LOG(FATAL) ends the process already; this rules out a return to a caller that has no spec.
  std::abort();
}

const std::string& OutputStreamShard::Name() const { return spec().name; }

// Shared by all shards. It only chooses between two ways of keeping a spare node, so the relaxed
// load in ClearNonEmptyOutputQueue() is enough.
std::atomic<bool> OutputStreamShard::single_node_path_{true};

// Returns the previous setting, so that a test can restore it.
bool OutputStreamShard::SetSingleNodePathForTesting(bool enabled) {
  return single_node_path_.exchange(enabled);
}

void OutputStreamShard::ClearNonEmptyOutputQueue() {
  // The usual case: one packet, moved downstream, and room for its node.
  if (output_queue_->size() == 1 && output_queue_->front().IsEmpty()) {
    if (spare_node_->empty() &&
        single_node_path_.load(std::memory_order_relaxed)) {
      // The one-node list becomes the spare and the empty list becomes the queue; no node is moved
      // or freed.
      std::swap(output_queue_, spare_node_);
      return;
    }
    // Strictly less, as one more node is about to be added.
    if (spare_node_->size() + spare_nodes_.size() < kMaxSpareNodes) {
      spare_nodes_.splice(spare_nodes_.end(), *output_queue_);
      return;
    }
  }
  ClearOutputQueueSlow();
}

void OutputStreamShard::ClearOutputQueueSlow() {
  // The payloads are released now, not when a node is reused. Packets moved
  // downstream are empty already.
  for (Packet& packet : *output_queue_) {
    if (!packet.IsEmpty()) packet = Packet();
  }
  // All or nothing: with room for one more node and two in the queue, both are freed.
  if (spare_node_->size() + spare_nodes_.size() + output_queue_->size() <=
      kMaxSpareNodes) {
    spare_nodes_.splice(spare_nodes_.end(), *output_queue_);
  } else {
    output_queue_->clear();
  }
}

template <typename PacketT>
void OutputStreamShard::Enqueue(PacketT&& packet) {
  // Swapping replaces the whole queue, so it is done only while the queue is empty. The spare list
  // then holds the single node that ClearNonEmptyOutputQueue() left in it.
  if (output_queue_->empty() && !spare_node_->empty()) {
    std::swap(output_queue_, spare_node_);
    output_queue_->front() = std::forward<PacketT>(packet);
    return;
  }
  if (spare_nodes_.empty()) {
    output_queue_->push_back(std::forward<PacketT>(packet));
    return;
  }
  // Filled before the splice, while the node is still at the front of the spares; it then becomes
  // the queue's last.
  spare_nodes_.front() = std::forward<PacketT>(packet);
  output_queue_->splice(output_queue_->end(), spare_nodes_,
                        spare_nodes_.begin());
}

template <typename PacketT>
void OutputStreamShard::AddPacketInternal(PacketT&& packet) {
  // Read before Enqueue(), which may move the packet away; the bound below still needs it.
  const Timestamp timestamp = packet.Timestamp();
  if (ABSL_PREDICT_FALSE(closed_ || packet.IsEmpty() ||
                         !timestamp.IsAllowedInStream())) {
    AddUnusualPacket(packet);
    return;
  }
  const PacketType* packet_type = spec().packet_type;
  if (ABSL_PREDICT_FALSE(packet_type == nullptr)) DieWithoutPacketType();
  // Checked before queuing, so a packet of the wrong type changes neither the queue nor the bound.
  absl::Status type_status = packet_type->Validate(packet, spec().packet_check);
  if (ABSL_PREDICT_FALSE(!type_status.ok())) {
    ReportTypeMismatch(std::move(type_status));
    return;
  }
  Enqueue(std::forward<PacketT>(packet));
  // Not compared with the old bound: a packet at 5 after one at 10 takes it from 11 to 6.
  next_timestamp_bound_ = timestamp.NextAllowedInStream();
  updated_next_timestamp_bound_ = next_timestamp_bound_;
}

void OutputStreamShard::AddPacketChecked(const Packet& packet) {
  AddPacketInternal(packet);
}

void OutputStreamShard::AddPacketChecked(Packet&& packet) {
  AddPacketInternal(std::move(packet));
}

ABSL_ATTRIBUTE_NOINLINE void OutputStreamShard::AddUnusualPacket(
    const Packet& packet) {
  if (closed_) {
    spec().TriggerErrorCallback(FailedPreconditionErrorBuilder(QUORVANTA_LOC)
                                << "Packet sent to closed stream \"" << Name()
                                << "\".");
    return;
  }
  const Timestamp timestamp = packet.Timestamp();
  // An empty packet at 10 sets the bound to 11 and queues nothing.
  if (packet.IsEmpty()) {
    // An empty packet carries only a bound.
    SetNextTimestampBound(timestamp.NextAllowedInStream());
    return;
  }
  spec().TriggerErrorCallback(
      InvalidArgumentErrorBuilder(QUORVANTA_LOC)
      << "In stream \"" << Name()
      << "\", timestamp not specified or set to illegal value: "
      << timestamp.DebugString());
}

ABSL_ATTRIBUTE_NOINLINE void OutputStreamShard::ReportTypeMismatch(
    absl::Status type_status) {
  spec().TriggerErrorCallback(
      StatusBuilder(std::move(type_status), QUORVANTA_LOC).SetPrepend()
      << "Packet type mismatch on calculator outputting to stream \"" << Name()
      << "\": ");
}

void OutputStreamShard::DieWithoutPacketType() const {
  LOG(FATAL) << "Check failed: spec().packet_type "
             << "Output stream \"" << Name() << "\" has no packet type.";
  std::abort();
}

void OutputStreamShard::SetNextTimestampBound(Timestamp bound) {
  // OneOverPostStream() is no packet timestamp, but it is the bound that follows a packet at
  // PostStream().
  if (!bound.IsAllowedInStream() && bound != Timestamp::OneOverPostStream()) {
    spec().TriggerErrorCallback(InvalidArgumentErrorBuilder(QUORVANTA_LOC)
                                << "In stream \"" << Name()
                                << "\", timestamp bound set to illegal value: "
                                << bound.DebugString());
    return;
  }
  next_timestamp_bound_ = bound;
  updated_next_timestamp_bound_ = bound;
}

// Packets already queued stay queued. The manager propagates them first and closes the stream
// afterwards.
void OutputStreamShard::Close() {
  closed_ = true;
  next_timestamp_bound_ = Timestamp::Done();
  updated_next_timestamp_bound_ = Timestamp::Done();
}

void OutputStreamShard::SetOffset(TimestampDiff offset) {
  if (spec().locked_intro_data) {
    spec().TriggerErrorCallback(
        FailedPreconditionErrorBuilder(QUORVANTA_LOC)
        << "SetOffset must be called from Calculator::Open(). Stream: \""
        << Name() << "\".");
    return;
  }
  output_stream_spec_->offset_enabled = true;
  output_stream_spec_->offset = offset;
}

bool OutputStreamShard::OffsetEnabled() const { return spec().offset_enabled; }

TimestampDiff OutputStreamShard::Offset() const { return spec().offset; }

void OutputStreamShard::SetHeader(const Packet& header) {
  // Tested before the lock, so a shard that is both closed and locked reports the closed stream.
  if (closed_) {
    spec().TriggerErrorCallback(
        FailedPreconditionErrorBuilder(QUORVANTA_LOC)
        << "SetHeader must be called before the stream is closed. Stream: \""
        << Name() << "\".");
    return;
  }
  if (spec().locked_intro_data) {
    spec().TriggerErrorCallback(
        FailedPreconditionErrorBuilder(QUORVANTA_LOC)
        << "SetHeader must be called from Calculator::Open(). Stream: \""
        << Name() << "\".");
    return;
  }
  // Only stored here; the mirrors receive it through the manager's PropagateHeader().
  output_stream_spec_->header = header;
}

const Packet& OutputStreamShard::Header() const { return spec().header; }

}  // namespace quorvanta
