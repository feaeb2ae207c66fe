/*
 * Drives a DefaultInputStreamHandler without a running graph and checks when it lets a node run,
 * which bound it reports while it waits, and what each input shard then holds. The InputSide
 * fixture feeds packets and bounds in from short text scripts, asks for invocations and turns the
 * answers into strings that tables can compare. The callbacks it gives the handler only record
 * contexts, errors and counts, so a test reads the outcome after each call. Set-up order matters:
 * stream managers, then context manager, then handler, then PrepareForRun, and only then packets.
 * A scheduled invocation also has to be finished on its context before the next one is requested
 * in serial mode.
 */
#include "quorvanta/framework/stream_handler/default_input_stream_handler.h"

#include <algorithm>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "quorvanta/framework/calculator.pb.h"
#include "quorvanta/framework/calculator_context.h"
#include "quorvanta/framework/calculator_context_manager.h"
#include "quorvanta/framework/calculator_state.h"
#include "quorvanta/framework/deps/mutex.h"
#include "quorvanta/framework/input_stream_manager.h"
#include "quorvanta/framework/output_stream_manager.h"
#include "quorvanta/framework/output_stream_shard.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/packet_type.h"
#include "quorvanta/framework/stream_handler/default_input_stream_handler.pb.h"
#include "quorvanta/framework/timestamp.h"
#include "quorvanta/framework/tool/tag_map.h"
#include "quorvanta/testing/status_matchers.h"

namespace quorvanta {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The special timestamps the tables use, by name.
const std::pair<const char*, Timestamp> kNamedTimestamps[] = {
    {"Unstarted", Timestamp::Unstarted()},
    {"PreStream", Timestamp::PreStream()},
    {"Max", Timestamp::Max()},
    {"PostStream", Timestamp::PostStream()},
    {"OneOverPostStream", Timestamp::OneOverPostStream()},
    {"Done", Timestamp::Done()},
};

// Inverse of ParseTimestamp. The names are tried first, so a special value prints as "Max" and not
// as a raw integer; Timestamp(19) prints as "19". A special value that is not in the table, such
// as Unset, falls through to its number.
std::string TimestampText(Timestamp timestamp) {
  for (const auto& [name, named] : kNamedTimestamps) {
    if (timestamp == named) return name;
  }
  return std::to_string(timestamp.Value());
}

// Accepts a name from the table or a decimal integer. Any other text aborts the test through the
// CHECK, so a typing error in a script cannot pass as a timestamp.
Timestamp ParseTimestamp(absl::string_view text) {
  for (const auto& [name, named] : kNamedTimestamps) {
    if (text == name) return named;
  }
  int64_t value = 0;
  CHECK(absl::SimpleAtoi(text, &value)) << text;
  return Timestamp(value);
}

// "10" for a packet at 10, "~19" for an empty packet that carries the bound
// 19.
std::string DescribeShard(const InputStreamShard& shard) {
  // An empty packet still has a timestamp, and that is where the handler puts the stream's bound:
  // the last timestamp known to be settled, one before the next that may arrive. A stream with its
  // bound raised to 15 therefore shows as "~14".
  const Packet& packet = shard.Value();
  return (packet.IsEmpty() ? "~" : "") + TimestampText(packet.Timestamp());
}

// The size is passed on unchecked, which lets tests hand the handler values such as 0 or -4 and
// look at how it answers.
QuorvantaOptions BatchOptions(int batch_size) {
  QuorvantaOptions options;
  options.MutableExtension(DefaultInputStreamHandlerOptions::ext)
      ->set_batch_size(batch_size);
  return options;
}

// A node's input side without the node: input stream managers, a context
// manager and a DefaultInputStreamHandler, with callbacks that record what
// they are given.
class InputSide {
 public:
  // The defaults describe a serial source node: no streams, default options, and no runs on
  // timestamp bounds alone.
  struct Config {
    std::vector<std::string> streams;
    QuorvantaOptions options;
    bool parallel = false;
    bool process_timestamp_bounds = false;
    // Indices of the streams that are back edges.
    std::vector<int> back_edges;
  };

  // Each step uses what the earlier ones built: the managers need the stream count, the context
  // manager needs the state and tag maps, and the handler needs the context manager. The config is
  // read only here, so it may be a temporary.
  explicit InputSide(const Config& config) {
    input_tag_map_ = tool::TagMap::Create(config.streams).value();
    // The node has no outputs, but the context manager takes an output map as well, so it gets an
    // empty one.
    output_tag_map_ = tool::TagMap::Create(std::vector<std::string>{}).value();
    any_type_.SetAny();
    // With no streams this is a zero-length array, which is valid, and the loop below does
    // nothing.
    managers_ = std::make_unique<InputStreamManager[]>(config.streams.size());
    for (int i = 0; i < static_cast<int>(config.streams.size()); ++i) {
      const bool back_edge =
          std::find(config.back_edges.begin(), config.back_edges.end(), i) !=
          config.back_edges.end();
      // CHECK is used because the ASSERT macros return from the function they are in, which a
      // constructor does not allow.
      CHECK(managers_[i]
                .Initialize(config.streams[i], &any_type_, back_edge)
                .ok());
    }
    state_ = std::make_unique<CalculatorState>(
        "node", 0, "TestCalculator", CalculatorGraphConfig::Node(), nullptr);
    context_manager_.Initialize(state_.get(), input_tag_map_, output_tag_map_,
                                config.parallel);
    // The handler receives the context manager by raw pointer, so the fixture has to keep it alive
    // for as long as the handler.
    handler_ = std::make_unique<DefaultInputStreamHandler>(
        input_tag_map_, &context_manager_, config.options, config.parallel);
    // The status is stored and not checked, because some tests expect a failure here and then go
    // on using the handler.
    initialize_status_ =
        handler_->InitializeInputStreamManagers(managers_.get());
    handler_->SetProcessTimestampBounds(config.process_timestamp_bounds);
    PrepareForRun();
  }

  // Starts a run, and may be called again to start another one on the same handler. The recorded
  // contexts, errors and counts are not reset, so they add up over runs. The callbacks capture
  // this, so the object must stay at its address.
  void PrepareForRun() {
    handler_->PrepareForRun(
        [this] { ++headers_ready_calls_; }, [this] { ++notifications_; },
        [this](CalculatorContext* cc) { scheduled_.push_back(cc); },
        [this](absl::Status status) { errors_.push_back(status); });
    // The context manager uses this callback to give the contexts it prepares their input shards.
    // It goes through handler_, so the handler must exist by now.
    CHECK(context_manager_
              .PrepareForRun([this](CalculatorContext* cc) {
                return handler_->SetupInputShards(&cc->Inputs());
              })
              .ok());
  }

