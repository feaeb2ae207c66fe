/*
 * Builds a packet set by walking the ids of the declared types and looking up each item's name in
 * the map of side packets. Because the walk follows the types, map entries that no item names are
 * ignored. Problems are gathered along the way, and the set is returned only if there were none.
 */
#include "quorvanta/framework/tool/fill_packet_set.h"

#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "quorvanta/framework/deps/status_builder.h"
#include "quorvanta/framework/tool/status_util.h"

namespace quorvanta {
namespace tool {

absl::StatusOr<std::unique_ptr<PacketSet>> FillPacketSet(
    const PacketTypeSet& input_side_packet_types,
    const std::map<std::string, Packet>& input_side_packets,
    int* missing_packet_count_ptr) {
  // Reset before the walk, so the count does not depend on what the caller stored there.
  if (missing_packet_count_ptr != nullptr) *missing_packet_count_ptr = 0;
  auto packet_set =
      std::make_unique<PacketSet>(input_side_packet_types.TagMap());
  const std::vector<std::string>& names =
      input_side_packet_types.TagMap()->Names();
  std::vector<absl::Status> failures;
  for (CollectionItemId id = input_side_packet_types.BeginId();
       id < input_side_packet_types.EndId(); ++id) {
    const std::string& name = names[id.value()];
    const auto it = input_side_packets.find(name);
    if (it == input_side_packets.end()) {
      if (missing_packet_count_ptr != nullptr) {
        ++*missing_packet_count_ptr;
      } else {
        failures.push_back(InvalidArgumentErrorBuilder(QUORVANTA_LOC)
                           << "Missing input side packet: " << name);
      }
      // An absent packet is not validated, so it adds at most one failure.
      continue;
    }
    // Storing before validating never hands out a mistyped packet: one failure makes the function
    // return an error instead of the set.
    packet_set->Get(id) = it->second;
    absl::Status status = input_side_packet_types.Get(id).Validate(it->second);
    if (!status.ok()) {
      const std::pair<std::string, int> tag_index =
          input_side_packet_types.TagAndIndexFromId(id);
      failures.push_back(AddStatusPrefix(
          absl::StrCat("Packet \"", name, "\" with tag \"", tag_index.first,
                       "\" and index ", tag_index.second,
                       " failed validation.  "),
          status));
    }
  }
  if (!failures.empty()) {
    return CombinedStatus("FillPacketSet failed:", failures);
  }
  return packet_set;
}

}  // namespace tool
}  // namespace quorvanta
