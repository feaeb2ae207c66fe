#ifndef QUORVANTA_FRAMEWORK_DEPS_STATUS_BUILDER_H_
#define QUORVANTA_FRAMEWORK_DEPS_STATUS_BUILDER_H_

#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include "absl/base/attributes.h"
#include "absl/status/status.h"
#include "quorvanta/framework/deps/source_location.h"

namespace quorvanta {

// Carries a status, the source location where it was made and, for a non-OK
// status, a stream of extra text that is joined into the message when the
// builder is converted to absl::Status (or absl::StatusOr<T>):
//
//   return InvalidArgumentErrorBuilder(QUORVANTA_LOC)
//          << "stream \"" << name << "\" is not declared";
//
// The join style decides how the text meets the carried message: annotate
// (the default) gives message + "; " + text, even when the message is empty;
// append gives message + text; prepend gives text + message. Empty extra text
// leaves the status unchanged, and an OK status always stays OK.
//
// A builder for an OK status allocates nothing and ignores insertions, so a
// successful path pays only for the status test. A plain value used by one
// thread at a time.
class ABSL_MUST_USE_RESULT StatusBuilder {
 public:
  StatusBuilder(const absl::Status& status, source_location location);
  StatusBuilder(absl::Status&& status, source_location location);
  StatusBuilder(const absl::Status& status, const char* file, int line);
  StatusBuilder(absl::Status&& status, const char* file, int line);
  // The status has `code` and an empty message.
  StatusBuilder(absl::StatusCode code, source_location location);

  // A copy has its own stream holding the same text.
  StatusBuilder(const StatusBuilder& other);
  StatusBuilder& operator=(const StatusBuilder& other);
  StatusBuilder(StatusBuilder&&) = default;
  StatusBuilder& operator=(StatusBuilder&&) = default;
  ~StatusBuilder() = default;

  // Writes `value` with ordinary stream formatting to the extra text; does
  // nothing for an OK status.
  template <typename T>
  StatusBuilder& operator<<(const T& value) & {
    if (stream_ != nullptr) *stream_ << value;
    return *this;
  }
  template <typename T>
  StatusBuilder&& operator<<(const T& value) && {
    return std::move(*this << value);
  }

  // Select the append or prepend join style; no effect on an OK status.
  StatusBuilder& SetAppend() &;
  StatusBuilder&& SetAppend() &&;
  StatusBuilder& SetPrepend() &;
  StatusBuilder&& SetPrepend() &&;

  // Marks the builder as not to be logged. Builders never log, so this does not
  // change the resulting status.
  StatusBuilder& SetNoLogging() &;
  StatusBuilder&& SetNoLogging() &&;

  bool ok() const { return status_.ok(); }

  // The carried status with the extra text joined into its message.
  operator absl::Status() const&;  // NOLINT: converts implicitly by design.
  operator absl::Status() &&;      // NOLINT

  const char* file() const { return file_; }
  int line() const { return line_; }

 private:
  enum class JoinStyle { kAnnotate = 0, kAppend = 1, kPrepend = 2 };

  // Returns the status with the stream text joined in, consuming the builder.
  absl::Status JoinMessageToStatus() &&;

  absl::Status status_;
  int line_;
  const char* file_;
  bool no_logging_ = false;
  // Null for an OK status.
  std::unique_ptr<std::ostringstream> stream_;
  JoinStyle join_style_ = JoinStyle::kAnnotate;
};

// Error builders: each returns a builder whose status has the named code and
// an empty message, so text streamed onto it gives a message that begins with
// "; ".
StatusBuilder UnknownErrorBuilder(
    source_location location = source_location::current());
StatusBuilder InvalidArgumentErrorBuilder(
    source_location location = source_location::current());
StatusBuilder NotFoundErrorBuilder(
    source_location location = source_location::current());
StatusBuilder AlreadyExistsErrorBuilder(
    source_location location = source_location::current());
StatusBuilder FailedPreconditionErrorBuilder(
    source_location location = source_location::current());
StatusBuilder InternalErrorBuilder(
    source_location location = source_location::current());
StatusBuilder UnavailableErrorBuilder(
    source_location location = source_location::current());

}  // namespace quorvanta

#endif  // QUORVANTA_FRAMEWORK_DEPS_STATUS_BUILDER_H_
