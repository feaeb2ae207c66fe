/*
 * Keeps a short queue of records per stream, appended at the back and trimmed at the front.
 */
#include "quorvanta/framework/profiler/packet_info_table.h"

#include "absl/strings/substitute.h"

namespace quorvanta {
std::string PacketId::DebugString() const {
  return absl::Substitute("stream_name: $0, timestamp_usec: $1", stream_name,
                          timestamp_usec);
}

// A repeated timestamp adds a second record and replaces nothing.
void PacketInfoTable::Emplace(const PacketId& id, const PacketInfo& info) {
  auto found = map_.find(id.stream_name);
  if (found == map_.end()) {
    found = map_.insert({id.stream_name, Records()}).first;
  }
  Records& records = found->second;
  records.emplace_back(id.timestamp_usec, info);
  while (records.size() > kMaxRecordsPerStream) records.pop_front();
}

std::optional<PacketInfo> PacketInfoTable::Info(const PacketId& id) {
  auto found = map_.find(id.stream_name);
  if (found == map_.end()) return std::nullopt;
  // Scans from the oldest record, so the first of several equal timestamps wins; a trimmed record
  // is no longer found.
  for (const auto& [timestamp_usec, info] : found->second) {
    if (timestamp_usec == id.timestamp_usec) return info;
  }
  return std::nullopt;
}
}  // namespace quorvanta
