#ifndef QUORVANTA_FRAMEWORK_DEPS_STATUS_MACROS_H_
#define QUORVANTA_FRAMEWORK_DEPS_STATUS_MACROS_H_

#include <utility>

#include "absl/base/optimization.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "quorvanta/framework/deps/status_builder.h"

// QUORVANTA_RETURN_IF_ERROR(expr)
//   Evaluates `expr`, an absl::Status or a StatusBuilder, once. When it is not
//   OK, returns it from the enclosing function (which returns absl::Status or
//   absl::StatusOr<T>). Text may be streamed onto the returned error, and the
//   join style chosen, before it becomes the function's result:
//
//     QUORVANTA_RETURN_IF_ERROR(Parse(text)) << "while reading " << path;
//     QUORVANTA_RETURN_IF_ERROR(Open()).SetPrepend() << "node \"a\": ";
//
//   The first form gives "<message>; while reading <path>" (annotate style).
//
// QUORVANTA_ASSIGN_OR_RETURN(lhs, expr)
// QUORVANTA_ASSIGN_OR_RETURN(lhs, expr, error_expression)
//   Evaluates `expr`, an absl::StatusOr<T>, once. When it is OK, moves its
//   value into `lhs` (a declaration such as `auto x` or an existing variable);
//   otherwise returns its status from the enclosing function. With a third
//   argument, that expression is returned instead; in it `_` names a
//   StatusBuilder holding the error, so context can be added:
//
//     QUORVANTA_ASSIGN_OR_RETURN(auto map, TagMap::Create(entries),
//                                _ << "in node \"" << name << "\"");
//
//   Expands to several statements: do not use it as the body of an unbraced
//   if/else or loop. An `lhs` that contains commas must be a single macro
//   argument, e.g. declared with a type alias.

namespace quorvanta {
namespace status_macro_internal {

// Holds the status that the expression of QUORVANTA_RETURN_IF_ERROR gave.
// Converts to true when it is OK, which is tested inline; only on failure
// does Consume() build the StatusBuilder, with the location of the macro, that
// the return statement hands on.
class StatusAdaptorForMacros {
 public:
  explicit StatusAdaptorForMacros(const absl::Status& status)
      : status_(status) {}
  explicit StatusAdaptorForMacros(absl::Status&& status)
      : status_(std::move(status)) {}
  StatusAdaptorForMacros(const StatusAdaptorForMacros&) = delete;
  StatusAdaptorForMacros& operator=(const StatusAdaptorForMacros&) = delete;

  explicit operator bool() const { return ABSL_PREDICT_TRUE(status_.ok()); }

  StatusBuilder Consume(const char* file, int line) {
    return StatusBuilder(std::move(status_), file, line);
  }

 private:
  absl::Status status_;
};

// Holds a StatusBuilder given to QUORVANTA_RETURN_IF_ERROR; an error keeps
// the builder's own location and text.
class StatusBuilderAdaptorForMacros {
 public:
  explicit StatusBuilderAdaptorForMacros(StatusBuilder&& builder)
      : builder_(std::move(builder)) {}
  StatusBuilderAdaptorForMacros(const StatusBuilderAdaptorForMacros&) = delete;
  StatusBuilderAdaptorForMacros& operator=(
      const StatusBuilderAdaptorForMacros&) = delete;

  explicit operator bool() const { return ABSL_PREDICT_TRUE(builder_.ok()); }

  StatusBuilder&& Consume(const char* /*file*/, int /*line*/) {
    return std::move(builder_);
  }

 private:
  StatusBuilder builder_;
};

// Picks the adaptor for the macro's expression. A builder that is not a
// temporary is taken as the status it converts to.
inline StatusAdaptorForMacros MakeAdaptorForMacros(const absl::Status& status) {
  return StatusAdaptorForMacros(status);
}
inline StatusAdaptorForMacros MakeAdaptorForMacros(absl::Status&& status) {
  return StatusAdaptorForMacros(std::move(status));
}
inline StatusBuilderAdaptorForMacros MakeAdaptorForMacros(
    StatusBuilder&& builder) {
  return StatusBuilderAdaptorForMacros(std::move(builder));
}
inline StatusAdaptorForMacros MakeAdaptorForMacros(
    const StatusBuilder& builder) {
  return StatusAdaptorForMacros(absl::Status(builder));
}

}  // namespace status_macro_internal
}  // namespace quorvanta

