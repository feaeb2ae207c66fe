#ifndef QUORVANTA_TESTING_PROTO_MATCHERS_H_
#define QUORVANTA_TESTING_PROTO_MATCHERS_H_

#include <string>

#include "gmock/gmock.h"
#include "google/protobuf/util/message_differencer.h"

// Test-only matcher for protobuf messages:
//   EXPECT_THAT(config, EqualsProto(ParseTextProtoOrDie<Config>("...")));
// A mismatch prints both messages in text format.
namespace quorvanta {

// Matches a message of the type of `expected` whose fields all equal
// `expected`'s (protobuf's MessageDifferencer::Equals).
MATCHER_P(EqualsProto, expected,
          "equals the message\n" + expected.DebugString()) {
  if (google::protobuf::util::MessageDifferencer::Equals(arg, expected)) {
    return true;
  }
  *result_listener << "which is\n" << arg.DebugString();
  return false;
}

}  // namespace quorvanta

#endif  // QUORVANTA_TESTING_PROTO_MATCHERS_H_
