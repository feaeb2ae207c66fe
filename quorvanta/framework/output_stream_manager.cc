/*
 * Sends one output stream's packets, header and timestamp bounds to its mirrors, the input streams
 * that read it. Initialize() and AddMirror() set up the stream, PrepareForRun() resets its state
 * for each run, and Close() ends it with the bound Timestamp::Done(). The shards work from the
 * spec kept here, which holds the name, type, error callback and header. The bound and the closed
 * flag are atomics, written here with release order so that other threads can read them without a
 * lock.
 */
#include "quorvanta/framework/output_stream_manager.h"

#include <list>
#include <utility>

#include "absl/base/attributes.h"
#include "absl/base/optimization.h"
#include "glog/logging.h"
#include "quorvanta/framework/deps/source_location.h"
#include "quorvanta/framework/deps/status_builder.h"
#include "quorvanta/framework/input_stream_handler.h"

namespace quorvanta {

absl::Status OutputStreamManager::Initialize(const std::string& name,
                                             const PacketType* packet_type) {
  // The spec is filled before PrepareForRun() is called, because that call derives the packet
  // check from the type. Calling it here gives the stream a valid check and a starting bound even
  // before the first run, though with no error callback yet.
  output_stream_spec_.name = name;
  output_stream_spec_.packet_type = packet_type;
  output_stream_spec_.offset_enabled = false;
  PrepareForRun(nullptr);
  return absl::OkStatus();
}

void OutputStreamManager::PrepareForRun(
    std::function<void(absl::Status)> error_callback) {
  output_stream_spec_.error_callback = std::move(error_callback);
  output_stream_spec_.locked_intro_data = false;
  output_stream_spec_.header = Packet();
  // Made anew for every run from the type's state at that moment. A stream without a type gets the
  // default check.
  output_stream_spec_.packet_check =
      output_stream_spec_.packet_type == nullptr
          ? PacketType::SettledCheck()
          : output_stream_spec_.packet_type->MakeSettledCheck();
  next_timestamp_bound_.store(Timestamp::PreStream().Value(),
                              std::memory_order_release);
  closed_.store(false, std::memory_order_release);
}

void OutputStreamManager::LockIntroData() {
  output_stream_spec_.locked_intro_data = true;
}

void OutputStreamManager::AddMirror(InputStreamHandler* input_stream_handler,
                                    CollectionItemId id) {
  // Call after Initialize(), since the stream's type is passed on below. Mirrors are told in the
  // order they were added, and they stay attached from run to run.
  CHECK(input_stream_handler);
  mirrors_.emplace_back(input_stream_handler, id);
  // The shards check every packet against the stream's type; the mirror
  // need not check it again when its type follows from that one.
  if (id.value() >= 0 && id.value() < input_stream_handler->NumInputStreams()) {
    InputStreamManager* mirror_stream =
        input_stream_handler->GetInputStreamManager(id);
    if (mirror_stream != nullptr) {
      mirror_stream->AddUpstreamType(output_stream_spec_.packet_type);
    }
  }
}

void OutputStreamManager::SetMaxQueueSize(int max_queue_size) {
  for (const Mirror& mirror : mirrors_) {
    mirror.input_stream_handler->SetMaxQueueSize(mirror.id, max_queue_size);
  }
}

void OutputStreamManager::PropagateHeader() {
  // The lock is set at the end of opening and lifted by the next PrepareForRun(). A late call
  // reports the error and sends nothing to any mirror.
  if (output_stream_spec_.locked_intro_data) {
    output_stream_spec_.TriggerErrorCallback(
        FailedPreconditionErrorBuilder(QUORVANTA_LOC)
        << "PropagateHeader must be called in CalculatorNode::OpenNode(). "
           "Stream: \""
        << output_stream_spec_.name << "\".");
    return;
  }
  // Every mirror gets a header call, with an empty packet if the calculator set none, since
  // PrepareForRun() clears the header of the last run.
  for (const Mirror& mirror : mirrors_) {
    mirror.input_stream_handler->SetHeader(mirror.id,
                                           output_stream_spec_.header);
  }
}

void OutputStreamManager::Close() {
  // The bound first: whoever sees the flag set sees Done() as the bound.
  next_timestamp_bound_.store(Timestamp::Done().Value(),
                              std::memory_order_release);
  // The exchange lets exactly one caller go on: a second Close() finds true and returns, so the
  // mirrors get Done() from this loop once per run.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  for (const Mirror& mirror : mirrors_) {
    mirror.input_stream_handler->SetNextTimestampBound(mirror.id,
                                                       Timestamp::Done());
  }
}

// Reports through the error callback and then returns to the caller, so it does not stop the
// invocation by itself. Keeping it out of line leaves the message building out of the caller's
// code.
ABSL_ATTRIBUTE_NOINLINE void OutputStreamManager::ReportInvalidInputTimestamp(
    Timestamp input_timestamp) const {
  output_stream_spec_.TriggerErrorCallback(
      FailedPreconditionErrorBuilder(QUORVANTA_LOC)
      << "Invalid input timestamp to compute the output timestamp bound. "
         "Stream: \""
      << output_stream_spec_.name
      << "\", Timestamp: " << input_timestamp.DebugString() << ".");
}

// Takes the queue by reference only for its size, so it has to run before the packets are moved or
// cleared for the count to mean anything.
void OutputStreamManager::LogPropagation(Timestamp next_timestamp_bound,
                                         const std::list<Packet>& packets) {
  if (next_timestamp_bound != Timestamp::Unset()) {
    VLOG(3) << "Next timestamp bound for output " << output_stream_spec_.name
            << " is " << next_timestamp_bound;
  }
  VLOG(3) << "Output stream: " << output_stream_spec_.name
          << " queue size: " << packets.size();
  VLOG(3) << "Output stream: " << output_stream_spec_.name
          << " next timestamp: " << next_timestamp_bound;
}

Timestamp OutputStreamManager::ComputeOutputTimestampBound(
    const OutputStreamShard& shard, Timestamp input_timestamp) const {
  // Required by ComputeBound() as an output, but not needed here and dropped. Neither the shard
  // nor the manager changes, so the bound can be computed without propagating it.
  Timestamp after_last_packet;
  return ComputeBound(shard, input_timestamp, &after_last_packet);
}

void OutputStreamManager::PropagateUpdatesToMirrors(
    Timestamp next_timestamp_bound, OutputStreamShard* output_stream_shard) {
  CHECK(output_stream_shard);
  // The queue is passed by pointer and emptied afterwards, so that the next propagation from the
  // same shard does not send these packets again.
  PropagateToMirrors(next_timestamp_bound, output_stream_shard->OutputQueue());
  output_stream_shard->ClearOutputQueue();
}

void OutputStreamManager::PropagateBoundToMirrors(
    Timestamp next_timestamp_bound) {
  // An empty queue lets a bare bound take the same route as packets, so both kinds of update reach
  // the mirrors through one function.
  std::list<Packet> no_packets;
  PropagateToMirrors(next_timestamp_bound, &no_packets);
}

}  // namespace quorvanta
