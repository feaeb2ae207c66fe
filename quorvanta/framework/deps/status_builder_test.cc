/*
 * Tests how StatusBuilder joins streamed text to a carried status, how copies and conversions
 * behave, and which source location a builder records. The test program replaces the global
 * allocation functions with versions that count into one atomic, and the test for OK builders
 * compares readings taken before and after a block of code. Tests that need a location but do not
 * examine it share a fixed one, while the location test relies on the exact lines of its own
 * statements.
 */
#include "quorvanta/framework/deps/status_builder.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/cord.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "quorvanta/framework/collection_item_id.h"
#include "quorvanta/framework/timestamp.h"
#include "quorvanta/testing/status_matchers.h"

// Sanitizer runtimes bring their own global operator new, which a second
// definition would clash with at link time; allocations are not counted there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUORVANTA_COUNTS_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUORVANTA_COUNTS_ALLOCATIONS 0
#endif
#endif
#ifndef QUORVANTA_COUNTS_ALLOCATIONS
#define QUORVANTA_COUNTS_ALLOCATIONS 1
#endif

// Counts every allocation of the test program, so that a test can show that a
// piece of code allocates nothing.
namespace {
// Only differences between two readings mean anything, since the test framework and other tests
// allocate through the same counter.
std::atomic<long> allocation_count{0};
}  // namespace

