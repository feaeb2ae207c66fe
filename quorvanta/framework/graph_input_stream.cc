/*
 * Checks the packets an application adds to one graph input stream and gathers the accepted ones
 * in a shard. Both AddPacket() overloads pass through CheckAndResetShard(), which takes the
 * stream's current state from the manager and tries a fast acceptance test before the full one.
 * Accepted packets wait in the shard until PropagateUpdatesToMirrors() or Close() gives them to
 * the manager. PrepareForRun() must follow the registration of the readers' types, because it
 * makes the check used for each of them.
 */
#include "quorvanta/framework/graph_input_stream.h"

#include <utility>

#include "absl/base/attributes.h"
#include "absl/base/optimization.h"
#include "glog/logging.h"
#include "quorvanta/framework/deps/status_builder.h"
#include "quorvanta/framework/packet_type.h"
#include "quorvanta/framework/timestamp.h"

namespace quorvanta {
namespace internal {

GraphInputStream::GraphInputStream(OutputStreamManager* manager, int node_id)
    : manager_(manager), node_id_(node_id) {
  CHECK(manager_);
  shard_.SetSpec(manager_->Spec());
}

void GraphInputStream::AddConsumerType(const PacketType* packet_type) {
  CHECK(packet_type);
  // A type added after PrepareForRun() keeps this default check until the next PrepareForRun().
  consumer_types_.push_back({packet_type, PacketType::SettledCheck()});
}

void GraphInputStream::PrepareForRun(
    std::function<void(absl::Status)> error_callback) {
  manager_->PrepareForRun(std::move(error_callback));
  for (ConsumerType& consumer : consumer_types_) {
    consumer.check = consumer.type->MakeSettledCheck();
  }
}

void GraphInputStream::SetMaxQueueSize(int max_queue_size) {
  manager_->SetMaxQueueSize(max_queue_size);
}

void GraphInputStream::SetHeader(const Packet& header) {
  manager_->ResetShard(&shard_);
  shard_.SetHeader(header);
  manager_->PropagateHeader();
  manager_->LockIntroData();
}

// Tests in a fixed order, so a packet that breaks several rules gets the first matching error:
// closed stream, then illegal timestamp. The caller has already found one of three conditions
// true, so what is left at the end is a timestamp below the bound and needs no test of its own.
absl::Status GraphInputStream::RejectedPacketStatus(const Packet& packet) {
  if (shard_.IsClosed()) {
    return FailedPreconditionErrorBuilder(QUORVANTA_LOC)
           << "Packet sent to closed graph input stream \"" << shard_.Name()
           << "\".";
  }
  const Timestamp timestamp = packet.Timestamp();
  if (!timestamp.IsAllowedInStream()) {
    return InvalidArgumentErrorBuilder(QUORVANTA_LOC)
           << "In graph input stream \"" << shard_.Name()
           << "\", timestamp not specified or set to illegal value: "
           << timestamp.DebugString();
  }
  const Timestamp bound = shard_.NextTimestampBound();
  return InvalidArgumentErrorBuilder(QUORVANTA_LOC)
         << "Packet timestamp mismatch on graph input stream \""
         << shard_.Name() << "\". Current minimum expected timestamp is "
         << bound.DebugString() << " but received " << timestamp.DebugString()
         << ".";
}

absl::Status GraphInputStream::TypeCheckedStatus(const Packet& packet) {
  const OutputStreamSpec* spec = manager_->Spec();
  const PacketType* packet_type = spec->packet_type;
  // A stream without a type gets here with its first packet that has a payload, since the fast
  // test counts a null type as not accepted.
  CHECK(packet_type) << "Graph input stream \"" << shard_.Name()
                     << "\" has no packet type.";
  // The checks settled for the run follow no same-as chain per packet.
  absl::Status type_status = packet_type->Validate(packet, spec->packet_check);
  // The stream's own type is checked first, then the readers in the order they were added.
  // Stopping at the first mismatch keeps that error as the one returned.
  for (const ConsumerType& consumer : consumer_types_) {
    if (!type_status.ok()) break;
    type_status = consumer.type->Validate(packet, consumer.check);
  }
  if (!type_status.ok()) {
    return StatusBuilder(std::move(type_status), QUORVANTA_LOC).SetPrepend()
           << "Packet type mismatch on graph input stream \"" << shard_.Name()
           << "\": ";
  }
  return absl::OkStatus();
}

// Inline in both adds; the rejections are built out of line.
ABSL_ATTRIBUTE_ALWAYS_INLINE inline absl::Status
GraphInputStream::CheckAndResetShard(const Packet& packet) {
  // The shard does not remember the stream's state across additions: it
  // takes the closed state and the bound from the manager each time.
  manager_->ResetShard(&shard_);
  const Timestamp timestamp = packet.Timestamp();
  // A timestamp equal to the bound is accepted. After a packet at 10 the bound is 11, so 11 passes
  // and 10 does not.
  if (ABSL_PREDICT_FALSE(shard_.IsClosed() || !timestamp.IsAllowedInStream() ||
                         timestamp < shard_.NextTimestampBound())) {
    return RejectedPacketStatus(packet);
  }
  // Without a payload there is no type to check; the caller still adds the packet to the shard.
  if (packet.IsEmpty()) return absl::OkStatus();
  // The usual packet: every contract accepts it by its settled check.
  const OutputStreamSpec* spec = manager_->Spec();
  // False here does not reject the packet. It only means that the fast test could not accept it,
  // and TypeCheckedStatus() then decides and words any error.
  bool accepted =
      spec->packet_type != nullptr &&
      spec->packet_type->AcceptsBySettledCheck(packet, spec->packet_check);
  for (const ConsumerType& consumer : consumer_types_) {
    if (!accepted) break;
    accepted = consumer.type->AcceptsBySettledCheck(packet, consumer.check);
  }
  if (ABSL_PREDICT_TRUE(accepted)) return absl::OkStatus();
  return TypeCheckedStatus(packet);
}

absl::Status GraphInputStream::AddPacket(const Packet& packet) {
  absl::Status status = CheckAndResetShard(packet);
  if (!status.ok()) return status;
  shard_.AddPacket(packet);
  return absl::OkStatus();
}

absl::Status GraphInputStream::AddPacket(Packet&& packet) {
  absl::Status status = CheckAndResetShard(packet);
  if (!status.ok()) return status;
  // The packet is moved only after the check, which reads it by const reference, so a rejected
  // packet is still intact in the caller's hands.
  shard_.AddPacket(std::move(packet));
  return absl::OkStatus();
}

void GraphInputStream::PropagateUpdatesToMirrors() {
  // UpdatedNextTimestampBound() is the bound after the last packet, or the
  // bound an empty packet set.
  manager_->PropagateUpdatesToMirrors(shard_.UpdatedNextTimestampBound(),
                                      &shard_);
  // Emptied so that the next hand-over does not send the same packets again.
  shard_.OutputQueue()->clear();
}

void GraphInputStream::Close() {
  // The pending packets must go out before the manager is closed. On a second call the queue is
  // already empty and the manager closed, so nothing is handed over again.
  if (!shard_.IsEmpty() && !manager_->IsClosed()) {
    manager_->PropagateUpdatesToMirrors(Timestamp::Done(), &shard_);
  }
  shard_.OutputQueue()->clear();
  manager_->Close();
}

}  // namespace internal
}  // namespace quorvanta
