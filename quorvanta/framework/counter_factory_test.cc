/*
 * Exercises named counters through the factory and directly through the set behind it. The tests
 * keep the Counter pointers they receive and compare them with later lookups, since callers hold
 * on to such pointers while more counters are made. Values are then checked through the pointer,
 * the value map and the log output.
 */
#include "quorvanta/framework/counter_factory.h"

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "glog/logging.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "quorvanta/framework/counter.h"
#include "quorvanta/framework/counter_set.h"
#include "quorvanta/testing/captured_log.h"

namespace quorvanta {
namespace {
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

TEST(BasicCounterFactoryTest, SameNameGivesSameCounterAndCountsSigned) {
  BasicCounterFactory factory;
  Counter* frames = factory.GetCounter("frames");
  ASSERT_NE(frames, nullptr);
  EXPECT_EQ(factory.GetCounter("frames"), frames);
  EXPECT_NE(factory.GetCounter("drops"), frames);

  frames->Increment();
  frames->IncrementBy(5);
  frames->IncrementBy(-2);
  // Signed steps add up: 1 + 5 - 2 = 4.
  EXPECT_EQ(frames->Get(), 4);
  EXPECT_EQ(factory.GetCounterSet()->Get("frames"), frames);
  EXPECT_EQ(factory.GetCounterSet()->Get("missing"), nullptr);
  // "drops" is listed at 0 because merely asking the factory for it created it. "missing" is
  // absent because CounterSet::Get never inserts.
  EXPECT_THAT(factory.GetCounterSet()->GetCountersValues(),
              ElementsAre(Pair("drops", 0), Pair("frames", 4)));
}

TEST(BasicCounterFactoryTest, ConcurrentLookupsAndIncrementsLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kIncrements = 1000;
  BasicCounterFactory factory;
  // Sized before the threads start, so each thread writes its own element and the vector never
  // reallocates under them.
  std::vector<Counter*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&factory, &seen, i] {
      seen[i] = factory.GetCounter("shared");
      for (int j = 0; j < kIncrements; ++j) seen[i]->Increment();
    });
  }
  // Joining comes before reading: it makes each thread's write to seen and its increments visible
  // here.
  for (std::thread& thread : threads) thread.join();
  for (Counter* counter : seen) EXPECT_EQ(counter, seen[0]);
  EXPECT_EQ(seen[0]->Get(), kThreads * kIncrements);
}

// Counts twice per increment; a kind of counter other than BasicCounter.
class DoubleCounter : public Counter {
 public:
  explicit DoubleCounter(int64_t start) : value_(start) {}
  void Increment() override { value_ += 2; }
  void IncrementBy(int amount) override { value_ += 2 * amount; }
  int64_t Get() override { return value_; }

 private:
  int64_t value_;
};

TEST(CounterSetTest, KeepsEveryKindOfCounterAtOneAddress) {
  CounterSet counters;
  // Sized for fewer counters than are made: the set still grows.
  counters.ExpectCounters(10);
  std::vector<Counter*> made;
  for (int i = 0; i < 100; ++i) {
    // The two arms cover both stores: a DoubleCounter gets its own heap block, a BasicCounter
    // without arguments goes into the deque.
    made.push_back(i % 3 == 0 ? counters.Emplace<DoubleCounter>(
                                    "double-" + std::to_string(i), int64_t{i})
                              : counters.Emplace<BasicCounter>(
                                    "basic-" + std::to_string(i)));
    made.back()->Increment();
  }
  for (int i = 0; i < 100; ++i) {
    const std::string name =
        (i % 3 == 0 ? "double-" : "basic-") + std::to_string(i);
    SCOPED_TRACE(name);
    EXPECT_EQ(counters.Get(name), made[i]);
    // An existing name wins over the requested type: asking for a BasicCounter called "double-3"
    // returns the DoubleCounter already there.
    EXPECT_EQ(counters.Emplace<BasicCounter>(name), made[i]);
    // One increment each: "double-3" starts at 3 and reads 5, while "basic-4" starts at 0 and
    // reads 1.
    EXPECT_EQ(made[i]->Get(), i % 3 == 0 ? i + 2 : 1);
  }
  EXPECT_EQ(counters.GetCountersValues().size(), 100u);
}

TEST(CounterSetTest, PrintCountersLogsNothingWhenEmpty) {
  CounterSet counters;
  test_util::CapturedLog log;
  counters.PrintCounters();
  EXPECT_THAT(log.Lines(google::GLOG_INFO), IsEmpty());
}

TEST(CounterSetTest, PrintCountersLogsEveryCounterInNameOrder) {
  CounterSet counters;
  // Created in reverse name order, so output in creation order would fail the expectation.
  counters.Emplace<BasicCounter>("node-b")->IncrementBy(7);
  counters.Emplace<BasicCounter>("node-a")->Increment();
  test_util::CapturedLog log;
  counters.PrintCounters();
  EXPECT_THAT(log.Lines(google::GLOG_INFO),
              ElementsAre("Quorvanta Counters:", "node-a: 1", "node-b: 7"));
}
}  // namespace
}  // namespace quorvanta