#if QUORVANTA_COUNTS_ALLOCATIONS
void* operator new(std::size_t size) {
  allocation_count.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would be mistaken for running out of memory, so a request for
  // 0 bytes asks for 1.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Forwards to the scalar form, so an array allocation is counted once, not twice.
void* operator new[](std::size_t size) { return ::operator new(size); }
// Memory from the replaced operator new comes from malloc, so each form of delete has to hand it
// to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif  // QUORVANTA_COUNTS_ALLOCATIONS

namespace quorvanta {
namespace {

using ::testing::IsEmpty;

constexpr source_location kLoc(__FILE__, 42);

TEST(StatusBuilderTest, ErrorBuildersCarryTheirCodeAndAnEmptyMessage) {
  struct Case {
    // A function pointer carries no default arguments, so the location must be passed explicitly
    // in the loop.
    StatusBuilder (*make)(source_location);
    absl::StatusCode code;
  };
  const Case kCases[] = {
      {UnknownErrorBuilder, absl::StatusCode::kUnknown},
      {InvalidArgumentErrorBuilder, absl::StatusCode::kInvalidArgument},
      {NotFoundErrorBuilder, absl::StatusCode::kNotFound},
      {AlreadyExistsErrorBuilder, absl::StatusCode::kAlreadyExists},
      {FailedPreconditionErrorBuilder, absl::StatusCode::kFailedPrecondition},
      {InternalErrorBuilder, absl::StatusCode::kInternal},
      {UnavailableErrorBuilder, absl::StatusCode::kUnavailable},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(absl::StatusCodeToString(c.code));
    EXPECT_THAT(absl::Status(c.make(kLoc)), StatusIs(c.code, IsEmpty()));
    // Annotate puts its separator even after an empty message: "" + "; " + "x7" gives "; x7".
    EXPECT_THAT(absl::Status(c.make(kLoc) << "x" << 7),
                StatusIs(c.code, "; x7"));
  }
}

TEST(StatusBuilderTest, JoinStylesPlaceTheStreamedText) {
  struct Case {
    const char* name;
    // The trailing & in the type selects the lvalue overload of each setter, which changes the
    // named builder in place.
    StatusBuilder& (StatusBuilder::*style)() &;
    const char* expected;
  };
  // A null style leaves the default in force. The no-logging row expects the same text as the
  // annotate row, because that setter must not affect the message.
  const Case kCases[] = {
      {"annotate", nullptr, "carried; streamed"},
      {"append", &StatusBuilder::SetAppend, "carriedstreamed"},
      {"prepend", &StatusBuilder::SetPrepend, "streamedcarried"},
      {"no logging", &StatusBuilder::SetNoLogging, "carried; streamed"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    StatusBuilder builder(absl::NotFoundError("carried"), kLoc);
    if (c.style != nullptr) (builder.*c.style)();
    builder << "streamed";
    EXPECT_THAT(absl::Status(builder),
                StatusIs(absl::StatusCode::kNotFound, c.expected));
  }
}

TEST(StatusBuilderTest, EmptyStreamLeavesTheStatusUnchanged) {
  EXPECT_THAT(absl::Status(StatusBuilder(absl::NotFoundError("m"), kLoc)),
              StatusIs(absl::StatusCode::kNotFound, "m"));
  // Inserting "" leaves the stream text empty, so the status comes back before the prepend style
  // is looked at.
  EXPECT_THAT(
      absl::Status(StatusBuilder(absl::NotFoundError("m"), kLoc).SetPrepend()
                   << ""),
      StatusIs(absl::StatusCode::kNotFound, "m"));
}

TEST(StatusBuilderTest, OkBuilderIgnoresStylesAndText) {
  StatusBuilder builder(absl::OkStatus(), kLoc);
  // With no stream to write to, the text is dropped here, and the setter leaves the join style
  // alone for an OK status.
  builder.SetPrepend() << "ignored";
  builder.SetAppend() << "ignored";
  EXPECT_TRUE(builder.ok());
  EXPECT_OK(absl::Status(builder));
  EXPECT_OK(absl::Status(StatusBuilder(absl::StatusCode::kOk, kLoc) << "x"));
}

TEST(StatusBuilderTest, OkBuilderAllocatesNothing) {
  if (!QUORVANTA_COUNTS_ALLOCATIONS) {
    GTEST_SKIP() << "allocations are not counted under sanitizers";
  }
  // The block below holds everything that is measured; its inner scope makes the destructors run
  // before the second reading.
  const long before = allocation_count.load();
  {
    StatusBuilder builder(absl::OkStatus(), kLoc);
    // The literal is longer than the inline buffer of common std::string implementations, so
    // storing it would show up in the count.
    builder << "some text that would need a heap buffer " << 12345 << 'c';
    builder.SetPrepend().SetNoLogging();
    StatusBuilder copy(builder);
    // Converts through the && overload, and the next line through the const& one, so both
    // conversion paths are measured.
    absl::Status status = std::move(copy);
    absl::Status from_lvalue = builder;
    EXPECT_TRUE(status.ok() && from_lvalue.ok());
  }
  EXPECT_EQ(allocation_count.load() - before, 0);
  // The counter does see the builder's allocations: an error builder
  // allocates its stream.
  const long before_error = allocation_count.load();
  { StatusBuilder error(absl::StatusCode::kInternal, kLoc); }
  // Guards against a counter that is not hooked up, with which the zero above would prove nothing.
  EXPECT_GT(allocation_count.load() - before_error, 0);
}

TEST(StatusBuilderTest, CopyHasItsOwnStreamWithTheSameText) {
  StatusBuilder original(absl::InternalError("m"), kLoc);
  original << "a";
  StatusBuilder copy(original);
  // The copy's text is "a" and must become "ab"; were its write position left at the start, "b"
  // would overwrite the "a". The insertion into the original must in turn not reach the copy.
  copy << "b";
  original << "c";
  EXPECT_THAT(absl::Status(copy),
              StatusIs(absl::StatusCode::kInternal, "m; ab"));
  EXPECT_THAT(absl::Status(original),
              StatusIs(absl::StatusCode::kInternal, "m; ac"));
  // Starts without a stream, so the assignment has to bring one along with the text "ac".
  // Appending "d" in the append style then gives "m" + "acd", with no separator.
  StatusBuilder assigned(absl::OkStatus(), kLoc);
  assigned = original;
  assigned.SetAppend() << "d";
  EXPECT_THAT(absl::Status(assigned),
              StatusIs(absl::StatusCode::kInternal, "macd"));
  // Converting an lvalue does not consume it.
  EXPECT_THAT(absl::Status(original),
              StatusIs(absl::StatusCode::kInternal, "m; ac"));
}

TEST(StatusBuilderTest, KeepsPayloadsWhenJoining) {
  absl::Status carried = absl::NotFoundError("m");
  carried.SetPayload("type.example/x", absl::Cord("payload"));
  // Streaming text forces the status to be rebuilt with a new message, the path on which a payload
  // could get lost.
  absl::Status joined = StatusBuilder(carried, kLoc) << "more";
  EXPECT_EQ(joined.message(), "m; more");
  EXPECT_EQ(joined.GetPayload("type.example/x"), absl::Cord("payload"));
}

TEST(StatusBuilderTest, StreamsStatusesAsTheirTextForm) {
  absl::Status inner = absl::NotFoundError("gone");
  // The inner status contributes its code name as well as its message, while the outer code stays
  // INTERNAL.
  EXPECT_THAT(absl::Status(InternalErrorBuilder(kLoc) << inner),
              StatusIs(absl::StatusCode::kInternal, "; NOT_FOUND: gone"));
}

TEST(StatusBuilderTest, StreamsTimestampsAndIdsAsTheirText) {
  absl::Status status = InvalidArgumentErrorBuilder(kLoc)
                        << Timestamp(7) << " " << CollectionItemId(4);
  EXPECT_THAT(status, StatusIs(absl::StatusCode::kInvalidArgument,
                               "; " + Timestamp(7).DebugString() + " 4"));
}

absl::StatusOr<int> FailAsStatusOr() {
  // The builder becomes a StatusOr<int> directly in the return statement, with no explicit cast to
  // absl::Status.
  return FailedPreconditionErrorBuilder() << "not ready";
}

TEST(StatusBuilderTest, ConvertsToStatusOr) {
  EXPECT_THAT(FailAsStatusOr(),
              StatusIs(absl::StatusCode::kFailedPrecondition, "; not ready"));
}

TEST(StatusBuilderTest, DefaultLocationIsTheCaller) {
  // Names the line of the next statement, so the two must stay adjacent; the `__LINE__ - 1` below
  // depends on its neighbor in the same way.
  const int line = __LINE__ + 1;
  StatusBuilder builder = UnknownErrorBuilder();
  EXPECT_STREQ(builder.file(), __FILE__);
  EXPECT_EQ(builder.line(), line);
  StatusBuilder from_macro = NotFoundErrorBuilder(QUORVANTA_LOC);
  EXPECT_EQ(from_macro.line(), __LINE__ - 1);
}

}  // namespace
}  // namespace quorvanta
