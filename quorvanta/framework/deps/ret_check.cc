/*
 * Builds the Internal error of a failed return check; the longer overloads extend the text of the
 * shortest, which ends in a blank so that the condition can follow directly.
 */
#include "quorvanta/framework/deps/ret_check.h"

namespace quorvanta {

StatusBuilder RetCheckFailSlowPath(source_location location) {
  return InternalErrorBuilder(location)
         << "RET_CHECK failure (" << location.file_name() << ":"
         << location.line() << ") ";
}

StatusBuilder RetCheckFailSlowPath(source_location location,
                                   const char* condition) {
  return RetCheckFailSlowPath(location) << condition;
}

StatusBuilder RetCheckFailSlowPath(source_location location,
                                   const char* condition,
                                   const absl::Status& status) {
  // The closing blank separates the status text from anything streamed on afterwards.
  return RetCheckFailSlowPath(location)
         << condition << " returned " << status << " ";
}

}  // namespace quorvanta
