#ifndef QUORVANTA_FRAMEWORK_PROFILER_PACKET_INFO_TABLE_H_
#define QUORVANTA_FRAMEWORK_PROFILER_PACKET_INFO_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>

#include "quorvanta/framework/profiler/sharded_map.h"

namespace quorvanta {
// A packet on a stream.
struct PacketId {
  std::string stream_name;
  int64_t timestamp_usec = 0;

  // "stream_name: <name>, timestamp_usec: <value>".
  std::string DebugString() const;
};

// When a packet was produced, and when the processing that led to it began.
struct PacketInfo {
  int64_t consumers_left = 0;
  int64_t produced_usec = 0;
  int64_t source_start_usec = 0;
};

// The most recent production records of the packets of every stream, at most
// kMaxRecordsPerStream per stream (the oldest are dropped), for stream
// latency. Thread-safe: the streams are spread over the shards of a
// ShardedMap.
class PacketInfoTable {
 public:
  static constexpr size_t kMaxRecordsPerStream = 400;

  explicit PacketInfoTable(size_t capacity) : map_(capacity) {}
  PacketInfoTable(const PacketInfoTable&) = delete;
  PacketInfoTable& operator=(const PacketInfoTable&) = delete;

  // Appends the record of `id`.
  void Emplace(const PacketId& id, const PacketInfo& info);
  // A copy of the oldest record of `id`, or nothing.
  std::optional<PacketInfo> Info(const PacketId& id);

 private:
  using Records = std::deque<std::pair<int64_t, PacketInfo>>;
  ShardedMap<std::string, Records> map_;
};
}  // namespace quorvanta
#endif  // QUORVANTA_FRAMEWORK_PROFILER_PACKET_INFO_TABLE_H_
