/*
 * Turns a time window of recorded events into a GraphTrace, either grouped by calculator call or
 * as one entry per event. Both paths copy the window out of the circular buffer, fix the bases if
 * none are set, then write times and timestamps relative to them. The grouped path first indexes
 * the copy, so that the events of a call can be merged and an input packet can find the event that
 * produced it. That index points into the copy and is emptied with it, while ids and bases persist
 * across captures.
 */
#include "quorvanta/framework/profiler/trace_builder.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "absl/container/flat_hash_map.h"

namespace quorvanta {
namespace {
// The largest value, so std::min replaces it with the first real one; it also marks bases that are
// not fixed yet.
constexpr int64_t kUnsetBase = std::numeric_limits<int64_t>::max();
// Room reserved for the events of one window.
constexpr size_t kSnapshotReserve = 10000;

// A calculator call (owner: a node id) or a produced packet (owner: a dense
// stream id), with the type of the event.
struct TaskId {
  // Node ids and stream ids overlap, so the two kinds of task are kept in separate maps: node 1
  // and stream 1 never meet.
  int32_t owner_id;
  Timestamp timestamp;
  GraphTrace::EventType event_type;

  bool operator==(const TaskId& other) const {
    return owner_id == other.owner_id && timestamp == other.timestamp &&
           event_type == other.event_type;
  }
};

struct TaskIdHash {
  // Different tasks may share a hash: owner 1 at timestamp 5 and owner 5 at timestamp 1 both sum
  // to 6 for one event type. operator== tells them apart.
  size_t operator()(const TaskId& id) const {
    // Unsigned, so that special timestamps wrap instead of overflowing.
    return static_cast<size_t>(static_cast<uint64_t>(id.owner_id) +
                               static_cast<uint64_t>(id.timestamp.Value()) +
                               static_cast<uint64_t>(id.event_type) * 1024);
  }
};

// Stream name pointers to dense ids; the empty name has id 0.
class StreamIdTable {
 public:
  StreamIdTable() { IdOfName(""); }

  // Looks up by address first and by text on a miss, so two strings "in" at different addresses
  // get the same id. The cache relies on an address keeping its text for the life of the table.
  int32_t operator[](const std::string* name) {
    if (name == nullptr) return 0;
    auto cached = pointer_cache_.find(name);
    if (cached != pointer_cache_.end()) return cached->second;
    const int32_t id = IdOfName(*name);
    pointer_cache_.emplace(name, id);
    return id;
  }

  // Entry k is the name with id k.
  const std::vector<std::string>& names() const { return names_; }

 private:
  int32_t IdOfName(const std::string& name) {
    // The size before insertion is the next free id, and it equals the index at which the name is
    // then appended. After "", "in" becomes 1 and "out" 2; a known name keeps its id.
    auto [it, inserted] =
        name_ids_.emplace(name, static_cast<int32_t>(names_.size()));
    if (inserted) names_.push_back(name);
    return it->second;
  }

  absl::flat_hash_map<const std::string*, int32_t> pointer_cache_;
  absl::flat_hash_map<std::string, int32_t> name_ids_;
  std::vector<std::string> names_;
};

// Packet identities to dense ids; identity 0 (no packet) has id 0.
class PacketIdTable {
 public:
  PacketIdTable() { (*this)[0]; }

  int64_t operator[](int64_t identity) {
    // The size is read before the insertion: identity 0 took id 0 in the constructor, so
    // identities 7 and 8 arriving next become 1 and 2.
    auto [it, inserted] =
        ids_.emplace(identity, static_cast<int64_t>(ids_.size()));
    return it->second;
  }

 private:
  absl::flat_hash_map<int64_t, int64_t> ids_;
};
}  // namespace

class TraceBuilder::Impl {
 public:
  Impl() : registry_(MakeTraceEventRegistry()) {}

  // The registry can be changed through this pointer and is consulted for each event. It must keep
  // its UNKNOWN entry, on which Type() falls back with at().
  TraceEventRegistry* registry() { return &registry_; }

  void CreateTrace(const CircularBuffer<TraceEvent>& buffer, absl::Time begin,
                   absl::Time end, GraphTrace* result) {
    // The index tables store pointers to the elements of this vector, so it must not grow or be
    // reordered until Clear() has run.
    std::vector<TraceEvent> snapshot = Snapshot(buffer, begin, end);
    SetBaseTime(snapshot);
    // Index pass: the events of every call, and every producing event.
    for (const TraceEvent& event : snapshot) {
      // Other events, such as readiness checks, belong to no call and get an entry of their own in
      // the output pass.
      if (!Type(event).is_packet_event()) continue;
      const TaskId task{event.node_id, event.input_ts, event.event_type};
      if (event.is_finish) {
        const TaskId produced{stream_ids_[event.stream_id], event.packet_ts,
                              event.event_type};
        // If a stream has several producing events with the same packet timestamp and type, the
        // last one in the buffer wins.
        producer_events_[produced] = &event;
      }
      events_by_task_[task].push_back(&event);
    }
    StartResult(result);
    // Output pass: one entry per call, at the place of its first event.
    absl::flat_hash_map<TaskId, bool, TaskIdHash> output_tasks;
    for (const TraceEvent& event : snapshot) {
      if (Type(event).is_packet_event()) {
        const TaskId task{event.node_id, event.input_ts, event.event_type};
        // A failed emplace means an earlier event of this call already wrote the entry with all of
        // the call's events.
        if (!output_tasks.emplace(task, true).second) continue;
        BuildCalculatorTrace(events_by_task_[task],
                             result->add_calculator_trace());
      } else {
        BuildEventLog(event, result->add_calculator_trace());
      }
    }
    // Comes last because building the entries can still assign new stream ids. The list covers the
    // builder's whole life, so entry k is the name of stream id k in every result.
    AddStreamNames(result);
    // The maps point into the snapshot, which ends here.
    Clear();
  }