  // The payload is 0 each time, because the scripted tests tell packets apart by timestamp alone.
  // A rejected packet is not reported to the caller; it appears in errors().
  void AddPacket(int stream, Timestamp timestamp) {
    handler_->AddPackets(stream, {MakePacket<int>(0).At(timestamp)});
  }

  // Runs the actions of `script`, separated by blanks: "A@10" adds a packet at
  // 10 to the first stream, "B<15" raises the second stream's bound to 15 and
  // "C!" closes the third. A special timestamp is written by its name
  // ("A@PreStream").
  void Apply(const std::string& script) {
    // Skipping empty pieces means that repeated blanks are harmless and an empty script does
    // nothing.
    for (absl::string_view action :
         absl::StrSplit(script, ' ', absl::SkipEmpty())) {
      // The letter becomes an index, "A" to 0 and "C" to 2, so it must belong to a configured
      // stream.
      const int stream = action[0] - 'A';
      const char op = action[1];
      if (op == '@') {
        AddPacket(stream, ParseTimestamp(action.substr(2)));
      } else if (op == '<') {
        handler_->SetNextTimestampBound(stream,
                                        ParseTimestamp(action.substr(2)));
      } else {
        CHECK_EQ(op, '!');
        // Closing a stream has no call of its own here: it is a bound of Done, after which no
        // packet can follow.
        handler_->SetNextTimestampBound(stream, Timestamp::Done());
      }
    }
  }

  // Asks for one invocation and describes the answer: "wait <bound>",
  // "run <timestamp> [<input set>]", "close" or "nothing" (not scheduled and
  // no bound). A scheduled invocation is then finished as the node does.
  std::string ScheduleOne() {
    // A default-constructed Timestamp is Unset. If it is still Unset after a refusal, the handler
    // had no bound to give, which is the "nothing" answer.
    Timestamp input_bound;
    // Emptied first, so the size checks below count only the contexts scheduled by this call.
    scheduled_.clear();
    const bool scheduled = handler_->ScheduleInvocations(1, &input_bound);
    if (!scheduled) {
      CHECK(scheduled_.empty());
      if (input_bound == Timestamp::Unset()) return "nothing";
      return "wait " + TimestampText(input_bound);
    }
    CHECK_EQ(scheduled_.size(), 1);
    // A bound is reported only when the call ends up waiting. Here the allowance of one was used
    // up, so it must have stayed Unset.
    CHECK_EQ(input_bound, Timestamp::Unset());
    CalculatorContext* cc = scheduled_[0];
    // Copied before the inputs are cleared, because clearing takes the timestamp off the context
    // while the answer still needs it.
    const Timestamp input_timestamp = cc->InputTimestamp();
    // Done marks the closing invocation, which has no input set to describe. Its timestamp is
    // popped straight from the context, so that the context is free again and a further call can
    // answer "nothing".
    if (input_timestamp == Timestamp::Done()) {
      context_manager_.PopInputTimestampFromContext(cc);
      return "close";
    }
    std::vector<std::string> inputs;
    for (const InputStreamShard& shard : cc->Inputs()) {
      inputs.push_back(DescribeShard(shard));
    }
    // Must come after the shards are described, since it removes the current input from them. It
    // also pops the timestamp, without which a serial context could not take the next invocation.
    handler_->ClearCurrentInputs(cc);
    return "run " + TimestampText(input_timestamp) + " [" +
           absl::StrJoin(inputs, " ") + "]";
  }

  DefaultInputStreamHandler* handler() { return handler_.get(); }
  InputStreamManager* manager(int i) { return &managers_[i]; }
  CalculatorContextManager* context_manager() { return &context_manager_; }
  const absl::Status& initialize_status() const { return initialize_status_; }
  // Returned as a mutable reference so that tests can empty it between two calls to
  // ScheduleInvocations.
  std::vector<CalculatorContext*>& scheduled() { return scheduled_; }
  const std::vector<absl::Status>& errors() const { return errors_; }
  int notifications() const { return notifications_; }
  int headers_ready_calls() const { return headers_ready_calls_; }

