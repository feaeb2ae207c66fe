#ifndef QUORVANTA_FRAMEWORK_PORT_PARSE_TEXT_PROTO_H_
#define QUORVANTA_FRAMEWORK_PORT_PARSE_TEXT_PROTO_H_

#include <string>

#include "absl/strings/string_view.h"
#include "glog/logging.h"
#include "google/protobuf/text_format.h"

namespace quorvanta {
// Parses `input`, written in protobuf text format, into `proto`. The input may
// use every syntax of the protobuf text-format parser, including bracketed
// extensions ("[quorvanta.ThreadPoolExecutorOptions.ext] { ... }") and
// bracketed Any expansion ("[type.googleapis.com/quorvanta.Foo] { ... }");
// nothing is added to it. Returns true on success. On failure returns false,
// the parser's error is logged, and `proto` holds what was read before the
// error.
template <typename T>
bool ParseTextProto(absl::string_view input, T* proto) {
  return google::protobuf::TextFormat::ParseFromString(std::string(input),
                                                       proto);
}

// Returns the message of type T written in `input`. Meant for configuration
// texts fixed in a program; a text that does not parse ends the process.
template <typename T>
T ParseTextProtoOrDie(absl::string_view input) {
  T result;
  CHECK(ParseTextProto(input, &result));
  return result;
}
}  // namespace quorvanta
#endif  // QUORVANTA_FRAMEWORK_PORT_PARSE_TEXT_PROTO_H_
