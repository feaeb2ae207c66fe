#ifndef QUORVANTA_FRAMEWORK_OUTPUT_SIDE_PACKET_IMPL_H_
#define QUORVANTA_FRAMEWORK_OUTPUT_SIDE_PACKET_IMPL_H_

#include <functional>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "quorvanta/framework/collection_item_id.h"
#include "quorvanta/framework/deps/mutex.h"
#include "quorvanta/framework/input_side_packet_handler.h"
#include "quorvanta/framework/output_side_packet.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/packet_type.h"

namespace quorvanta {

// One output side packet of a running graph. It accepts the packet from the
// producing calculator, checks it (set once per run, not empty, no
// timestamp, the declared type) and forwards it to every consumer's
// InputSidePacketHandler (its mirrors). The last packet set stays readable
// after the run and in later runs.
//
// Owned by the graph, in an array with one element per output side packet of
// the validated graph; default-constructible for that array. Initialize and
// AddMirror are called while the graph is built, PrepareForRun between runs.
// Set is called by the producing node only; GetPacket may be called from any
// thread at any time.
class OutputSidePacketImpl : public OutputSidePacket {
 public:
  // A consumer: the handler of the consuming node and the id of the input
  // side packet in that handler. Neither is owned.
  struct Mirror {
    Mirror(InputSidePacketHandler* input_side_packet_handler,
           CollectionItemId id)
        : input_side_packet_handler(input_side_packet_handler), id(id) {}

    InputSidePacketHandler* input_side_packet_handler;
    CollectionItemId id;
  };

  OutputSidePacketImpl() = default;
  ~OutputSidePacketImpl() override;

  // Stores the name and the type contract (not owned; it must outlive this
  // object; null means packets of any type are accepted). Always OK.
  absl::Status Initialize(const std::string& name,
                          const PacketType* packet_type);

  // Starts a run: stores the callback that receives every rejected set and
  // allows one set again. The packet of the previous run is kept.
  void PrepareForRun(std::function<void(absl::Status)> error_callback);

  // Checks and stores `packet`, then hands it to every mirror in the order
  // they were added. A rejected packet goes to the error callback instead:
  //   AlreadyExists "Output side packet "<name>" was already set."
  //   InvalidArgument "Empty packet set on output side packet "<name>"."
  //   InvalidArgument "Output side packet "<name>" has a timestamp <ts>."
  //   the type error, prefixed "Packet type mismatch on calculator output
  //   side packet "<name>": ".
  // REQUIRES: PrepareForRun was called (fatal otherwise).
  void Set(const Packet& packet) override;

  // The packet set most recently, possibly in an earlier run, or an empty
  // packet.
  Packet GetPacket() const;

  const std::string& Name() const { return name_; }

  // Adds a consumer. REQUIRES: `input_side_packet_handler` is not null
  // (fatal otherwise).
  void AddMirror(InputSidePacketHandler* input_side_packet_handler,
                 CollectionItemId id);

 private:
  // Checks and stores `packet`.
  absl::Status SetInternal(const Packet& packet);

  std::string name_;
  const PacketType* packet_type_ = nullptr;
  std::function<void(absl::Status)> error_callback_;
  // Guards the packet against a reader (the graph's GetOutputSidePacket)
  // that runs on another thread while the producer sets it. Never held
  // while the mirrors are told.
  mutable Mutex mutex_;
  Packet packet_ ABSL_GUARDED_BY(mutex_);
  bool initialized_ ABSL_GUARDED_BY(mutex_) = false;
  std::vector<Mirror> mirrors_;
};

}  // namespace quorvanta

#endif  // QUORVANTA_FRAMEWORK_OUTPUT_SIDE_PACKET_IMPL_H_
