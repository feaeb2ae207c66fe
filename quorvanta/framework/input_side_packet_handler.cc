/*
 * Gathers one node's input side packets for a run and detects when the set is complete.
 * PrepareForRun moves the current packets into the previous slot, fills a new set and counts the
 * gaps; Set passes each later packet to SetInternal, which stores it and lowers the count. The
 * thread that takes the count from 1 to 0 runs the ready callback, while rejections go to the
 * error callback. A null packet set marks a run without a successful preparation.
 */
#include "quorvanta/framework/input_side_packet_handler.h"

#include <utility>

#include "glog/logging.h"
#include "quorvanta/framework/deps/ret_check.h"
#include "quorvanta/framework/deps/status_builder.h"
#include "quorvanta/framework/deps/status_macros.h"
#include "quorvanta/framework/tool/fill_packet_set.h"

namespace quorvanta {
namespace {

// Whether two packet sets have the same tags and indices and, at every id,
// packets that share their value (or are both empty).
bool SamePackets(const PacketSet& a, const PacketSet& b) {
  if (!a.TagMap()->SameAs(*b.TagMap())) return false;
  for (CollectionItemId id = a.BeginId(); id < a.EndId(); ++id) {
    // Compares holders, not contents: two separately made packets that both hold 2 count as
    // different.
    if (packet_internal::GetHolder(a.Get(id)) !=
        packet_internal::GetHolder(b.Get(id))) {
      return false;
    }
  }
  return true;
}

}  // namespace

InputSidePacketHandler::~InputSidePacketHandler() = default;

absl::Status InputSidePacketHandler::PrepareForRun(
    const PacketTypeSet* input_side_packet_types,
    const std::map<std::string, Packet>& all_side_packets,
    std::function<void()> input_side_packets_ready_callback,
    std::function<void(absl::Status)> error_callback) {
  CHECK(input_side_packet_types != nullptr);
  // A run whose preparation failed had no packets, so the next run counts
  // as changed.
  prev_input_side_packets_ = std::move(input_side_packets_);
  // Reset before filling, because a failed fill returns early and would otherwise leave the last
  // run's count standing.
  missing_input_side_packet_count_.store(0, std::memory_order_relaxed);
  int missing_input_side_packet_count = 0;
  QUORVANTA_ASSIGN_OR_RETURN(
      input_side_packets_,
      tool::FillPacketSet(*input_side_packet_types, all_side_packets,
                          &missing_input_side_packet_count));
  input_side_packet_types_ = input_side_packet_types;
  missing_input_side_packet_count_.store(missing_input_side_packet_count,
                                         std::memory_order_relaxed);
  input_side_packets_ready_callback_ =
      std::move(input_side_packets_ready_callback);
  error_callback_ = std::move(error_callback);
  return absl::OkStatus();
}

void InputSidePacketHandler::Set(CollectionItemId id, const Packet& packet) {
  const absl::Status status = SetInternal(id, packet);
  if (!status.ok()) {
    CHECK(error_callback_) << "Input side packet with id " << id
                           << " was set before a successful PrepareForRun().";
    error_callback_(status);
  }
}

const PacketSet& InputSidePacketHandler::InputSidePackets() const {
  CHECK(input_side_packets_ != nullptr)
      << "The input side packets were read before a successful "
         "PrepareForRun().";
  return *input_side_packets_;
}

bool InputSidePacketHandler::InputSidePacketsChanged() {
  return input_side_packets_ == nullptr ||
         prev_input_side_packets_ == nullptr ||
         !SamePackets(*input_side_packets_, *prev_input_side_packets_);
}

absl::Status InputSidePacketHandler::SetInternal(CollectionItemId id,
                                                 const Packet& packet) {
  // A packet that is still due is itself part of the count, so zero here means that the set is
  // already complete.
  RET_CHECK_GT(missing_input_side_packet_count_, 0);
  CHECK(input_side_packets_ != nullptr && input_side_packet_types_ != nullptr)
      << "Input side packet with id " << id
      << " was set before a successful PrepareForRun().";
  Packet& entry = input_side_packets_->Get(id);
  if (!entry.IsEmpty()) {
    return AlreadyExistsErrorBuilder(QUORVANTA_LOC)
           << "Input side packet with id " << id << " was already set.";
  }
  // Checked before storing, so a mistyped packet leaves the entry empty and the count unchanged,
  // and a later correct Set can still fill it.
  absl::Status status = input_side_packet_types_->Get(id).Validate(packet);
  if (!status.ok()) {
    return StatusBuilder(std::move(status), QUORVANTA_LOC).SetPrepend()
           << "Packet type mismatch on calculator input side packet with id "
           << id << ": ";
  }
  entry = packet;
  // The acquire-release order lets the thread that sees the old value 1 also see the entries
  // stored by threads that decremented earlier. The entry must therefore be written before this
  // step.
  if (missing_input_side_packet_count_.fetch_sub(
          1, std::memory_order_acq_rel) == 1) {
    input_side_packets_ready_callback_();
  }
  return absl::OkStatus();
}

}  // namespace quorvanta
