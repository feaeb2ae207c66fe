/*
 * Builds error statuses whose message can be extended with streamed text. A stream exists only
 * when the carried status is an error, so a null stream marks the path on which insertions are
 * dropped and conversion hands back the status as it is. Conversion to absl::Status ends in
 * JoinMessageToStatus, which merges the text by join style; an lvalue with a stream is converted
 * through a copy, while an rvalue gives up its own contents.
 */
#include "quorvanta/framework/deps/status_builder.h"

#include "absl/strings/cord.h"
#include "absl/strings/str_cat.h"

namespace quorvanta {
namespace {

std::unique_ptr<std::ostringstream> StreamFor(const absl::Status& status) {
  if (status.ok()) return nullptr;
  return std::make_unique<std::ostringstream>();
}

// A status with `code` and `message` that keeps every payload of `from`.
absl::Status WithMessage(const absl::Status& from, absl::string_view message) {
  // The constructor sets only code and message, so the payloads have to be copied over one by one
  // or joining text would lose them.
  absl::Status result(from.code(), message);
  from.ForEachPayload(
      [&result](absl::string_view type_url, const absl::Cord& payload) {
        result.SetPayload(type_url, payload);
      });
  return result;
}

}  // namespace

StatusBuilder::StatusBuilder(const absl::Status& status,
                             source_location location)
    : status_(status),
      line_(location.line()),
      file_(location.file_name()),
      stream_(StreamFor(status_)) {}

// StreamFor must read the member, not the parameter, which has been moved from by then. This works
// because status_ is declared before stream_ and members are initialized in declaration order.
StatusBuilder::StatusBuilder(absl::Status&& status, source_location location)
    : status_(std::move(status)),
      line_(location.line()),
      file_(location.file_name()),
      stream_(StreamFor(status_)) {}

StatusBuilder::StatusBuilder(const absl::Status& status, const char* file,
                             int line)
    : StatusBuilder(status, source_location(file, line)) {}

StatusBuilder::StatusBuilder(absl::Status&& status, const char* file, int line)
    : StatusBuilder(std::move(status), source_location(file, line)) {}

StatusBuilder::StatusBuilder(absl::StatusCode code, source_location location)
    : StatusBuilder(absl::Status(code, ""), location) {}

StatusBuilder::StatusBuilder(const StatusBuilder& other)
    : status_(other.status_),
      line_(other.line_),
      file_(other.file_),
      no_logging_(other.no_logging_),
      join_style_(other.join_style_) {
  if (other.stream_ != nullptr) {
    // Only the text is copied; formatting state such as std::hex starts again at its defaults.
    stream_ = std::make_unique<std::ostringstream>(other.stream_->str());
    // Later insertions go after the copied text, not over it.
    stream_->seekp(0, std::ios_base::end);
  }
}

StatusBuilder& StatusBuilder::operator=(const StatusBuilder& other) {
  // Builds a full copy first and then move-assigns it, so the target takes over a fresh stream, or
  // a null one when `other` has none.
  if (this != &other) *this = StatusBuilder(other);
  return *this;
}

StatusBuilder& StatusBuilder::SetAppend() & {
  if (!status_.ok()) join_style_ = JoinStyle::kAppend;
  return *this;
}
// Inside the body the object is an lvalue, so the call picks the & overload rather than recursing;
// the other && setters work the same way.
StatusBuilder&& StatusBuilder::SetAppend() && { return std::move(SetAppend()); }

StatusBuilder& StatusBuilder::SetPrepend() & {
  if (!status_.ok()) join_style_ = JoinStyle::kPrepend;
  return *this;
}
StatusBuilder&& StatusBuilder::SetPrepend() && {
  return std::move(SetPrepend());
}

StatusBuilder& StatusBuilder::SetNoLogging() & {
  no_logging_ = true;
  return *this;
}
StatusBuilder&& StatusBuilder::SetNoLogging() && {
  return std::move(SetNoLogging());
}

StatusBuilder::operator absl::Status() const& {
  if (stream_ == nullptr) return status_;
  // Joining consumes a builder, so it runs on a temporary copy and this one can be streamed to and
  // converted again.
  return StatusBuilder(*this).JoinMessageToStatus();
}

StatusBuilder::operator absl::Status() && {
  return std::move(*this).JoinMessageToStatus();
}

absl::Status StatusBuilder::JoinMessageToStatus() && {
  if (stream_ == nullptr) return std::move(status_);
  const std::string text = stream_->str();
  // Returning early on empty text keeps the annotate style from adding a bare "; " when nothing
  // was streamed.
  if (text.empty() || status_.ok()) return std::move(status_);
  switch (join_style_) {
    case JoinStyle::kAnnotate:
      return WithMessage(status_, absl::StrCat(status_.message(), "; ", text));
    case JoinStyle::kAppend:
      return WithMessage(status_, absl::StrCat(status_.message(), text));
    case JoinStyle::kPrepend:
      return WithMessage(status_, absl::StrCat(text, status_.message()));
  }
  return std::move(status_);
}

StatusBuilder UnknownErrorBuilder(source_location location) {
  return StatusBuilder(absl::StatusCode::kUnknown, location);
}
StatusBuilder InvalidArgumentErrorBuilder(source_location location) {
  return StatusBuilder(absl::StatusCode::kInvalidArgument, location);
}
StatusBuilder NotFoundErrorBuilder(source_location location) {
  return StatusBuilder(absl::StatusCode::kNotFound, location);
}
StatusBuilder AlreadyExistsErrorBuilder(source_location location) {
  return StatusBuilder(absl::StatusCode::kAlreadyExists, location);
}
StatusBuilder FailedPreconditionErrorBuilder(source_location location) {
  return StatusBuilder(absl::StatusCode::kFailedPrecondition, location);
}
StatusBuilder InternalErrorBuilder(source_location location) {
  return StatusBuilder(absl::StatusCode::kInternal, location);
}
StatusBuilder UnavailableErrorBuilder(source_location location) {
  return StatusBuilder(absl::StatusCode::kUnavailable, location);
}

}  // namespace quorvanta
