#ifndef QUORVANTA_TOOLS_TRACE_JSON_WRITER_H_
#define QUORVANTA_TOOLS_TRACE_JSON_WRITER_H_

#include <string>

#include "quorvanta/framework/calculator_profile.pb.h"

namespace quorvanta {
namespace tools {

// Turns the traces of a GraphProfile (a captured profile, or the content of
// trace log files) into Chrome trace-event JSON, which trace viewers open.
// Each node is a process named after the node and each thread of it a track;
// Open, Process and Close calls are complete events ("ph": "X") on their
// node's and thread's track, other events are instant events, and each
// packet that one call produced and another consumed is a flow from the
// producing call to the consuming one. Times are microseconds from the
// earliest trace's base time. On each track the calls nest: a call that
// starts inside another but would end after it is cut at the other's end.
// Stateless.
class TraceJsonWriter {
 public:
  static std::string Write(const GraphProfile& profile);

  // `text` as a JSON string, quotes included.
  static std::string Quote(const std::string& text);
};

}  // namespace tools
}  // namespace quorvanta

#endif  // QUORVANTA_TOOLS_TRACE_JSON_WRITER_H_