 private:
  std::shared_ptr<tool::TagMap> input_tag_map_;
  std::shared_ptr<tool::TagMap> output_tag_map_;
  PacketType any_type_;
  // Declared before handler_, which is given a pointer to this array. Members are destroyed in
  // reverse order, so the managers outlive the handler.
  std::unique_ptr<InputStreamManager[]> managers_;
  std::unique_ptr<CalculatorState> state_;
  // Also declared before handler_ so that it is destroyed after it. It owns the contexts that
  // scheduled_ points to.
  CalculatorContextManager context_manager_;
  std::unique_ptr<DefaultInputStreamHandler> handler_;
  absl::Status initialize_status_;
  // Borrowed pointers, in the order in which the handler scheduled them. In serial mode the same
  // context can appear more than once.
  std::vector<CalculatorContext*> scheduled_;
  std::vector<absl::Status> errors_;
  int notifications_ = 0;
  int headers_ready_calls_ = 0;
};

// One round of a table case: the whole script is applied first, and only then is the handler
// asked.
struct ReadinessStep {
  const char* actions;
  // The answers of successive ScheduleOne() calls after the actions.
  std::vector<std::string> answers;
};

// The steps of a case run on one InputSide, so each step starts from the queues and bounds the
// previous one left.
struct ReadinessCase {
  const char* name;
  std::vector<std::string> streams;
  bool process_timestamp_bounds;
  std::vector<ReadinessStep> steps;
};

// The bound in a "wait" answer is the smallest timestamp that may still come. In the first case A
// holds 10 while B is untouched, so the answer is PreStream. B<10 raises it to 10, since B could
// still send a packet there. B@20 shows that B has nothing at 10, so 10 runs with B's shard at 20
// - 1 = 19. A is then empty with 11 as its next possible timestamp, hence "wait 11".
TEST(DefaultInputStreamHandlerTest, ReadinessFollowsQueueHeadsAndBounds) {
  // With timestamp bounds on, a settled timestamp runs even without a packet. For A@10 and B<5 the
  // lowest bound is 5, so 4 is settled on both streams: "run 4 [~9 ~4]". Repeating the same bound
  // settles nothing new and gives only a wait. A closed stream shows "~Max" and no longer holds
  // the others back. After a packet at PreStream or PostStream the bound goes to
  // OneOverPostStream, because such a packet is the last its stream may carry.
  const ReadinessCase kCases[] = {
      {"a packet waits for the other stream to settle",
       {"a", "b"},
       false,
       {{"A@10", {"wait PreStream"}},
        {"B<10", {"wait 10"}},
        {"B@20", {"run 10 [10 ~19]", "wait 11"}},
        {"A@20", {"run 20 [20 20]", "wait 21"}}}},
      {"a raised bound settles the other stream",
       {"a", "b"},
       false,
       {{"A@10 B<15", {"run 10 [10 ~14]", "wait 11"}},
        {"A@12", {"run 12 [12 ~14]", "wait 13"}}}},
      {"packets in one list and out of step",
       {"a", "b"},
       false,
       {{"A@1 A@2 A@3 B@2", {"run 1 [1 ~1]", "run 2 [2 2]", "wait 3"}},
        {"B!", {"run 3 [3 ~Max]", "wait 4"}},
        {"A!", {"close", "nothing"}}}},
      {"three streams, closed ones carry the last bound",
       {"a", "b", "c"},
       false,
       {{"A@5 B@5", {"wait PreStream"}},
        {"C@7", {"run 5 [5 5 ~6]", "wait 6"}},
        {"A! B!", {"run 7 [~Max ~Max 7]", "wait 8"}},
        {"C<9", {"wait 9"}},
        {"C!", {"close", "nothing"}}}},
      {"bounds alone run nothing without timestamp bounds",
       {"a"},
       false,
       {{"A<11", {"wait 11"}}, {"A!", {"close", "nothing"}}}},
      {"bounds alone run the settled timestamp once",
       {"a"},
       true,
       {{"A<11", {"run 10 [~10]", "wait 11"}},
        {"A<11", {"wait 11"}},
        {"A@11", {"run 11 [11]", "wait 12"}},
        {"A!", {"close", "nothing"}}}},
      {"timestamp bounds across two streams",
       {"a", "b"},
       true,
       {{"A@10", {"wait PreStream"}},
        {"B<5", {"run 4 [~9 ~4]", "wait 5"}},
        {"B<30", {"run 10 [10 ~29]", "wait 11"}},
        {"A<40", {"run 29 [~39 ~29]", "wait 30"}}}},
      {"a packet at PreStream is the stream's only one",
       {"a"},
       false,
       {{"A@PreStream",
         {"run PreStream [PreStream]", "wait OneOverPostStream"}},
        {"A!", {"close", "nothing"}}}},
      {"PostStream packets on both streams",
       {"a", "b"},
       false,
       {{"A@PostStream", {"wait PreStream"}},
        {"B@PostStream",
         {"run PostStream [PostStream PostStream]", "wait OneOverPostStream"}},
        {"A! B!", {"close", "nothing"}}}},
      // A stream whose head is at PostStream is settled at every earlier
      // timestamp; its shard carries the bound before PostStream, Unstarted.
      {"a PostStream packet waits behind the other stream's packets",
       {"a", "b"},
       false,
       {{"A@PostStream B@5", {"run 5 [~Unstarted 5]", "wait 6"}},
        {"B!", {"run PostStream [PostStream ~Max]", "wait OneOverPostStream"}},
        {"A!", {"close", "nothing"}}}},
      {"a PostStream packet with timestamp bounds",
       {"a", "b"},
       true,
       {{"A@PostStream B<20", {"run 19 [~Unstarted ~19]", "wait 20"}},
        {"B!", {"run PostStream [PostStream ~Max]", "wait OneOverPostStream"}},
        {"A!", {"close", "nothing"}}}},
  };
  for (const ReadinessCase& test_case : kCases) {
    SCOPED_TRACE(test_case.name);
    InputSide::Config config;
    config.streams = test_case.streams;
    config.process_timestamp_bounds = test_case.process_timestamp_bounds;
    // A fresh fixture for each case, so no queue, bound or closed state leaks into the next one.
    InputSide input_side(config);
    for (const ReadinessStep& step : test_case.steps) {
      SCOPED_TRACE(step.actions);
      input_side.Apply(step.actions);
      std::vector<std::string> answers;
      // Asks exactly as often as the step lists answers. Listing "nothing" after "close" is what
      // proves that the close is handed out only once.
      for (size_t i = 0; i < step.answers.size(); ++i) {
        answers.push_back(input_side.ScheduleOne());
      }
      EXPECT_EQ(answers, step.answers);
    }
    // Confirms that the scripts are valid input, so an answer cannot be the result of a packet
    // that was rejected.
    EXPECT_THAT(input_side.errors(), IsEmpty());
  }
}

// Four packets are queued and three invocations allowed: 1, 2 and 3 are scheduled in order, and
// the packet at 4 is left for a later call.
TEST(DefaultInputStreamHandlerTest, ScheduleSeveralInvocationsInOneCall) {
  InputSide::Config config;
  config.streams = {"a"};
  config.parallel = true;
  InputSide input_side(config);
  input_side.Apply("A@1 A@2 A@3 A@4");
  Timestamp input_bound;
  EXPECT_TRUE(input_side.handler()->ScheduleInvocations(3, &input_bound));
  ASSERT_EQ(input_side.scheduled().size(), 3);
  std::vector<Timestamp> timestamps;
  for (CalculatorContext* cc : input_side.scheduled()) {
    timestamps.push_back(cc->InputTimestamp());
    // Every context has to hold the packet of its own timestamp, even though all three were filled
    // before any of them ran.
    EXPECT_EQ(cc->Inputs().Get(cc->Inputs().BeginId()).Value().Timestamp(),
              cc->InputTimestamp());
  }
  // Each invocation has its own context in parallel mode.
  EXPECT_NE(input_side.scheduled()[0], input_side.scheduled()[1]);
  EXPECT_THAT(timestamps,
              ElementsAre(Timestamp(1), Timestamp(2), Timestamp(3)));
  // The call stopped because the allowance was used up and not because input was lacking, so there
  // is no bound to wait for.
  EXPECT_EQ(input_bound, Timestamp::Unset());
}

// Both streams hold one packet at 1 and are closed behind it, so the only work is one normal
// invocation followed by the close.
TEST(DefaultInputStreamHandlerTest, CloseWaitsForActiveContextsAndHappensOnce) {
  InputSide::Config config;
  config.streams = {"a", "b"};
  config.parallel = true;
  InputSide input_side(config);
  input_side.Apply("A@1 B@1 A! B!");
  Timestamp input_bound;
  // The allowance is 2, yet only the invocation at 1 is scheduled: the close is not handed out
  // alongside an invocation that is still active.
  ASSERT_TRUE(input_side.handler()->ScheduleInvocations(2, &input_bound));
  ASSERT_EQ(input_side.scheduled().size(), 1);
  EXPECT_EQ(input_side.scheduled()[0]->InputTimestamp(), Timestamp(1));

  // The invocation at 1 is still active: no close yet.
  input_side.scheduled().clear();
  EXPECT_FALSE(input_side.handler()->ScheduleInvocations(2, &input_bound));
  EXPECT_THAT(input_side.scheduled(), IsEmpty());

  // Plays the part of the node finishing the invocation at 1. With no active context left, the
  // same request now yields the close.
  input_side.context_manager()->RecycleCalculatorContext();
  EXPECT_TRUE(input_side.handler()->ScheduleInvocations(2, &input_bound));
  ASSERT_EQ(input_side.scheduled().size(), 1);
  CalculatorContext* close_context = input_side.scheduled()[0];
  // Even in parallel mode the close runs on the default context and not on one made for a single
  // invocation.
  EXPECT_EQ(close_context,
            input_side.context_manager()->GetDefaultCalculatorContext());
  EXPECT_EQ(close_context->InputTimestamp(), Timestamp::Done());

  input_side.scheduled().clear();
  // The streams are still at Done, but the close has been handed out, so a further call schedules
  // nothing.
  EXPECT_FALSE(input_side.handler()->ScheduleInvocations(2, &input_bound));
  EXPECT_THAT(input_side.scheduled(), IsEmpty());
}

// Without input streams there is nothing to wait for. Each call schedules exactly one invocation
// whatever the allowance, here 5, and three calls give three entries for the same default context.
TEST(DefaultInputStreamHandlerTest, SourceNodeRunsOncePerCall) {
  InputSide::Config config;
  InputSide input_side(config);
  for (int i = 0; i < 3; ++i) {
    Timestamp input_bound;
    EXPECT_TRUE(input_side.handler()->ScheduleInvocations(5, &input_bound));
    EXPECT_EQ(input_bound, Timestamp::Unset());
  }
  CalculatorContext* default_context =
      input_side.context_manager()->GetDefaultCalculatorContext();
  EXPECT_THAT(input_side.scheduled(),
              ElementsAre(default_context, default_context, default_context));
}

TEST(DefaultInputStreamHandlerTest, BatchCollectsTimestampsBeforeScheduling) {
  InputSide::Config config;
  config.streams = {"a"};
  config.options = BatchOptions(3);
  InputSide input_side(config);
  ASSERT_OK(input_side.initialize_status());

  // Until the batch is complete, the output side may not pass the oldest
  // collected timestamp.
  EXPECT_EQ(input_side.ScheduleOne(), "wait PreStream");
  input_side.Apply("A@1");
  // The timestamp 1 has been collected, but the schedule callback has not run. The bound stays at
  // 1 when 2 arrives as well, because neither has been processed yet.
  EXPECT_EQ(input_side.ScheduleOne(), "wait 1");
  input_side.Apply("A@2");
  EXPECT_EQ(input_side.ScheduleOne(), "wait 1");
  EXPECT_THAT(input_side.scheduled(), IsEmpty());

  input_side.Apply("A@3");
  Timestamp input_bound;
  // ScheduleOne() describes and clears a single input set, so it does not fit a batch of three;
  // the handler is called directly.
  ASSERT_TRUE(input_side.handler()->ScheduleInvocations(1, &input_bound));
  ASSERT_EQ(input_side.scheduled().size(), 1);
  CalculatorContext* cc = input_side.scheduled()[0];
  EXPECT_EQ(input_side.context_manager()->NumberOfContextTimestamps(*cc), 3);
  std::vector<std::string> processed;
  // Each ClearCurrentInputs() removes the oldest timestamp together with its packet, so the
  // context moves from 1 to 2 to 3. The loop ends when no timestamp is left.
  while (input_side.context_manager()->ContextHasInputTimestamp(*cc)) {
    processed.push_back(
        TimestampText(cc->InputTimestamp()) + ":" +
        DescribeShard(cc->Inputs().Get(cc->Inputs().BeginId())));
    input_side.handler()->ClearCurrentInputs(cc);
  }
  EXPECT_THAT(processed, ElementsAre("1:1", "2:2", "3:3"));
}

// Only two of the three wanted timestamps can ever arrive. The close joins the same context as a
// third entry, Done, and the batch goes out at once, so the packets at 1 and 2 are still processed
// before the node closes.
TEST(DefaultInputStreamHandlerTest, CloseFinishesAnIncompleteBatch) {
  InputSide::Config config;
  config.streams = {"a"};
  config.options = BatchOptions(3);
  InputSide input_side(config);
  input_side.Apply("A@1 A@2 A!");
  Timestamp input_bound;
  ASSERT_TRUE(input_side.handler()->ScheduleInvocations(1, &input_bound));
  ASSERT_EQ(input_side.scheduled().size(), 1);
  CalculatorContext* cc = input_side.scheduled()[0];
  std::vector<Timestamp> timestamps;
  while (input_side.context_manager()->ContextHasInputTimestamp(*cc)) {
    timestamps.push_back(cc->InputTimestamp());
    input_side.handler()->ClearCurrentInputs(cc);
  }
  EXPECT_THAT(timestamps,
              ElementsAre(Timestamp(1), Timestamp(2), Timestamp::Done()));
}

// message is a part of the expected error text, not the whole of it.
struct BatchSettingCase {
  const char* name;
  std::vector<std::string> streams;
  int batch_size;
  bool parallel;
  const char* message;
};

TEST(DefaultInputStreamHandlerTest, InvalidBatchSettingsAreReportedNotRun) {
  const BatchSettingCase kCases[] = {
      {"zero", {"a"}, 0, false, "batch size must be at least 1"},
      {"negative", {"a"}, -4, false, "batch size must be at least 1"},
      {"parallel",
       {"a"},
       2,
       true,
       "Batching cannot be combined with parallel execution."},
      {"source node", {}, 2, false, "Source nodes cannot batch input packets."},
  };
  for (const BatchSettingCase& test_case : kCases) {
    SCOPED_TRACE(test_case.name);
    InputSide::Config config;
    config.streams = test_case.streams;
    config.options = BatchOptions(test_case.batch_size);
    config.parallel = test_case.parallel;
    // Construction succeeds even when the settings are refused; the refusal is kept in
    // initialize_status().
    InputSide input_side(config);
    EXPECT_THAT(input_side.initialize_status(),
                StatusIs(absl::StatusCode::kInvalidArgument,
                         HasSubstr(test_case.message)));
    // The rejected value is not used: one timestamp per invocation.
    if (!test_case.streams.empty()) {
      // A single packet tells the two outcomes apart: with one timestamp per invocation it runs
      // immediately, while a batch size of 2 would have answered "wait 1". The source node case is
      // left out because it has no stream to feed.
      input_side.Apply("A@1");
      EXPECT_EQ(input_side.ScheduleOne(), "run 1 [1]");
    }
  }
}

// Combines a source node with parallel execution, both of which refuse a batch size of 2, to show
// that a size of 1 does not count as batching.
TEST(DefaultInputStreamHandlerTest, BatchSizeOneIsAcceptedEverywhere) {
  InputSide::Config config;
  config.options = BatchOptions(1);
  config.parallel = true;
  InputSide input_side(config);
  EXPECT_OK(input_side.initialize_status());
}

// The two settings exclude each other in either order: first batching is in place and late
// preparation is refused, then the other way round. Each block has its own handler, so the second
// starts without a batch size.
TEST(DefaultInputStreamHandlerTest, LatePreparationExcludesBatching) {
  {
    InputSide::Config config;
    config.streams = {"a"};
    config.options = BatchOptions(2);
    InputSide input_side(config);
    ASSERT_OK(input_side.initialize_status());
    EXPECT_THAT(input_side.handler()->SetLatePreparation(true),
                StatusIs(absl::StatusCode::kInvalidArgument,
                         HasSubstr("Batching cannot be combined with late "
                                   "preparation.")));
  }
  {
    InputSide::Config config;
    config.streams = {"a"};
    InputSide input_side(config);
    ASSERT_OK(input_side.handler()->SetLatePreparation(true));
    EXPECT_THAT(input_side.handler()->SetBatchSize(2),
                StatusIs(absl::StatusCode::kInvalidArgument,
                         HasSubstr("Batching cannot be combined with late "
                                   "preparation.")));
  }
}

// Scheduling only picks the timestamp here. The shard stays empty and the packet stays in its
// queue until FinalizeInputSet() moves it, which is why the queue size goes from 1 to 0 across
// that call.
TEST(DefaultInputStreamHandlerTest, LatePreparationFillsWhenFinalized) {
  InputSide::Config config;
  config.streams = {"a"};
  InputSide input_side(config);
  ASSERT_OK(input_side.handler()->SetLatePreparation(true));
  input_side.Apply("A@4");
  Timestamp input_bound;
  ASSERT_TRUE(input_side.handler()->ScheduleInvocations(1, &input_bound));
  CalculatorContext* cc = input_side.scheduled()[0];
  InputStreamShard& shard = cc->Inputs().Get(cc->Inputs().BeginId());
  EXPECT_TRUE(shard.Value().IsEmpty());
  EXPECT_EQ(input_side.manager(0)->QueueSize(), 1);
  input_side.handler()->FinalizeInputSet(cc->InputTimestamp(), &cc->Inputs());
  EXPECT_EQ(DescribeShard(shard), "4");
  EXPECT_EQ(input_side.manager(0)->QueueSize(), 0);
}

// With late preparation the queue is popped only when the input set is
// filled, so an invocation that is scheduled but not yet filled leaves its
// packet at the head: no second invocation may be prepared until then, in
// either mode, whatever the allowance.
TEST(DefaultInputStreamHandlerTest, LatePreparationPreparesOneUnfilledInput) {
  for (const bool parallel : {false, true}) {
    SCOPED_TRACE(parallel ? "parallel" : "serial");
    InputSide::Config config;
    config.streams = {"a"};
    config.parallel = parallel;
    InputSide input_side(config);
    ASSERT_OK(input_side.handler()->SetLatePreparation(true));
    input_side.Apply("A@1 A@2");
    Timestamp input_bound;
    // Two packets and an allowance of 2 would normally give two invocations. Only one comes,
    // because the packet at 1 is still at the head of the queue and would be picked a second time.
    ASSERT_TRUE(input_side.handler()->ScheduleInvocations(2, &input_bound));
    ASSERT_EQ(input_side.scheduled().size(), 1);
    CalculatorContext* first = input_side.scheduled()[0];
    EXPECT_EQ(first->InputTimestamp(), Timestamp(1));
    EXPECT_EQ(input_bound, Timestamp::Unset());

    // The packet at 1 is still queued: nothing more until it is taken.
    input_side.scheduled().clear();
    EXPECT_FALSE(input_side.handler()->ScheduleInvocations(2, &input_bound));
    EXPECT_THAT(input_side.scheduled(), IsEmpty());
    // No bound is reported with this refusal: the input at 1 is ready and merely not taken yet, so
    // there is nothing to wait for on the stream.
    EXPECT_EQ(input_bound, Timestamp::Unset());

    // Takes the packet at 1 out of the queue and makes 2 the new head. Finishing the invocation
    // without this step would leave 1 at the head.
    input_side.handler()->FinalizeInputSet(first->InputTimestamp(),
                                           &first->Inputs());
    EXPECT_EQ(DescribeShard(first->Inputs().Get(first->Inputs().BeginId())),
              "1");
    input_side.handler()->ClearCurrentInputs(first);
    // In parallel mode the invocation has a context of its own that has to be given back; the
    // serial default context is ready again once its inputs are cleared.
    if (parallel) input_side.context_manager()->RecycleCalculatorContext();

    ASSERT_TRUE(input_side.handler()->ScheduleInvocations(2, &input_bound));
    ASSERT_EQ(input_side.scheduled().size(), 1);
    CalculatorContext* second = input_side.scheduled()[0];
    EXPECT_EQ(second->InputTimestamp(), Timestamp(2));
    input_side.handler()->FinalizeInputSet(second->InputTimestamp(),
                                           &second->Inputs());
    EXPECT_EQ(DescribeShard(second->Inputs().Get(second->Inputs().BeginId())),
              "2");
    EXPECT_EQ(input_side.manager(0)->QueueSize(), 0);
  }
}

// A header first reaches the stream only. Shards that already exist keep their old, empty header
// until UpdateInputShardHeaders() copies the new ones over.
TEST(DefaultInputStreamHandlerTest, UpdateInputShardHeadersCopiesHeaders) {
  InputSide::Config config;
  config.streams = {"a", "b"};
  InputSide input_side(config);
  InputStreamShardSet& inputs =
      input_side.context_manager()->GetDefaultCalculatorContext()->Inputs();
  // The context was set up before any header arrived.
  EXPECT_TRUE(inputs.Get(0).Header().IsEmpty());
  input_side.handler()->SetHeader(0, MakePacket<int>(7));
  input_side.handler()->SetHeader(1, MakePacket<int>(8));
  EXPECT_TRUE(inputs.Get(0).Header().IsEmpty());
  input_side.handler()->UpdateInputShardHeaders(&inputs);
  EXPECT_EQ(inputs.Get(0).Header().Get<int>(), 7);
  EXPECT_EQ(inputs.Get(1).Header().Get<int>(), 8);
}

// The node closes its handler when it closes; nothing is scheduled after
// that, and what upstream still sends is dropped without an error.
TEST(DefaultInputStreamHandlerTest, PacketsAfterCloseAreIgnored) {
  InputSide::Config config;
  config.streams = {"a", "b"};
  InputSide input_side(config);
  input_side.Apply("A@1");
  // Read after the first packet, which itself causes a notification; the final check is about what
  // happens after Close().
  const int notifications = input_side.notifications();
  input_side.handler()->Close();
  // Close() does not pop what is queued: the packet at 1 stays where it is, while the empty second
  // stream moves to Done.
  EXPECT_EQ(input_side.manager(0)->QueueSize(), 1);
  bool is_empty = false;
  EXPECT_EQ(input_side.manager(1)->MinTimestampOrBound(&is_empty),
            Timestamp::Done());
  EXPECT_TRUE(is_empty);
  // Covers the ways in which upstream can reach the handler: added packets, a raised bound and,
  // just below, moved packets.
  input_side.Apply("A@2 B@3 B<10");
  std::list<Packet> moved = {MakePacket<int>(4).At(Timestamp(4))};
  input_side.handler()->MovePackets(1, &moved);
  EXPECT_EQ(input_side.manager(0)->QueueSize(), 1);
  EXPECT_EQ(input_side.manager(1)->QueueSize(), 0);
  EXPECT_THAT(input_side.errors(), IsEmpty());
  // A closed node must not be woken for input that it will never take.
  EXPECT_EQ(input_side.notifications(), notifications);
}

// Packets are taken one at a time: those before the one that fails are moved
// into the queue (their list entries are left moved-from), it and the rest
// stay in the list as they were.
TEST(DefaultInputStreamHandlerTest, MovePacketsStopsAtTheFirstBadPacket) {
  InputSide::Config config;
  config.streams = {"a"};
  InputSide input_side(config);
  // The third packet repeats timestamp 2. After the second one is accepted the next allowed
  // timestamp is 3, so the third fails. The one at 5 would be acceptable by itself but is never
  // reached.
  std::list<Packet> packets = {MakePacket<int>(10).At(Timestamp(1)),
                               MakePacket<int>(20).At(Timestamp(2)),
                               MakePacket<int>(30).At(Timestamp(2)),
                               MakePacket<int>(40).At(Timestamp(5))};
  input_side.handler()->MovePackets(0, &packets);
  ASSERT_EQ(input_side.errors().size(), 1);
  EXPECT_THAT(input_side.errors()[0],
              StatusIs(absl::StatusCode::kInvalidArgument,
                       HasSubstr("Current minimum expected timestamp is 3 but "
                                 "received 2.")));
  // The list keeps its length because accepted entries are moved from and not erased. A caller
  // therefore finds the rejected packet behind the entries that have become empty.
  ASSERT_EQ(packets.size(), 4);
  std::vector<std::string> left;
  for (const Packet& packet : packets) {
    left.push_back(packet.IsEmpty() ? "moved"
                                    : std::to_string(packet.Get<int>()));
  }
  EXPECT_THAT(left, ElementsAre("moved", "moved", "30", "40"));
  EXPECT_EQ(input_side.manager(0)->QueueSize(), 2);
  EXPECT_EQ(input_side.ScheduleOne(), "run 1 [1]");
  EXPECT_EQ(input_side.ScheduleOne(), "run 2 [2]");
  // The bound of 3 comes from the packet at 2, which shows that neither the failed packet nor the
  // one at 5 had an effect on the stream.
  EXPECT_EQ(input_side.ScheduleOne(), "wait 3");
}

TEST(DefaultInputStreamHandlerTest, HeadersReadyAfterLastNormalStream) {
  InputSide::Config config;
  config.streams = {"a", "b", "loop"};
  // A header on a back edge cannot be waited for, so stream 2 is left out of the count: three
  // streams give a count of 2.
  config.back_edges = {2};
  InputSide input_side(config);
  EXPECT_EQ(input_side.handler()->UnsetHeaderCount(), 2);
  // The count must not drop here. If it did, the headers would be reported ready while a normal
  // stream still lacked its own.
  input_side.handler()->SetHeader(2, MakePacket<int>(0));
  EXPECT_EQ(input_side.handler()->UnsetHeaderCount(), 2);
  input_side.handler()->SetHeader(0, MakePacket<int>(1));
  EXPECT_EQ(input_side.headers_ready_calls(), 0);
  input_side.handler()->SetHeader(1, MakePacket<int>(2));
  // The callback fires at the moment the count goes from 1 to 0, and only then.
  EXPECT_EQ(input_side.headers_ready_calls(), 1);
  EXPECT_EQ(input_side.handler()->UnsetHeaderCount(), 0);

  // A new run counts again.
  input_side.PrepareForRun();
  EXPECT_EQ(input_side.handler()->UnsetHeaderCount(), 2);
}

TEST(DefaultInputStreamHandlerTest, StreamErrorsGoToTheErrorCallback) {
  InputSide::Config config;
  config.streams = {"a"};
  InputSide input_side(config);
  // The rejected header is not counted either, which is why one header is still missing at the end
  // of the test.
  input_side.handler()->SetHeader(0, MakePacket<int>(1).At(Timestamp(3)));
  // The packet at 10 is accepted and moves the bound to 11, so both the packet at 5 and the bound
  // of 7 set below come too late.
  input_side.Apply("A@10 A@5");
  input_side.handler()->SetNextTimestampBound(0, Timestamp(7));
  ASSERT_EQ(input_side.errors().size(), 3);
  EXPECT_THAT(input_side.errors()[0],
              StatusIs(absl::StatusCode::kInvalidArgument,
                       HasSubstr("Headers must not have a timestamp.")));
  EXPECT_THAT(input_side.errors()[1],
              StatusIs(absl::StatusCode::kInvalidArgument,
                       HasSubstr("Current minimum expected timestamp is 11 "
                                 "but received 5.")));
  EXPECT_THAT(
      input_side.errors()[2],
      StatusIs(absl::StatusCode::kUnknown,
               HasSubstr("SetNextTimestampBound must be called with a "
                         "timestamp greater than or equal to the current "
                         "bound.")));
  EXPECT_EQ(input_side.handler()->UnsetHeaderCount(), 1);
}

TEST(DefaultInputStreamHandlerTest, NotifiesWhenReadinessMayChange) {
  InputSide::Config config;
  config.streams = {"a"};
  InputSide input_side(config);
  input_side.Apply("A@1");  // The queue becomes non-empty.
  input_side.Apply("A@2");  // Not empty before: no change at the head.
  input_side.Apply("A<9");  // The queue is not empty.
  EXPECT_EQ(input_side.notifications(), 1);
  // These two runs empty the queue and cause no notification of their own. Only when the queue is
  // empty can a higher bound settle new timestamps, so the rise from 9 to 12 brings the count to
  // 2.
  input_side.ScheduleOne();
  input_side.ScheduleOne();
  input_side.Apply("A<12");  // An empty queue's bound rises.
  EXPECT_EQ(input_side.notifications(), 2);
}

// Three wordings: none, singular and plural. Names appear in stream order, joined by a comma
// without a blank.
TEST(DefaultInputStreamHandlerTest, DebugStreamNamesListsTheStreams) {
  const std::pair<std::vector<std::string>, const char*> kCases[] = {
      {{}, "no input streams"},
      {{"a"}, "input stream: <a>"},
      {{"a", "b"}, "input streams: <a,b>"},
  };
  for (const auto& [streams, expected] : kCases) {
    SCOPED_TRACE(expected);
    InputSide::Config config;
    config.streams = streams;
    InputSide input_side(config);
    EXPECT_EQ(input_side.handler()->DebugStreamNames(), expected);
  }
}

TEST(DefaultInputStreamHandlerTest, MonitoringInfoShowsEveryStream) {
  InputSide::Config config;
  config.streams = {"a", "b"};
  InputSide input_side(config);
  input_side.Apply("A@3 A@4 B<8");
  // The last element depends on the queue: the timestamp of the first packet if there is one, 3
  // for "a", and otherwise the bound, 8 for "b".
  EXPECT_THAT(input_side.handler()->GetMonitoringInfo(),
              ElementsAre(std::make_tuple("a", 2, 2, Timestamp(3)),
                          std::make_tuple("b", 0, 0, Timestamp(8))));
}

TEST(DefaultInputStreamHandlerTest, RegisteredByName) {
  std::shared_ptr<tool::TagMap> tag_map =
      tool::TagMap::Create(std::vector<std::string>{"a"}).value();
  // Declared before the handler that points to it, so it is destroyed after that handler.
  CalculatorContextManager context_manager;
  auto handler = InputStreamHandlerRegistry::CreateByName(
      "DefaultInputStreamHandler", tag_map, &context_manager,
      QuorvantaOptions(), false);
  ASSERT_OK(handler.status());
  // The registry returns a general handler pointer; the cast proves that the name leads to this
  // very class.
  EXPECT_NE(dynamic_cast<DefaultInputStreamHandler*>(handler.value().get()),
            nullptr);
}

// Names the sync set type for the operations the default handler does not use
// itself.
class SyncSetAccess : public DefaultInputStreamHandler {
 public:
  using InputStreamHandler::SyncSet;
};

TEST(DefaultInputStreamHandlerTest, SyncSetReportsBoundsWithoutPopping) {
  InputSide::Config config;
  config.streams = {"a", "b"};
  InputSide input_side(config);
  SyncSetAccess::SyncSet sync_set(input_side.handler(), {0, 1});
  // With no packet queued on any stream the minimum is Done, the value that sorts after any
  // packet's timestamp.
  EXPECT_EQ(sync_set.MinPacketTimestamp(), Timestamp::Done());
  input_side.Apply("A@10 A@12 B<5");
  // Only queued packets count here, so the lower bound of 5 on the second stream does not matter.
  EXPECT_EQ(sync_set.MinPacketTimestamp(), Timestamp(10));

  CalculatorContext* cc =
      input_side.context_manager()->GetDefaultCalculatorContext();
  // No invocation was scheduled, so the timestamp is put on the context by hand. The
  // ClearCurrentInputs() below takes it off again.
  input_side.context_manager()->PushInputTimestampToContext(cc, Timestamp(1));
  sync_set.FillInputBounds(&cc->Inputs());
  // The queued packet at 10 is not delivered; its stream is described as settled up to 9. In the
  // same way the bound 5 becomes 4, and both packets remain queued.
  EXPECT_EQ(DescribeShard(cc->Inputs().Get(0)), "~9");
  EXPECT_EQ(DescribeShard(cc->Inputs().Get(1)), "~4");
  EXPECT_FALSE(cc->Inputs().Get(1).IsDone());
  EXPECT_EQ(input_side.manager(0)->QueueSize(), 2);
  input_side.handler()->ClearCurrentInputs(cc);

  input_side.Apply("B!");
  sync_set.FillInputBounds(&cc->Inputs());
  EXPECT_EQ(DescribeShard(cc->Inputs().Get(1)), "~Max");
  // IsDone() tells a closed stream apart from one that merely has a high bound; before the close
  // it was false.
  EXPECT_TRUE(cc->Inputs().Get(1).IsDone());
}

// A null set is reported here as an error status naming the argument, so the caller can handle it.
// The functions in the next test end the process instead.
TEST(DefaultInputStreamHandlerTest, SetupWithoutShardsFailsAReturnCheck) {
  InputSide::Config config;
  config.streams = {"a"};
  InputSide input_side(config);
  EXPECT_THAT(input_side.handler()->SetupInputShards(nullptr),
              StatusIs(absl::StatusCode::kInternal, HasSubstr("input_shards")));
}

TEST(DefaultInputStreamHandlerDeathTest, ClearingNoContextIsFatal) {
  InputSide::Config config;
  config.streams = {"a"};
  InputSide input_side(config);
  // EXPECT_DEATH runs its statement in a child process. The fixture in this process is unchanged,
  // so it can be used again for the next check.
  EXPECT_DEATH(input_side.handler()->ClearCurrentInputs(nullptr),
               "Check failed: calculator_context");
  EXPECT_DEATH(input_side.handler()->UpdateInputShardHeaders(nullptr),
               "Check failed: input_shards");
}

TEST(DefaultInputStreamHandlerDeathTest, FillingThatWouldDropPacketsIsFatal) {
  InputSide::Config config;
  config.streams = {"a"};
  InputSide input_side(config);
  input_side.Apply("A@5 A@10");
  SyncSetAccess::SyncSet sync_set(input_side.handler(), {0});
  InputStreamShardSet* inputs =
      &input_side.context_manager()->GetDefaultCalculatorContext()->Inputs();
  // Filling at 10 would have to skip the packet at 5, which is the one dropped packet in the
  // message. The pattern is a regular expression inside a string literal, hence the doubled
  // backslashes.
  EXPECT_DEATH(sync_set.FillInputSet(Timestamp(10), inputs),
               "num_packets_dropped == 0.*Dropped 1 packet\\(s\\) on input "
               "stream \"a\"\\.");
  EXPECT_DEATH(sync_set.FillInputSet(Timestamp::Done(), inputs),
               "Check failed: input_timestamp.IsAllowedInStream\\(\\)");
  // Uses 5, a timestamp that could be filled, so that the null set is the only reason left for the
  // failure.
  EXPECT_DEATH(sync_set.FillInputSet(Timestamp(5), nullptr),
               "Check failed: input_set");
}

// Two headers bring the count of missing headers from 2 to 0. A third one has nothing left to
// count down and fails the check.
TEST(DefaultInputStreamHandlerDeathTest, HeaderBeyondTheCountIsFatal) {
  InputSide::Config config;
  config.streams = {"a", "b"};
  InputSide input_side(config);
  input_side.handler()->SetHeader(0, MakePacket<int>(1));
  input_side.handler()->SetHeader(1, MakePacket<int>(2));
  EXPECT_DEATH(input_side.handler()->SetHeader(0, MakePacket<int>(3)),
               "unset_header_count_ > 0");
}

// One producer thread writes packets and bounds through an output stream
// manager into the handler; one consumer thread schedules and consumes
// invocations as the node would. Every packet must arrive once, in order.
TEST(DefaultInputStreamHandlerTest, ProducerAndConsumerThreadsLoseNothing) {
  constexpr int kNumPackets = 20000;
  InputSide::Config config;
  config.streams = {"a"};
  InputSide input_side(config);

  // Guards pending_notifications, queue_full and errors, which both threads reach. scheduled needs
  // no lock: its callback runs inside ScheduleInvocations(), which only the consumer calls.
  quorvanta::Mutex mutex;
  int pending_notifications = 0;
  std::vector<CalculatorContext*> scheduled;
  std::vector<absl::Status> errors;
  // Replaces the fixture's callbacks before any packet is sent, because its plain counters and
  // vectors are not meant for two threads.
  input_side.handler()->PrepareForRun(
      [] {},
      [&] {
        quorvanta::MutexLock lock(&mutex);
        ++pending_notifications;
      },
      [&](CalculatorContext* cc) { scheduled.push_back(cc); },
      [&](absl::Status status) {
        quorvanta::MutexLock lock(&mutex);
        errors.push_back(status);
      });
  // A small queue limit makes the producer wait for the consumer now and then.
  bool queue_full = false;
  // Both callbacks read the stream's state under the lock and do not store a fixed true or false.
  // The two can run on different threads and take the lock in either order; whichever comes last
  // still writes the state as it is at that moment.
  input_side.handler()->SetQueueSizeCallbacks(
      [&](InputStreamManager* stream, bool*) {
        quorvanta::MutexLock lock(&mutex);
        queue_full = stream->IsFull();
      },
      [&](InputStreamManager* stream, bool*) {
        quorvanta::MutexLock lock(&mutex);
        queue_full = stream->IsFull();
      });
  input_side.handler()->SetMaxQueueSize(16);

  PacketType any_type;
  any_type.SetAny();
  OutputStreamManager output;
  ASSERT_OK(output.Initialize("a", &any_type));
  // The 0 is the index of the handler's stream that receives what this output sends.
  output.AddMirror(input_side.handler(), 0);
  output.PrepareForRun([&](absl::Status status) {
    quorvanta::MutexLock lock(&mutex);
    errors.push_back(status);
  });

  std::thread producer([&] {
    OutputStreamShard shard;
    shard.SetSpec(output.Spec());
    for (int i = 0; i < kNumPackets; ++i) {
      {
        quorvanta::MutexLock lock(&mutex);
        // Waiting releases the mutex, so the callbacks can change queue_full meanwhile. The block
        // ends before anything is sent: propagation runs callbacks that lock the same mutex on
        // this thread, and holding it there would deadlock.
        mutex.AwaitWithTimeout(
            quorvanta::Condition(
                +[](bool* full) { return !*full; }, &queue_full),
            absl::Seconds(30));
      }
      output.ResetShard(&shard);
      // Every seventh step, i = 3, 10, 17 and so on, sends no packet. For i = 3 the bound becomes
      // 7, which states that nothing will come at 6.
      if (i % 7 == 3) {
        // A bound alone, skipping one timestamp.
        shard.SetNextTimestampBound(Timestamp(2 * i + 1));
      } else {
        shard.AddPacket(MakePacket<int>(i).At(Timestamp(2 * i)));
      }
      // Hands the step's packet or bound over to the handler, which is what sets off the
      // notifications the consumer waits for.
      output.PropagateUpdatesToMirrors(
          output.ComputeOutputTimestampBound(shard, Timestamp(2 * i)), &shard);
    }
    // Sends the final bound that reaches the consumer as an invocation at Done and ends its loop.
    output.Close();
  });

  std::vector<int> received;
  bool closed = false;
  while (!closed) {
    {
      quorvanta::MutexLock lock(&mutex);
      ASSERT_TRUE(
          mutex.AwaitWithTimeout(quorvanta::Condition(
                                     +[](int* pending) { return *pending > 0; },
                                     &pending_notifications),
                                 absl::Seconds(30)));
      // Reset before the queue is drained. A packet that arrives during draining raises the count
      // again, so the next wait returns at once and the packet is not overlooked.
      pending_notifications = 0;
    }
    // Several notifications may have been folded into one wake-up, so the consumer goes on until
    // the handler has nothing more to schedule.
    while (true) {
      Timestamp input_bound;
      scheduled.clear();
      if (!input_side.handler()->ScheduleInvocations(1, &input_bound)) break;
      CalculatorContext* cc = scheduled[0];
      if (cc->InputTimestamp() == Timestamp::Done()) {
        closed = true;
        break;
      }
      // A reference into the shard, valid only until ClearCurrentInputs() below, so every use of
      // it comes before that call.
      const Packet& packet = cc->Inputs().Get(cc->Inputs().BeginId()).Value();
      // Bounds alone must not cause a run, because processing of timestamp bounds is off; the
      // steps without a packet therefore never appear here.
      ASSERT_FALSE(packet.IsEmpty());
      // The producer sends value i at timestamp 2 * i, so this catches a payload that is paired
      // with the wrong timestamp.
      ASSERT_EQ(packet.Timestamp(), Timestamp(2 * packet.Get<int>()));
      received.push_back(packet.Get<int>());
      input_side.handler()->ClearCurrentInputs(cc);
    }
  }
  producer.join();

  std::vector<int> expected;
  for (int i = 0; i < kNumPackets; ++i) {
    // The same test the producer uses to leave out packets. Of the 20000 steps 2857 are bounds, so
    // 17143 values are expected, in rising order.
    if (i % 7 != 3) expected.push_back(i);
  }
  EXPECT_EQ(received, expected);
  quorvanta::MutexLock lock(&mutex);
  EXPECT_THAT(errors, IsEmpty());
}

}  // namespace
}  // namespace quorvanta
