#ifndef QUORVANTA_FRAMEWORK_DEPS_RET_CHECK_H_
#define QUORVANTA_FRAMEWORK_DEPS_RET_CHECK_H_

#include "absl/base/optimization.h"
#include "absl/status/status.h"
#include "quorvanta/framework/deps/source_location.h"
#include "quorvanta/framework/deps/status_builder.h"
#include "quorvanta/framework/deps/status_macros.h"

// Return checks: internal consistency checks whose failure can still be
// reported. When the condition is false, the enclosing function (returning
// absl::Status or absl::StatusOr<T>) returns an Internal error whose message is
//   "; RET_CHECK failure (<file>:<line>) <condition>"
// followed directly by any text streamed onto the check:
//
//   RET_CHECK(!initialized_) << " Initialize() called twice.";
//   RET_CHECK_LE(0, base_index);   // condition text "(0)<=(base_index)"
//   RET_CHECK_OK(Prepare());       // "... Prepare() returned <status> "
//
// The comparison forms evaluate each operand once and name the operands'
// source text in parentheses around the operator, with no blanks.

namespace quorvanta {

// An Internal error builder with the text "RET_CHECK failure (file:line) ".
StatusBuilder RetCheckFailSlowPath(source_location location);
// The same, followed by `condition`.
StatusBuilder RetCheckFailSlowPath(source_location location,
                                   const char* condition);
// The same, then " returned ", `status` in its text form and " ".
StatusBuilder RetCheckFailSlowPath(source_location location,
                                   const char* condition,
                                   const absl::Status& status);

// An OK builder for an OK `status`; otherwise the failure of the three-argument
// RetCheckFailSlowPath.
inline StatusBuilder RetCheckImpl(const absl::Status& status,
                                  const char* condition,
                                  source_location location) {
  if (ABSL_PREDICT_TRUE(status.ok())) {
    return StatusBuilder(absl::OkStatus(), location);
  }
  return RetCheckFailSlowPath(location, condition, status);
}

}  // namespace quorvanta

#define RET_CHECK(cond)               \
  while (ABSL_PREDICT_FALSE(!(cond))) \
  return ::quorvanta::RetCheckFailSlowPath(QUORVANTA_LOC, #cond)

#define RET_CHECK_OK(status) \
  QUORVANTA_RETURN_IF_ERROR( \
      ::quorvanta::RetCheckImpl((status), #status, QUORVANTA_LOC))

#define QUORVANTA_RET_CHECK_OP_(op, lhs, rhs)             \
  while (ABSL_PREDICT_FALSE(!((lhs)op(rhs))))             \
  return ::quorvanta::RetCheckFailSlowPath(QUORVANTA_LOC, \
                                           "(" #lhs ")" #op "(" #rhs ")")

#define RET_CHECK_EQ(lhs, rhs) QUORVANTA_RET_CHECK_OP_(==, lhs, rhs)
#define RET_CHECK_NE(lhs, rhs) QUORVANTA_RET_CHECK_OP_(!=, lhs, rhs)
#define RET_CHECK_LE(lhs, rhs) QUORVANTA_RET_CHECK_OP_(<=, lhs, rhs)
#define RET_CHECK_LT(lhs, rhs) QUORVANTA_RET_CHECK_OP_(<, lhs, rhs)
#define RET_CHECK_GE(lhs, rhs) QUORVANTA_RET_CHECK_OP_(>=, lhs, rhs)
#define RET_CHECK_GT(lhs, rhs) QUORVANTA_RET_CHECK_OP_(>, lhs, rhs)

#endif  // QUORVANTA_FRAMEWORK_DEPS_RET_CHECK_H_
