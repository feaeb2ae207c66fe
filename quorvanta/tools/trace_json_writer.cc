/*
 * Write collects the calls as slices on a common time origin, sorts and cuts them so that they
 * nest per track, indexes them by the packets they sent, and then turns them into JSON with the
 * flows between them. Events that are not calls become JSON text at once. Sorting and cutting must
 * be finished before producers are indexed, since the index holds pointers into the slice vector
 * and the flows read the cut ends.
 */
#include "quorvanta/tools/trace_json_writer.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "quorvanta/framework/tool/name_util.h"

namespace quorvanta {
namespace tools {
namespace {

using Trace = GraphTrace::CalculatorTrace;

// A track: (process, thread). The process of node n is n + 1; events
// without a node are on process 0.
using Track = std::pair<int, int>;

struct Slice {
  Track track;
  int64_t start = 0;
  int64_t end = 0;
  std::string name;
  const Trace* trace = nullptr;
  int64_t base = 0;  // The trace's base time, from the origin.
};

bool IsCall(GraphTrace::EventType type) {
  return type == GraphTrace::OPEN || type == GraphTrace::PROCESS ||
         type == GraphTrace::CLOSE;
}

std::string CallName(GraphTrace::EventType type) {
  switch (type) {
    case GraphTrace::OPEN:
      return "Open";
    case GraphTrace::PROCESS:
      return "Process";
    case GraphTrace::CLOSE:
      return "Close";
    default:
      return GraphTrace::EventType_Name(type);
  }
}

}  // namespace

std::string TraceJsonWriter::Quote(const std::string& text) {
  std::string quoted = "\"";
  // Read as unsigned so that bytes from 0x80 up, as in UTF-8 text, are copied unchanged; as
  // negative signed values they would pass the test for control characters.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        quoted += "\\\"";
        break;
      case '\\':
        quoted += "\\\\";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\t':
        quoted += "\\t";
        break;
      default:
        if (c < 0x20) {
          quoted += absl::StrFormat("\\u%04x", c);
        } else {
          quoted += static_cast<char>(c);
        }
    }
  }
  quoted += '"';
  return quoted;
}

