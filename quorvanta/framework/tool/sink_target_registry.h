#ifndef QUORVANTA_FRAMEWORK_TOOL_SINK_TARGET_REGISTRY_H_
#define QUORVANTA_FRAMEWORK_TOOL_SINK_TARGET_REGISTRY_H_

#include <functional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "quorvanta/calculators/internal/callback_packet_calculator.pb.h"
#include "quorvanta/framework/packet.h"

namespace quorvanta {
namespace tool {

// The process-wide record of the application objects that sink functions
// have named in configurations (AddVectorSink, AddPostStreamPacketSink,
// AddSidePacketSink): each entry is an address with the kind of object
// behind it. A configuration names its target by address text only; the
// calculator that writes into the target accepts that text only while the
// record holds a matching entry, so a forged, stale or mistyped address is
// rejected and never dereferenced.
//
// An entry lives from Register() until Release(), which the owner of the
// target calls before destroying or moving the target. Writes made through
// callbacks from MakeCallback() check the entry under the record's mutex, so
// once Release() has returned the target is never written again.
// Thread-safe; all functions are static.
class SinkTargetRegistry {
 public:
  using PointerType = CallbackPacketCalculatorOptions::PointerType;

  SinkTargetRegistry() = delete;

  // Records `target` as a vector that collects packets, or as the packet
  // that receives a stream's PostStream() packet, and returns the address
  // text that names it (the "%p" form, 1 to 16 characters). Registering an
  // address again is harmless. REQUIRES: `target` is not null.
  static std::string Register(std::vector<Packet>* target);
  static std::string Register(Packet* target);

  // Forgets every entry for `target`: configurations that name it are
  // rejected from now on, and callbacks made for it drop what they get.
  // Releasing an unknown address does nothing.
  static void Release(const void* target);

  // Whether `target` is currently recorded with `type`.
  static bool IsRegistered(const void* target, PointerType type);

  // The callback that writes into the target named by `pointer_text`:
  // for VECTOR_PACKET it appends every packet to the vector; for
  // POST_STREAM_PACKET it stores a packet at Timestamp::PostStream() and
  // ignores others. InvalidArgument "Stored pointer value in options is
  // invalid." unless the text is exactly the address text of an entry that
  // is recorded for `type` (or, for another type, of any entry);
  // InvalidArgument "Invalid type to dump into." for a type that names no
  // kind of target.
  static absl::StatusOr<std::function<void(const Packet&)>> MakeCallback(
      absl::string_view pointer_text, PointerType type);
};

}  // namespace tool
}  // namespace quorvanta
#endif  // QUORVANTA_FRAMEWORK_TOOL_SINK_TARGET_REGISTRY_H_
