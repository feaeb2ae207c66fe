#include "quorvanta/framework/output_stream_shard.h"

#include <cstdlib>
#include <utility>

#include "glog/logging.h"
#include "quorvanta/framework/deps/status_builder.h"
#include "quorvanta/framework/packet_type.h"

namespace quorvanta {
void OutputStreamShard::SetSpec(OutputStreamSpec* output_stream_spec) {
  CHECK(output_stream_spec);
  output_stream_spec_ = output_stream_spec;
}

void OutputStreamShard::DieWithoutSpec() {
  LOG(FATAL) << "Check failed: output_stream_spec_ "
             << "OutputStreamShard used before SetSpec().";
  std::abort();
}

const std::string& OutputStreamShard::Name() const { return spec().name; }

template <typename PacketT>
void OutputStreamShard::Enqueue(PacketT&& packet) {
  if (spare_nodes_.empty()) {
    output_queue_.push_back(std::forward<PacketT>(packet));
    return;
  }
  spare_nodes_.front() = std::forward<PacketT>(packet);
  output_queue_.splice(output_queue_.end(), spare_nodes_, spare_nodes_.begin());
}

void OutputStreamShard::ClearOutputQueue() {
  if (output_queue_.empty()) return;
  // The usual case: one packet, moved downstream, and room for its node.
  if (output_queue_.size() == 1 && output_queue_.front().IsEmpty() &&
      spare_nodes_.size() < kMaxSpareNodes) {
    spare_nodes_.splice(spare_nodes_.end(), output_queue_);
    return;
  }
  ClearOutputQueueSlow();
}

void OutputStreamShard::ClearOutputQueueSlow() {
  // The payloads are released now, not when a node is reused. Packets moved
  // downstream are empty already.
  for (Packet& packet : output_queue_) {
    if (!packet.IsEmpty()) packet = Packet();
  }
  if (spare_nodes_.size() + output_queue_.size() <= kMaxSpareNodes) {
    spare_nodes_.splice(spare_nodes_.end(), output_queue_);
  } else {
    output_queue_.clear();
  }
}

template <typename PacketT>
absl::Status OutputStreamShard::AddPacketInternal(PacketT&& packet) {
  if (closed_) {
    return FailedPreconditionErrorBuilder(QUORVANTA_LOC)
           << "Packet sent to closed stream \"" << Name() << "\".";
  }
  const Timestamp timestamp = packet.Timestamp();
  if (packet.IsEmpty()) {
    // An empty packet carries only a bound.
    SetNextTimestampBound(timestamp.NextAllowedInStream());
    return absl::OkStatus();
  }
  if (!timestamp.IsAllowedInStream()) {
    return InvalidArgumentErrorBuilder(QUORVANTA_LOC)
           << "In stream \"" << Name()
           << "\", timestamp not specified or set to illegal value: "
           << timestamp.DebugString();
  }
  CHECK(spec().packet_type)
      << "Output stream \"" << Name() << "\" has no packet type.";
  absl::Status type_status = spec().packet_type->Validate(packet);
  if (!type_status.ok()) {
    return StatusBuilder(std::move(type_status), QUORVANTA_LOC).SetPrepend()
           << "Packet type mismatch on calculator outputting to stream \""
           << Name() << "\": ";
  }
  Enqueue(std::forward<PacketT>(packet));
  next_timestamp_bound_ = timestamp.NextAllowedInStream();
  updated_next_timestamp_bound_ = next_timestamp_bound_;
  return absl::OkStatus();
}

void OutputStreamShard::AddPacket(const Packet& packet) {
  absl::Status status = AddPacketInternal(packet);
  if (!status.ok()) spec().TriggerErrorCallback(status);
}

void OutputStreamShard::AddPacket(Packet&& packet) {
  absl::Status status = AddPacketInternal(std::move(packet));
  if (!status.ok()) spec().TriggerErrorCallback(status);
}

void OutputStreamShard::SetNextTimestampBound(Timestamp bound) {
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
  output_stream_spec_->header = header;
}

const Packet& OutputStreamShard::Header() const { return spec().header; }

void OutputStreamShard::Reset(Timestamp next_timestamp_bound, bool close) {
  ClearOutputQueue();
  next_timestamp_bound_ = next_timestamp_bound;
  updated_next_timestamp_bound_ = Timestamp::Unset();
  closed_ = close;
}
}  // namespace quorvanta
