#ifndef QUORVANTA_FRAMEWORK_OUTPUT_STREAM_SPEC_H_
#define QUORVANTA_FRAMEWORK_OUTPUT_STREAM_SPEC_H_

#include <functional>
#include <string>

#include "absl/status/status.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/packet_type.h"
#include "quorvanta/framework/timestamp.h"

namespace quorvanta {
// The data that every output shard of one output stream shares with the
// stream's output stream manager, which owns it. The manager writes it while
// a run is prepared and the node's Open may set the header and offset; once
// the node has opened, `locked_intro_data` is set and both stay fixed. Shards
// of invocations that run in parallel only read it.
struct OutputStreamSpec {
  // Hands a copy of `status` to `error_callback`.
  // REQUIRES: `error_callback` is set.
  void TriggerErrorCallback(const absl::Status& status) const;

  // The output stream's name.
  std::string name;
  // Validates packets added to the shards. Not owned.
  const PacketType* packet_type = nullptr;
  // `packet_type`'s check, made by the manager when a run is prepared.
  PacketType::SettledCheck packet_check;
  // Reports errors of the shards to the node; set for each run.
  std::function<void(absl::Status)> error_callback;
  // Set once the node's Open has finished: header and offset are then fixed.
  bool locked_intro_data = false;
  // Whether `offset` applies to this stream.
  bool offset_enabled = false;
  // The offset between input and output timestamps.
  TimestampDiff offset;
  // The stream header.
  Packet header;
};
}  // namespace quorvanta
#endif  // QUORVANTA_FRAMEWORK_OUTPUT_STREAM_SPEC_H_