std::string TraceJsonWriter::Write(const GraphProfile& profile) {
  // Node names: from the traces that carry them, else from the
  // configuration.
  std::vector<std::string> node_names;
  for (const GraphTrace& trace : profile.graph_trace()) {
    if (trace.calculator_name_size() > 0) {
      node_names.assign(trace.calculator_name().begin(),
                        trace.calculator_name().end());
      break;
    }
  }
  if (node_names.empty() && profile.has_config()) {
    node_names = tool::CanonicalNodeNames(profile.config());
  }
  // An id past the end of the list, such as 5 with three names, gives "node 5"; process 0 asks for
  // id -1 and gets "graph".
  auto node_name = [&node_names](int node_id) {
    if (node_id >= 0 && node_id < static_cast<int>(node_names.size())) {
      return node_names[node_id];
    }
    return node_id < 0 ? std::string("graph") : absl::StrCat("node ", node_id);
  };

  int64_t origin = std::numeric_limits<int64_t>::max();
  for (const GraphTrace& trace : profile.graph_trace()) {
    origin = std::min(origin, trace.base_time());
  }
  if (profile.graph_trace_size() == 0) origin = 0;

  std::vector<std::string> events;
  std::vector<Slice> slices;
  std::set<Track> tracks;
  for (const GraphTrace& graph_trace : profile.graph_trace()) {
    // Event times are relative to their own trace's base, and this offset lines the traces up:
    // bases 500 and 800 give 0 and 300, so a start time of 10 in the second trace becomes 310.
    const int64_t base = graph_trace.base_time() - origin;
    for (const Trace& trace : graph_trace.calculator_trace()) {
      const Track track(trace.node_id() >= 0 ? trace.node_id() + 1 : 0,
                        trace.thread_id());
      tracks.insert(track);
      // A packet added to a graph input stream is a PROCESS event without a
      // node that has only a finish time: an instant slice that flows can
      // start from.
      const bool graph_input = trace.node_id() < 0 &&
                               trace.event_type() == GraphTrace::PROCESS &&
                               trace.has_finish_time();
      // A call without a start time that is not a graph input falls through to the instant events
      // below.
      if ((IsCall(trace.event_type()) && trace.has_start_time()) ||
          graph_input) {
        Slice slice;
        slice.track = track;
        slice.start = base + (trace.has_start_time() ? trace.start_time()
                                                     : trace.finish_time());
        // A missing finish time, or one before the start, gives a slice of length zero, so the
        // duration is not negative.
        slice.end = trace.has_finish_time()
                        ? std::max(slice.start, base + trace.finish_time())
                        : slice.start;
        slice.name = graph_input ? "AddPacketToInputStream"
                                 : CallName(trace.event_type());
        slice.trace = &trace;
        slice.base = base;
        slices.push_back(slice);
        continue;
      }
      const int64_t time =
          base +
          (trace.has_start_time() ? trace.start_time() : trace.finish_time());
      events.push_back(absl::StrCat(
          "{\"name\":", Quote(GraphTrace::EventType_Name(trace.event_type())),
          ",\"ph\":\"i\",\"s\":\"t\",\"ts\":", time, ",\"pid\":", track.first,
          ",\"tid\":", track.second, "}"));
    }
  }

  // Nesting per track: sorted by start and then longest first, each slice is
  // cut at the end of the innermost open slice that contains its start.
  std::sort(slices.begin(), slices.end(), [](const Slice& a, const Slice& b) {
    // The ends are swapped between the two sides to sort them downwards. Of slices 10 to 50 and 10
    // to 20 the longer must come first; otherwise the shorter would count as the enclosing one and
    // cut the longer to 20.
    return std::tie(a.track, a.start, b.end) <
           std::tie(b.track, b.start, a.end);
  });
  std::vector<const Slice*> open;
  for (Slice& slice : slices) {
    // Ending exactly at this start counts as closed, so back-to-back calls are not nested. A
    // change of track empties the stack.
    while (!open.empty() && (open.back()->track != slice.track ||
                             open.back()->end <= slice.start)) {
      open.pop_back();
    }
    // What is still open ends after this start, so the cut cannot move the end before the start.
    // With 0 to 100 and 40 to 60 open, a slice of 50 to 120 is cut to 60.
    if (!open.empty()) slice.end = std::min(slice.end, open.back()->end);
    open.push_back(&slice);
  }

  // Producers of packets: (stream id, packet timestamp) -> the slice whose
  // call sent it.
  std::map<std::pair<int, int64_t>, const Slice*> producers;
  for (const Slice& slice : slices) {
    for (const auto& output : slice.trace->output_trace()) {
      // A repeated pair of stream and timestamp overwrites the earlier entry, so the last slice in
      // sorted order counts as the producer.
      producers[{output.stream_id(), output.packet_timestamp()}] = &slice;
    }
  }

  int64_t flow_id = 0;
  for (const Slice& slice : slices) {
    const Trace& trace = *slice.trace;
    std::string args;
    if (trace.has_input_timestamp()) {
      args = absl::StrCat(
          ",\"args\":{\"input_timestamp\":", trace.input_timestamp(), "}");
    }
    events.push_back(absl::StrCat(
        "{\"name\":", Quote(slice.name),
        ",\"cat\":\"call\",\"ph\":\"X\",\"ts\":", slice.start,
        ",\"dur\":", slice.end - slice.start, ",\"pid\":", slice.track.first,
        ",\"tid\":", slice.track.second, args, "}"));
    for (const auto& input : trace.input_trace()) {
      auto it = producers.find({input.stream_id(), input.packet_timestamp()});
      if (it == producers.end() || it->second == &slice) continue;
      const Slice& producer = *it->second;
      int64_t sent = producer.end;
      // The flow leaves at the input's start time, held within the producer: for a producer of 10
      // to 20, a time of 25 gives 20. Without that time it leaves at the producer's end.
      if (input.has_start_time()) {
        sent = std::clamp(slice.base + input.start_time(), producer.start,
                          producer.end);
      }
      // Each consumed input gets its own id, so a packet read by two calls becomes two separate
      // flows.
      ++flow_id;
      std::string stream;
      // Stream names are in the trace that numbered them; every trace of a
      // tracer lists all names so far, so the last one has them all.
      for (auto g = profile.graph_trace().rbegin();
           g != profile.graph_trace().rend(); ++g) {
        if (input.stream_id() < g->stream_name_size()) {
          stream = g->stream_name(input.stream_id());
          break;
        }
      }
      const std::string flow_args =
          absl::StrCat(",\"args\":{\"stream\":", Quote(stream),
                       ",\"packet_timestamp\":", input.packet_timestamp(), "}");
      events.push_back(absl::StrCat(
          "{\"name\":\"packet\",\"cat\":\"packet\",\"ph\":\"s\",\"id\":",
          flow_id, ",\"ts\":", sent, ",\"pid\":", producer.track.first,
          ",\"tid\":", producer.track.second, flow_args, "}"));
      // Both halves carry the same name, category and id, by which viewers pair them; "bp":"e"
      // binds this end to the slice that encloses its time.
      events.push_back(absl::StrCat(
          "{\"name\":\"packet\",\"cat\":\"packet\",\"ph\":\"f\",\"bp\":\"e\","
          "\"id\":",
          flow_id, ",\"ts\":", slice.start, ",\"pid\":", slice.track.first,
          ",\"tid\":", slice.track.second, flow_args, "}"));
    }
  }

  std::set<int> processes;
  for (const Track& track : tracks) processes.insert(track.first);
  std::vector<std::string> metadata;
  for (int process : processes) {
    metadata.push_back(absl::StrCat(
        "{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":", process,
        ",\"args\":{\"name\":", Quote(node_name(process - 1)), "}}"));
    metadata.push_back(absl::StrCat(
        "{\"name\":\"process_sort_index\",\"ph\":\"M\",\"pid\":", process,
        ",\"args\":{\"sort_index\":", process, "}}"));
  }
  for (const Track& track : tracks) {
    metadata.push_back(absl::StrCat(
        "{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":", track.first,
        ",\"tid\":", track.second, ",\"args\":{\"name\":",
        Quote(absl::StrCat("thread ", track.second)), "}}"));
  }
  // Instant events come next, then the calls, each followed by the flows into it; the list is not
  // sorted by time.
  metadata.insert(metadata.end(), events.begin(), events.end());
  return absl::StrCat("{\"displayTimeUnit\":\"ms\",\"traceEvents\":[\n",
                      absl::StrJoin(metadata, ",\n"), "\n]}\n");
}

}  // namespace tools
}  // namespace quorvanta
