#ifndef QUORVANTA_FRAMEWORK_PORT_PARSE_TEXT_PROTO_H_
#define QUORVANTA_FRAMEWORK_PORT_PARSE_TEXT_PROTO_H_

#include <limits>
#include <string>

#include "absl/strings/string_view.h"
#include "glog/logging.h"
#include "google/protobuf/io/zero_copy_stream_impl_lite.h"
#include "google/protobuf/text_format.h"

namespace quorvanta {
// Parses `input`, written in protobuf text format, into `proto`. The input may
// use every syntax of the protobuf text-format parser, including bracketed
// extensions ("[quorvanta.ThreadPoolExecutorOptions.ext] { ... }") and
// bracketed Any expansion ("[type.googleapis.com/quorvanta.Foo] { ... }");
// nothing is added to it. Returns true on success. On failure returns false,
// the parser's error is logged, and `proto` holds what was read before the
// error. The parser reads `input` where it is, without a copy.
template <typename T>
bool ParseTextProto(absl::string_view input, T* proto) {
  // A stream over more bytes than an int counts cannot be made; the parser's
  // own entry point reports such an input.
  if (input.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return google::protobuf::TextFormat::ParseFromString(std::string(input),
                                                         proto);
  }
  google::protobuf::io::ArrayInputStream stream(input.data(),
                                                static_cast<int>(input.size()));
  return google::protobuf::TextFormat::Parse(&stream, proto);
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