  void CreateLog(const CircularBuffer<TraceEvent>& buffer, absl::Time begin,
                 absl::Time end, GraphTrace* result) {
    std::vector<TraceEvent> snapshot = Snapshot(buffer, begin, end);
    SetBaseTime(snapshot);
    StartResult(result);
    // Neither groups nor pairs events, so the index tables stay unused and need no clearing here.
    for (const TraceEvent& event : snapshot) {
      BuildEventLog(event, result->add_calculator_trace());
    }
    AddStreamNames(result);
  }

  void Clear() {
    events_by_task_.clear();
    producer_events_.clear();
  }

 private:
  // The type of `event`; an unknown type is read as UNKNOWN.
  const TraceEventType& Type(const TraceEvent& event) const {
    auto found = registry_.find(event.event_type);
    if (found != registry_.end()) return found->second;
    return registry_.at(GraphTrace::UNKNOWN);
  }

  std::vector<TraceEvent> Snapshot(const CircularBuffer<TraceEvent>& buffer,
                                   absl::Time begin, absl::Time end) {
    std::vector<TraceEvent> snapshot;
    snapshot.reserve(kSnapshotReserve);
    // Taken once, so events appended during the loop do not prolong it.
    const auto last = buffer.end();
    TraceEvent event;
    for (auto it = buffer.begin(); it < last; ++it) {
      // A value overwritten while the window is read is a later event; it
      // belongs to a later window.
      if (!buffer.GetAbsolute(it.index(), &event)) continue;
      // The window is half-open, so adjacent windows such as [0, 200) and [200, 400) share no
      // event. The loop goes on past late events because event times need not rise along the
      // buffer.
      if (event.event_time >= begin && event.event_time < end) {
        snapshot.push_back(event);
      }
    }
    return snapshot;
  }

  void SetBaseTime(const std::vector<TraceEvent>& snapshot) {
    // The first capture decides for good. Even an empty one does, since both bases then become 0
    // below.
    if (base_time_usec_ != kUnsetBase) return;
    for (const TraceEvent& event : snapshot) {
      // Special timestamps lie at the extremes of the range and would drag the base far away from
      // the real ones.
      if (!event.input_ts.IsSpecialValue()) {
        base_timestamp_ = std::min(base_timestamp_, event.input_ts.Value());
      }
      if (!event.packet_ts.IsSpecialValue()) {
        base_timestamp_ = std::min(base_timestamp_, event.packet_ts.Value());
      }
      // Takes the minimum, not the first event: with events at 200 and 190 µs the base is 190.
      base_time_usec_ =
          std::min(base_time_usec_, absl::ToUnixMicros(event.event_time));
    }
    if (base_timestamp_ == kUnsetBase) base_timestamp_ = 0;
    if (base_time_usec_ == kUnsetBase) base_time_usec_ = 0;
  }

  // Negative for an event older than the first captured window.
  int64_t LogTime(absl::Time time) const {
    return absl::ToUnixMicros(time) - base_time_usec_;
  }
  int64_t LogTimestamp(Timestamp ts) const {
    return ts.Value() - base_timestamp_;
  }

  void StartResult(GraphTrace* result) {
    result->Clear();
    result->set_base_time(base_time_usec_);
    result->set_base_timestamp(base_timestamp_);
  }

  void AddStreamNames(GraphTrace* result) {
    for (const std::string& name : stream_ids_.names()) {
      result->add_stream_name(name);
    }
  }

