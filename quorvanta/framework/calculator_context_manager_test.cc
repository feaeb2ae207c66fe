/*
 * Checks how a context manager hands out calculator contexts by input timestamp. A serial node
 * gets its default context for whatever timestamp is asked for; a parallel node gets one context
 * per active timestamp and takes released contexts back from an idle pool. The fixture gives the
 * manager a node state and a setup callback that counts its calls, so the count tells a newly made
 * context from a reused one. A parallel cycle runs PrepareCalculatorContext,
 * GetFrontCalculatorContext, RecycleCalculatorContext, the last two working on the smallest active
 * timestamp. The death tests match the text of the checks that stop misuse.
 */
#include "quorvanta/framework/calculator_context_manager.h"

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "gtest/gtest.h"
#include "quorvanta/framework/calculator.pb.h"
#include "quorvanta/framework/calculator_context.h"
#include "quorvanta/framework/calculator_state.h"
#include "quorvanta/framework/deps/mutex.h"
#include "quorvanta/framework/timestamp.h"
#include "quorvanta/framework/tool/tag_map.h"
#include "quorvanta/testing/status_matchers.h"

namespace quorvanta {
namespace {
// Zero entries are allowed. A failure aborts through CHECK because gtest's ASSERT macros cannot be
// used in a function that returns a value.
std::shared_ptr<tool::TagMap> TagMapOf(int num_entries) {
  absl::StatusOr<std::shared_ptr<tool::TagMap>> tag_map =
      tool::CreateTagMap(num_entries);
  CHECK(tag_map.ok());
  return *tag_map;
}

// A node state and a context manager whose setup callback counts the
// contexts it wires up.
class CalculatorContextManagerTest : public ::testing::Test {
 protected:
  CalculatorContextManagerTest()
      : state_("node", 0, "SomeCalculator", CalculatorGraphConfig::Node(),
               nullptr) {}

  // Initialize() has to come before PrepareForRun(), which already runs the callback once for the
  // default context. One input against two outputs lets the callback notice swapped tag maps. A
  // failing ASSERT_OK leaves only this helper, not the test that called it.
  void Prepare(bool run_in_parallel) {
    manager_.Initialize(&state_, TagMapOf(1), TagMapOf(2), run_in_parallel);
    ASSERT_OK(manager_.PrepareForRun([this](CalculatorContext* cc) {
      ++contexts_set_up_;
      EXPECT_EQ(cc->Inputs().NumEntries(), 1);
      EXPECT_EQ(cc->Outputs().NumEntries(), 2);
      return absl::OkStatus();
    }));
  }

