/*
 * Stores at most one valid packet per run and passes it on to the registered mirrors. Set() has
 * SetInternal() check and store the packet under the mutex, then, with the lock released, either
 * reports the error through the run's callback or forwards the packet to the mirrors in the order
 * they were added. PrepareForRun() supplies that callback and lets the next run set a packet
 * again.
 */
#include "quorvanta/framework/output_side_packet_impl.h"

#include <utility>

#include "glog/logging.h"
#include "quorvanta/framework/deps/status_builder.h"
#include "quorvanta/framework/timestamp.h"

namespace quorvanta {

OutputSidePacketImpl::~OutputSidePacketImpl() = default;

absl::Status OutputSidePacketImpl::Initialize(const std::string& name,
                                              const PacketType* packet_type) {
  name_ = name;
  // Only the pointer is kept, so the type must outlive its use in SetInternal().
  packet_type_ = packet_type;
  return absl::OkStatus();
}

void OutputSidePacketImpl::PrepareForRun(
    std::function<void(absl::Status)> error_callback) {
  error_callback_ = std::move(error_callback);
  MutexLock lock(&mutex_);
  initialized_ = false;
}

void OutputSidePacketImpl::Set(const Packet& packet) {
  // The mutex is free again once this returns, so the error callback may call GetPacket() without
  // deadlock.
  const absl::Status status = SetInternal(packet);
  if (!status.ok()) {
    CHECK(error_callback_) << "Output side packet \"" << name_
                           << "\" was set before PrepareForRun().";
    error_callback_(status);
    return;
  }
  // The mirrors are told without the lock: each may call out to its node.
  for (const Mirror& mirror : mirrors_) {
    mirror.input_side_packet_handler->Set(mirror.id, packet);
  }
}

Packet OutputSidePacketImpl::GetPacket() const {
  MutexLock lock(&mutex_);
  return packet_;
}

void OutputSidePacketImpl::AddMirror(
    InputSidePacketHandler* input_side_packet_handler, CollectionItemId id) {
  CHECK(input_side_packet_handler != nullptr)
      << "Output side packet \"" << name_ << "\" got a null mirror.";
  mirrors_.emplace_back(input_side_packet_handler, id);
}

absl::Status OutputSidePacketImpl::SetInternal(const Packet& packet) {
  MutexLock lock(&mutex_);
  // Tested first, so a second packet is reported as already set even when it is also empty or of
  // the wrong type.
  if (initialized_) {
    return AlreadyExistsErrorBuilder(QUORVANTA_LOC)
           << "Output side packet \"" << name_ << "\" was already set.";
  }
  if (packet.IsEmpty()) {
    return InvalidArgumentErrorBuilder(QUORVANTA_LOC)
           << "Empty packet set on output side packet \"" << name_ << "\".";
  }
  if (packet.Timestamp() != Timestamp::Unset()) {
    return InvalidArgumentErrorBuilder(QUORVANTA_LOC)
           << "Output side packet \"" << name_ << "\" has a timestamp "
           << packet.Timestamp().DebugString() << ".";
  }
  // With a null type, a packet of any type is accepted.
  if (packet_type_ != nullptr) {
    absl::Status status = packet_type_->Validate(packet);
    if (!status.ok()) {
      return StatusBuilder(std::move(status), QUORVANTA_LOC).SetPrepend()
             << "Packet type mismatch on calculator output side packet \""
             << name_ << "\": ";
    }
  }
  // Reached only when every check has passed: a rejected packet changes nothing, so a valid one
  // after it in the same run is still accepted.
  packet_ = packet;
  initialized_ = true;
  return absl::OkStatus();
}

}  // namespace quorvanta