#define QUORVANTA_RETURN_IF_ERROR(expr)                                     \
  QUORVANTA_STATUS_MACROS_IMPL_ELSE_BLOCKER_                                \
  if (auto quorvanta_status_macro_internal_adaptor =                        \
          ::quorvanta::status_macro_internal::MakeAdaptorForMacros(expr)) { \
  } else /* NOLINT */                                                       \
    return quorvanta_status_macro_internal_adaptor.Consume(__FILE__, __LINE__)

#define QUORVANTA_ASSIGN_OR_RETURN(...)                              \
  QUORVANTA_STATUS_MACROS_IMPL_GET_3RD_(                             \
      __VA_ARGS__, QUORVANTA_STATUS_MACROS_IMPL_ASSIGN_OR_RETURN_3_, \
      QUORVANTA_STATUS_MACROS_IMPL_ASSIGN_OR_RETURN_2_, unused_)     \
  (__VA_ARGS__)

// Internal helpers of the macros above.

// Keeps an `else` written after the macro from binding to its hidden `if`.
#define QUORVANTA_STATUS_MACROS_IMPL_ELSE_BLOCKER_ \
  switch (0)                                       \
  case 0:                                          \
  default:  // NOLINT

#define QUORVANTA_STATUS_MACROS_IMPL_GET_3RD_(_1, _2, _3, NAME, ...) NAME

#define QUORVANTA_STATUS_MACROS_IMPL_CONCAT_INNER_(a, b) a##b
#define QUORVANTA_STATUS_MACROS_IMPL_CONCAT_(a, b) \
  QUORVANTA_STATUS_MACROS_IMPL_CONCAT_INNER_(a, b)

#define QUORVANTA_STATUS_MACROS_IMPL_ASSIGN_OR_RETURN_2_(lhs, rexpr)   \
  QUORVANTA_STATUS_MACROS_IMPL_ASSIGN_OR_RETURN_PLAIN_(                \
      QUORVANTA_STATUS_MACROS_IMPL_CONCAT_(quorvanta_status_or_value_, \
                                           __COUNTER__),               \
      lhs, rexpr)

#define QUORVANTA_STATUS_MACROS_IMPL_ASSIGN_OR_RETURN_3_(lhs, rexpr,   \
                                                         error_expr)   \
  QUORVANTA_STATUS_MACROS_IMPL_ASSIGN_OR_RETURN_(                      \
      QUORVANTA_STATUS_MACROS_IMPL_CONCAT_(quorvanta_status_or_value_, \
                                           __COUNTER__),               \
      lhs, rexpr, error_expr)

#define QUORVANTA_STATUS_MACROS_IMPL_ASSIGN_OR_RETURN_(statusor, lhs, rexpr, \
                                                       error_expr)           \
  auto statusor = (rexpr);                                                   \
  if (ABSL_PREDICT_FALSE(!statusor.ok())) {                                  \
    ::quorvanta::StatusBuilder _(std::move(statusor).status(), __FILE__,     \
                                 __LINE__);                                  \
    (void)_; /* error_expr may not use it */                                 \
    return (error_expr);                                                     \
  }                                                                          \
  lhs = *std::move(statusor)

#define QUORVANTA_STATUS_MACROS_IMPL_ASSIGN_OR_RETURN_PLAIN_(statusor, lhs, \
                                                             rexpr)         \
  auto statusor = (rexpr);                                                  \
  if (ABSL_PREDICT_FALSE(!statusor.ok())) {                                 \
    return std::move(statusor).status();                                    \
  }                                                                         \
  lhs = *std::move(statusor)

#endif  // QUORVANTA_FRAMEWORK_DEPS_STATUS_MACROS_H_
