#ifndef QUORVANTA_FRAMEWORK_INPUT_SIDE_PACKET_HANDLER_H_
#define QUORVANTA_FRAMEWORK_INPUT_SIDE_PACKET_HANDLER_H_

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "quorvanta/framework/collection_item_id.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/packet_set.h"
#include "quorvanta/framework/packet_type.h"

namespace quorvanta {

// Collects the input side packets of one node for a run. Side packets that
// come from outside the graph's calculators (the run's side packets and the
// generators' outputs) are filled in by PrepareForRun; the others arrive
// through Set from the output side packets that produce them, and the node is
// told through the ready callback when the last one has arrived. The previous
// run's packets are kept for one more run, to tell whether they changed.
//
// Owned by the node. PrepareForRun is called between runs; during a run, Set
// may be called concurrently from several threads for different ids, and
// exactly one of them (the one that completes the set) calls the ready
// callback.
class InputSidePacketHandler {
 public:
  InputSidePacketHandler() = default;
  InputSidePacketHandler(const InputSidePacketHandler&) = delete;
  InputSidePacketHandler& operator=(const InputSidePacketHandler&) = delete;
  ~InputSidePacketHandler();

  // Starts a run. The packets named in `input_side_packet_types` (not owned;
  // it must stay valid for the run) are taken from `all_side_packets` and
  // type-checked; the absent ones are counted as missing. A type mismatch is
  // returned, and the handler then holds no packets for the run.
  // `input_side_packets_ready_callback` is called when the last missing
  // packet arrives through Set (never from PrepareForRun itself);
  // `error_callback` receives every rejected Set.
  absl::Status PrepareForRun(
      const PacketTypeSet* input_side_packet_types,
      const std::map<std::string, Packet>& all_side_packets,
      std::function<void()> input_side_packets_ready_callback,
      std::function<void(absl::Status)> error_callback);

  // Stores the packet of input side packet `id`, which a mirrored output side
  // packet produced. A rejected packet goes to the error callback:
  //   Internal (return check) "(missing_input_side_packet_count_)>(0)" when
  //   nothing is missing any more;
  //   AlreadyExists "Input side packet with id <id> was already set.";
  //   the type error, prefixed "Packet type mismatch on calculator input side
  //   packet with id <id>: ".
  // REQUIRES: PrepareForRun succeeded for this run (fatal otherwise).
  void Set(CollectionItemId id, const Packet& packet);

  // This run's packets; entries still missing are empty.
  // REQUIRES: PrepareForRun succeeded for this run (fatal otherwise).
  const PacketSet& InputSidePackets() const;

  // True when this run's or the previous run's packets are absent, or when
  // they differ: other tags or indices, or a packet at some id that does not
  // share its value with the one of the previous run (timestamps are not
  // compared; two empty packets are the same).
  bool InputSidePacketsChanged();

  // The number of input side packets still missing in this run.
  int MissingInputSidePacketCount() const {
    return missing_input_side_packet_count_.load(std::memory_order_relaxed);
  }

 private:
  absl::Status SetInternal(CollectionItemId id, const Packet& packet);

  const PacketTypeSet* input_side_packet_types_ = nullptr;
  std::unique_ptr<PacketSet> input_side_packets_;
  std::unique_ptr<PacketSet> prev_input_side_packets_;
  std::atomic<int> missing_input_side_packet_count_{0};
  std::function<void()> input_side_packets_ready_callback_;
  std::function<void(absl::Status)> error_callback_;
};

}  // namespace quorvanta

#endif  // QUORVANTA_FRAMEWORK_INPUT_SIDE_PACKET_HANDLER_H_