  void BuildCalculatorTrace(const std::vector<const TraceEvent*>& events,
                            GraphTrace::CalculatorTrace* trace) {
    // InfiniteFuture stands for "no such event seen". The checks at the end then leave the field
    // unset, so a call without input events has no start time.
    absl::Time earliest_start = absl::InfiniteFuture();
    absl::Time earliest_finish = absl::InfiniteFuture();
    for (const TraceEvent* event : events) {
      // An unset event type reads as UNKNOWN, so the first event fills in the fields shared by the
      // call and later ones skip this.
      if (trace->event_type() == GraphTrace::UNKNOWN) {
        trace->set_node_id(event->node_id);
        trace->set_event_type(event->event_type);
        if (event->input_ts != Timestamp::Unset()) {
          trace->set_input_timestamp(LogTimestamp(event->input_ts));
        }
        trace->set_thread_id(event->thread_id);
      }
      if (event->is_finish) {
        // The earliest output sets the finish: outputs at 300, 290 and 310 µs give 290, less the
        // base.
        earliest_finish = std::min(earliest_finish, event->event_time);
      } else {
        earliest_start = std::min(earliest_start, event->event_time);
      }
      if (!Type(*event).is_stream_event()) continue;
      if (event->is_finish) {
        BuildStreamTrace(*event, trace->add_output_trace());
      } else {
        GraphTrace::StreamTrace* input = trace->add_input_trace();
        BuildStreamTrace(*event, input);
        // For an input, finish is when the call took the packet and start is when it was produced.
        // With base 1000, a packet added at 1000 and taken at 1500 gets 0 and 500.
        input->set_finish_time(LogTime(event->event_time));
        const TraceEvent* producer = FindOutputEvent(*event);
        // A packet produced outside the window has no indexed producer, and its start time stays
        // unset.
        if (producer != nullptr) {
          input->set_start_time(LogTime(producer->event_time));
        }
      }
    }
    if (earliest_finish < absl::InfiniteFuture()) {
      trace->set_finish_time(LogTime(earliest_finish));
    }
    if (earliest_start < absl::InfiniteFuture()) {
      trace->set_start_time(LogTime(earliest_start));
    }
  }

  void BuildEventLog(const TraceEvent& event,
                     GraphTrace::CalculatorTrace* trace) {
    if (event.is_finish) {
      trace->set_finish_time(LogTime(event.event_time));
    } else {
      trace->set_start_time(LogTime(event.event_time));
    }
    trace->set_node_id(event.node_id);
    trace->set_event_type(event.event_type);
    if (event.input_ts != Timestamp::Unset()) {
      trace->set_input_timestamp(LogTimestamp(event.input_ts));
    }
    trace->set_thread_id(event.thread_id);
    // A stream event without a stream gets no stream entry here, whereas BuildCalculatorTrace()
    // lists it under id 0.
    if (Type(event).is_stream_event() && event.stream_id != nullptr) {
      BuildStreamTrace(event, event.is_finish ? trace->add_output_trace()
                                              : trace->add_input_trace());
    }
  }

  void BuildStreamTrace(const TraceEvent& event,
                        GraphTrace::StreamTrace* stream_trace) {
    stream_trace->set_stream_id(stream_ids_[event.stream_id]);
    stream_trace->set_packet_timestamp(LogTimestamp(event.packet_ts));
    // Only event types whose data is a packet identity are renumbered; other data, such as a queue
    // size of 3, is passed through.
    stream_trace->set_event_data(Type(event).id_event_data()
                                     ? packet_ids_[event.event_data]
                                     : event.event_data);
  }

  // The key must be built just as CreateTrace() builds it for producers. It includes the event
  // type, so a packet emitted in OPEN is not paired with an input taken in PROCESS.
  const TraceEvent* FindOutputEvent(const TraceEvent& event) {
    auto found = producer_events_.find(TaskId{
        stream_ids_[event.stream_id], event.packet_ts, event.event_type});
    return found == producer_events_.end() ? nullptr : found->second;
  }

  absl::flat_hash_map<TaskId, std::vector<const TraceEvent*>, TaskIdHash>
      events_by_task_;
  absl::flat_hash_map<TaskId, const TraceEvent*, TaskIdHash> producer_events_;
  StreamIdTable stream_ids_;
  PacketIdTable packet_ids_;
  int64_t base_timestamp_ = kUnsetBase;
  int64_t base_time_usec_ = kUnsetBase;
  TraceEventRegistry registry_;
};

TraceBuilder::TraceBuilder() : impl_(std::make_unique<Impl>()) {}
TraceBuilder::~TraceBuilder() = default;

TraceEventRegistry* TraceBuilder::trace_event_registry() {
  return impl_->registry();
}

Timestamp TraceBuilder::TimestampAfter(const CircularBuffer<TraceEvent>& buffer,
                                       absl::Time begin_time) {
  Timestamp max_ts = Timestamp::Min();
  const auto last = buffer.end();
  for (auto it = buffer.begin(); it < last; ++it) {
    // Input timestamps 10, 30 and 20 before `begin_time` give 31: the maximum counts, not the
    // latest event.
    const TraceEvent event = *it;
    if (event.event_time >= begin_time) break;
    // Special input timestamps (Close runs at Done()) admit no successor.
    if (event.input_ts.IsRangeValue()) {
      max_ts = std::max(max_ts, event.input_ts);
    }
  }
  return max_ts + TimestampDiff(1);
}

void TraceBuilder::CreateTrace(const CircularBuffer<TraceEvent>& buffer,
                               absl::Time begin, absl::Time end,
                               GraphTrace* result) {
  impl_->CreateTrace(buffer, begin, end, result);
}

void TraceBuilder::CreateLog(const CircularBuffer<TraceEvent>& buffer,
                             absl::Time begin, absl::Time end,
                             GraphTrace* result) {
  impl_->CreateLog(buffer, begin, end, result);
}

void TraceBuilder::Clear() { impl_->Clear(); }
}  // namespace quorvanta