  // Declared before manager_, which is given its address, so the state is destroyed after the
  // manager.
  CalculatorState state_;
  CalculatorContextManager manager_;
  // Includes the default context, so a parallel test expects 1 plus its peak number of active
  // contexts. The callback runs on the thread that prepares a context; tests read the count after
  // joining such threads, so it has no lock.
  int contexts_set_up_ = 0;
};

TEST_F(CalculatorContextManagerTest, SerialNodeUsesTheDefaultContextOnly) {
  Prepare(/*run_in_parallel=*/false);
  ASSERT_TRUE(manager_.HasDefaultCalculatorContext());
  CalculatorContext* default_context = manager_.GetDefaultCalculatorContext();
  EXPECT_EQ(default_context->InputTimestamp(), Timestamp::Unset());
  // The repeated and backward 10 is deliberate: a serial node accepts it, while a timestamp that
  // is still active is fatal on a parallel one.
  for (int t : {10, 20, 10}) {
    EXPECT_EQ(manager_.PrepareCalculatorContext(Timestamp(t)), default_context);
  }
  // The default context does not count as active, even after it has been handed out.
  EXPECT_FALSE(manager_.HasActiveContexts());
  EXPECT_EQ(contexts_set_up_, 1);
  EXPECT_EQ(GetCalculatorContext(&manager_), default_context);
}

TEST_F(CalculatorContextManagerTest, ParallelNodeReusesReleasedContexts) {
  Prepare(/*run_in_parallel=*/true);
  CalculatorContext* at_10 = manager_.PrepareCalculatorContext(Timestamp(10));
  CalculatorContext* at_20 = manager_.PrepareCalculatorContext(Timestamp(20));
  EXPECT_NE(at_10, at_20);
  EXPECT_NE(at_10, manager_.GetDefaultCalculatorContext());
  EXPECT_TRUE(manager_.HasActiveContexts());

  Timestamp front;
  EXPECT_EQ(manager_.GetFrontCalculatorContext(&front), at_10);
  EXPECT_EQ(front, Timestamp(10));
  // Takes no argument: it releases the front context, here the one for 10, which the next call
  // then gets back for 30.
  manager_.RecycleCalculatorContext();
  EXPECT_EQ(manager_.PrepareCalculatorContext(Timestamp(30)), at_10);
  EXPECT_EQ(manager_.GetFrontCalculatorContext(&front), at_20);
  EXPECT_EQ(front, Timestamp(20));
  // The default context and the two in flight at once.
  EXPECT_EQ(contexts_set_up_, 3);
}

// The idle pool is first in, first out. A last-in, first-out pool would return `second` for
// timestamp 3 and fail here.
TEST_F(CalculatorContextManagerTest, IdleContextsAreReusedInReleaseOrder) {
  Prepare(/*run_in_parallel=*/true);
  CalculatorContext* first = manager_.PrepareCalculatorContext(Timestamp(1));
  CalculatorContext* second = manager_.PrepareCalculatorContext(Timestamp(2));
  manager_.RecycleCalculatorContext();  // Releases `first`.
  manager_.RecycleCalculatorContext();  // Then `second`.
  EXPECT_EQ(manager_.PrepareCalculatorContext(Timestamp(3)), first);
  EXPECT_EQ(manager_.PrepareCalculatorContext(Timestamp(4)), second);
  EXPECT_EQ(contexts_set_up_, 3);
}

TEST_F(CalculatorContextManagerTest, FrontIsTheSmallestActiveTimestamp) {
  Prepare(/*run_in_parallel=*/true);
  // Prepared out of order, so a front chosen by order of preparation would give 30 first instead
  // of 10.
  CalculatorContext* at_30 = manager_.PrepareCalculatorContext(Timestamp(30));
  CalculatorContext* at_10 = manager_.PrepareCalculatorContext(Timestamp(10));
  CalculatorContext* at_20 = manager_.PrepareCalculatorContext(Timestamp(20));
  Timestamp front;
  for (const auto& [context, timestamp] :
       {std::pair{at_10, 10}, std::pair{at_20, 20}, std::pair{at_30, 30}}) {
    EXPECT_EQ(manager_.GetFrontCalculatorContext(&front), context);
    EXPECT_EQ(front, Timestamp(timestamp));
    manager_.RecycleCalculatorContext();
  }
  EXPECT_FALSE(manager_.HasActiveContexts());
}

TEST_F(CalculatorContextManagerTest, SteadyStateAllocatesNoNewContexts) {
  Prepare(/*run_in_parallel=*/true);
  constexpr int kInFlight = 4;
  Timestamp front;
  for (int t = 0; t < 1000; ++t) {
    manager_.PrepareCalculatorContext(Timestamp(t));
    // Nothing is released for t = 0, 1 and 2. At t = 3 four contexts are active and the one for 0
    // goes, so every later step finds an idle context to reuse.
    if (t >= kInFlight - 1) {
      // The oldest invocation finishes and its context is released.
      manager_.GetFrontCalculatorContext(&front);
      // At t = 3 the front is 3 - 4 + 1 = 0; at t = 999 it is 996.
      EXPECT_EQ(front, Timestamp(t - kInFlight + 1));
      manager_.RecycleCalculatorContext();
    }
  }
  // Timestamps 997, 998 and 999 are still active after the loop, hence kInFlight - 1 releases.
  for (int i = 1; i < kInFlight; ++i) manager_.RecycleCalculatorContext();
  EXPECT_FALSE(manager_.HasActiveContexts());
  EXPECT_EQ(contexts_set_up_, 1 + kInFlight);
}

TEST_F(CalculatorContextManagerTest,
       ConcurrentSidesStayWithinTheInFlightLimit) {
  Prepare(/*run_in_parallel=*/true);
  constexpr int kInFlight = 3;
  constexpr int kInvocations = 2000;
  // Guards in_flight and finished only. The manager is called without it, so the two threads
  // really meet inside the manager's own locking.
  quorvanta::Mutex mutex;
  int in_flight = 0;
  int finished = 0;
  // The input side schedules invocations while fewer than kInFlight are
  // running; the output side releases them in timestamp order.
  std::thread input_side([&] {
    for (int t = 0; t < kInvocations; ++t) {
      {
        quorvanta::MutexLock lock(&mutex);
        // Await gives up the mutex while it waits. The plus sign turns the lambda into the plain
        // function pointer that Condition takes, which works because the constant kInFlight needs
        // no capture.
        mutex.Await(quorvanta::Condition(
            +[](int* n) { return *n < kInFlight; }, &in_flight));
        // Raised before the context is prepared, so the number of active contexts never exceeds
        // this count.
        ++in_flight;
      }
      manager_.PrepareCalculatorContext(Timestamp(t));
    }
  });
  std::thread output_side([&] {
    Timestamp front;
    for (int t = 0; t < kInvocations; ++t) {
      {
        quorvanta::MutexLock lock(&mutex);
        // Only this thread lowers the count, so it is still positive after the lock is dropped.
        mutex.Await(quorvanta::Condition(
            +[](int* n) { return *n > 0; }, &in_flight));
      }
      // The context is entered right after the count is raised.
      while (!manager_.HasActiveContexts()) std::this_thread::yield();
      manager_.GetFrontCalculatorContext(&front);
      EXPECT_EQ(front, Timestamp(t));
      manager_.RecycleCalculatorContext();
      quorvanta::MutexLock lock(&mutex);
      // Lowered only after the release. The other way round, the input side could prepare a fourth
      // context while three were still active, and the bound of 1 + 3 set-ups would break.
      --in_flight;
      ++finished;
    }
  });
  input_side.join();
  output_side.join();
  EXPECT_EQ(finished, kInvocations);
  // An upper bound, not an equality: if the output side keeps up, fewer than three pooled contexts
  // are ever needed.
  EXPECT_LE(contexts_set_up_, 1 + kInFlight);
}

TEST_F(CalculatorContextManagerTest,
       SetupFailureOfTheDefaultContextIsReturned) {
  // A failing callback is an ordinary error here, returned with its code and message. The same
  // failure for a pooled context is fatal, as a death test below shows.
  manager_.Initialize(&state_, TagMapOf(0), TagMapOf(0), false);
  EXPECT_THAT(manager_.PrepareForRun([](CalculatorContext*) {
    return absl::InternalError("no shards");
  }),
              StatusIs(absl::StatusCode::kInternal, "no shards"));
}

TEST_F(CalculatorContextManagerTest, CleanupDropsEveryContext) {
  Prepare(/*run_in_parallel=*/true);
  // Left active on purpose: cleanup has to drop contexts that were never recycled as well as the
  // default one.
  manager_.PrepareCalculatorContext(Timestamp(1));
  manager_.CleanupAfterRun();
  EXPECT_FALSE(manager_.HasDefaultCalculatorContext());
  EXPECT_FALSE(manager_.HasActiveContexts());
  EXPECT_EQ(GetCalculatorContext(&manager_), nullptr);
  EXPECT_EQ(GetCalculatorContext(nullptr), nullptr);
}

TEST_F(CalculatorContextManagerTest, InputTimestampsQueueOldestFirst) {
  Prepare(/*run_in_parallel=*/false);
  CalculatorContext* cc = manager_.GetDefaultCalculatorContext();
  EXPECT_FALSE(manager_.ContextHasInputTimestamp(*cc));
  // The context reports the oldest queued timestamp, so 6 shows up only once 5 is popped, and an
  // emptied queue reads as Unset.
  manager_.PushInputTimestampToContext(cc, Timestamp(5));
  manager_.PushInputTimestampToContext(cc, Timestamp(6));
  EXPECT_EQ(manager_.NumberOfContextTimestamps(*cc), 2);
  EXPECT_EQ(cc->InputTimestamp(), Timestamp(5));
  manager_.PopInputTimestampFromContext(cc);
  EXPECT_EQ(cc->InputTimestamp(), Timestamp(6));
  manager_.PopInputTimestampFromContext(cc);
  EXPECT_EQ(cc->InputTimestamp(), Timestamp::Unset());

  manager_.SetGraphStatusInContext(cc, absl::CancelledError("stop"));
  EXPECT_THAT(cc->GraphStatus(), StatusIs(absl::StatusCode::kCancelled));
}

// The setup callback calls into the node's handlers, which may ask the
// manager about its contexts: it must run without the manager's lock.
TEST_F(CalculatorContextManagerTest, SetupCallbackMayCallTheManager) {
  manager_.Initialize(&state_, TagMapOf(0), TagMapOf(0), true);
  std::vector<bool> active_during_setup;
  ASSERT_OK(manager_.PrepareForRun([&](CalculatorContext*) {
    active_during_setup.push_back(manager_.HasActiveContexts());
    return absl::OkStatus();
  }));
  manager_.PrepareCalculatorContext(Timestamp(1));
  manager_.PrepareCalculatorContext(Timestamp(2));
  // One entry per set-up: the default context, then timestamps 1 and 2. The second is false
  // because a context becomes active only after its own set-up; the third is true because 1 is
  // active by then.
  EXPECT_EQ(active_during_setup, std::vector<bool>({false, false, true}));
}

// The threadsafe style runs the test again in a fresh process for each death statement, so the
// steps before that statement are repeated there. It is set in the constructor to be in force
// before the test body.
class CalculatorContextManagerDeathTest : public CalculatorContextManagerTest {
 protected:
  CalculatorContextManagerDeathTest() {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

TEST_F(CalculatorContextManagerDeathTest, SameTimestampTwiceInParallelIsFatal) {
  Prepare(/*run_in_parallel=*/true);
  manager_.PrepareCalculatorContext(Timestamp(10));
  // The pattern is a regular expression, hence the escaped parentheses. It quotes the manager's
  // check expression, so renaming active_contexts_ there means changing it here.
  EXPECT_DEATH(manager_.PrepareCalculatorContext(Timestamp(10)),
               "Check failed: "
               "!quorvanta::ContainsKey\\(active_contexts_, input_timestamp\\) "
               "Multiple invocations with the same timestamps are not allowed "
               "with parallel execution, input_timestamp = 10");
}

TEST_F(CalculatorContextManagerDeathTest, FailingSetupOfAPooledContextIsFatal) {
  manager_.Initialize(&state_, TagMapOf(0), TagMapOf(0), true);
  // Lets the default context through, so that PrepareForRun succeeds and the failure falls on the
  // first pooled context.
  bool first = true;
  ASSERT_OK(manager_.PrepareForRun([&first](CalculatorContext*) {
    if (first) {
      first = false;
      return absl::OkStatus();
    }
    return absl::InternalError("no shards");
  }));
  EXPECT_DEATH(manager_.PrepareCalculatorContext(Timestamp(1)),
               "setup_shards_callback_\\(new_context.get\\(\\)\\)");
}

TEST_F(CalculatorContextManagerDeathTest, MisuseIsFatal) {
  // The first two statements need a manager that was never initialized, so they come before
  // Prepare(). Each dies in a child process and leaves this manager untouched.
  EXPECT_DEATH(manager_.Initialize(nullptr, TagMapOf(0), TagMapOf(0), false),
               "Check failed: calculator_state");
  EXPECT_DEATH(manager_.GetDefaultCalculatorContext(),
               "Check failed: default_context_.get\\(\\)");
  Prepare(/*run_in_parallel=*/false);
  Timestamp front;
  EXPECT_DEATH(manager_.GetFrontCalculatorContext(&front),
               "Check failed: calculator_run_in_parallel_");
  EXPECT_DEATH(manager_.PushInputTimestampToContext(nullptr, Timestamp(1)),
               "Check failed: calculator_context");
  // Nothing was pushed to the default context, so its timestamp queue is empty.
  EXPECT_DEATH(manager_.PopInputTimestampFromContext(
                   manager_.GetDefaultCalculatorContext()),
               "Check failed: !input_timestamps_.empty\\(\\)");
}

TEST_F(CalculatorContextManagerDeathTest, FrontOfNoActiveContextsIsFatal) {
  // Parallel mode is needed to get past the run-mode check and reach the one for an empty set.
  Prepare(/*run_in_parallel=*/true);
  Timestamp front;
  EXPECT_DEATH(manager_.GetFrontCalculatorContext(&front),
               "Check failed: !active_contexts_.empty\\(\\)");
}
}  // namespace
}  // namespace quorvanta
