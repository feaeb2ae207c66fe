/*
 * Builds whole calculator graphs from text configs, runs them and checks what a caller of
 * CalculatorGraph can see: delivered packets, returned statuses, side and service packets, queue
 * sizes and trace events. Small calculators registered at the top are named by the configs; some
 * of them reach back into the running test through file-level pointers, which a test sets to a
 * local object before packets flow and sets to null at its end. The usual order is Initialize,
 * attach observers or pollers, StartRun, add packets, close the inputs, WaitUntilDone, then
 * compare what a Collector gathered. The throttling, stream lookup and look-after-invocation
 * suites run the same seeded work with a switch on and off and require equal logs.
 */
#include "quorvanta/framework/calculator_graph.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "quorvanta/framework/calculator_base.h"
#include "quorvanta/framework/calculator_context.h"
#include "quorvanta/framework/calculator_contract.h"
#include "quorvanta/framework/calculator_node.h"
#include "quorvanta/framework/calculator_registry.h"
#include "quorvanta/framework/deps/framework_registries.h"
#include "quorvanta/framework/deps/mutex.h"
#include "quorvanta/framework/deps/notification.h"
#include "quorvanta/framework/deps/registration.h"
#include "quorvanta/framework/deps/status.h"
#include "quorvanta/framework/graph_service.h"
#include "quorvanta/framework/input_stream_handler.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/port/parse_text_proto.h"
#include "quorvanta/framework/profiler/graph_profiler.h"
#include "quorvanta/framework/profiler/graph_tracer.h"
#include "quorvanta/framework/status_handler.h"
#include "quorvanta/framework/thread_pool_executor.h"
#include "quorvanta/framework/timestamp.h"
#include "quorvanta/framework/tool/status_util.h"
#include "quorvanta/testing/captured_log.h"
#include "quorvanta/testing/status_matchers.h"

namespace quorvanta {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::SizeIs;

// The heading that stands before the errors of a failed run. It ends in a newline, so splitting a
// status message on newlines gives the heading as element 0 and the first error as element 1. The
// tests that count errors by lines depend on that.
constexpr char kRunPrefix[] = "CalculatorGraph::Run() failed in Run: \n";

// With QUORVANTA_TEST_GENERAL_PATHS set, the whole test program runs with the
// throttling and graph input stream lookup fast paths off, so every suite here
// also tests the general paths.
const bool kGeneralPathsOnly = [] {
  // getenv returns null only when the variable does not exist, so setting it to any value, even
  // "0", selects the general paths. The lambda runs while the program's globals are initialized,
  // so the three switches are already off when the first test starts. Code below that changes a
  // switch puts back the value it found, not true, to keep this choice in force.
  if (std::getenv("QUORVANTA_TEST_GENERAL_PATHS") == nullptr) return false;
  CalculatorGraph::SetThrottlingFastPathsForTesting(false);
  CalculatorGraph::SetGraphInputStreamLookupFastPathForTesting(false);
  CalculatorNode::SetLookAfterInvocationForTesting(false);
  return true;
}();

// Bad text ends the whole test program through CHECK, with the text printed, instead of failing
// one test. Callers can therefore take the returned config as parsed, and an error from Initialize
// is about the content of the config, not its syntax.
CalculatorGraphConfig ParseConfig(const std::string& text) {
  CalculatorGraphConfig config;
  CHECK(ParseTextProto(text, &config)) << text;
  return config;
}

// ---------------------------------------------------------------------------
// Test calculators.

// Fails every Process with InvalidArgument (or with the code of `kCode`).
template <absl::StatusCode kCode>
class FailingCalculatorBase : public CalculatorBase {
 public:
  // Loops over the inputs instead of naming index 0, so a node may have any number of them and
  // take any packet type. No output is declared, which makes the calculator a sink.
  static absl::Status GetContract(CalculatorContract* cc) {
    for (PacketType& type : cc->Inputs()) type.SetAny();
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext*) override {
    // The message is the same for both codes, so a test tells failing nodes apart by the node name
    // the framework puts in front, as in: Calculator::Process() for node "failer" failed: failing
    // on purpose.
    return absl::Status(kCode, "failing on purpose");
  }
};
using GraphTestFailingCalculator =
    FailingCalculatorBase<absl::StatusCode::kInvalidArgument>;
using GraphTestNotFoundCalculator =
    FailingCalculatorBase<absl::StatusCode::kNotFound>;
// The aliases give the two template instances plain names, and those names are what the configs
// write in their calculator fields.
QUORVANTA_REGISTER_CALCULATOR(GraphTestFailingCalculator);
QUORVANTA_REGISTER_CALCULATOR(GraphTestNotFoundCalculator);

// A rendezvous of a fixed number of threads.
class Rendezvous {
 public:
  // Good for one meeting only, because the count goes down and is not reset. With a count of 2 the
  // first thread brings it to 1 and waits; the second brings it to 0, passes at once and lets the
  // first go. Later arrivals pass without waiting. If fewer threads than the count arrive, those
  // that did wait forever.
  explicit Rendezvous(int count) : remaining_(count) {}
  void Arrive() {
    MutexLock lock(&mutex_);
    --remaining_;
    // Await gives up the mutex while it waits; otherwise the next thread could not enter Arrive to
    // lower the count. The unary plus turns the lambda into a plain function pointer, so the count
    // has to come in through the pointer argument. The test is for zero or less, not zero alone,
    // because extra arrivals take the count below zero.
    mutex_.Await(Condition(
        +[](int* remaining) { return *remaining <= 0; }, &remaining_));
  }

 private:
  Mutex mutex_;
  int remaining_;
};

// Two nodes that fail together: each waits for the other inside Process.
Rendezvous* failing_pair_rendezvous = nullptr;
// Neither node can return its error until the other is inside Process too. Without the meeting,
// the first error could end the run before the second node is called, and only one error would be
// reported. Both nodes need a thread of their own: on a single thread the first one would block in
// Arrive and the second would never start.
template <absl::StatusCode kCode>
class PairFailingCalculatorBase : public FailingCalculatorBase<kCode> {
 public:
  absl::Status Process(CalculatorContext* cc) override {
    failing_pair_rendezvous->Arrive();
    // The call names the base class, which bypasses virtual dispatch; a plain call to Process
    // would enter this override again and arrive a second time.
    return FailingCalculatorBase<kCode>::Process(cc);
  }
};
using GraphTestPairFailingCalculator =
    PairFailingCalculatorBase<absl::StatusCode::kInvalidArgument>;
using GraphTestPairNotFoundCalculator =
    PairFailingCalculatorBase<absl::StatusCode::kNotFound>;
QUORVANTA_REGISTER_CALCULATOR(GraphTestPairFailingCalculator);
QUORVANTA_REGISTER_CALCULATOR(GraphTestPairNotFoundCalculator);

// Sums the ints of all its inputs at one timestamp; every input must have a
// packet there.
class GraphTestSumCalculator : public CalculatorBase {
 public:
  // The int type declared here is what lets the graph turn away a string packet when it is added
  // to a graph input stream that feeds this node. WrongPacketTypeIsAnErrorAndLosesNothing depends
  // on it.
  static absl::Status GetContract(CalculatorContract* cc) {
    for (PacketType& type : cc->Inputs()) type.Set<int>();
    cc->Outputs().Index(0).Set<int>();
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override {
    int sum = 0;
    for (const InputStreamShard& input : cc->Inputs()) {
      // A missing packet is an error and is not counted as zero. A join that runs before its
      // inputs are in step therefore fails the run with the timestamp, instead of giving a sum
      // that is merely too small.
      if (input.IsEmpty()) {
        return absl::InternalError(
            absl::StrCat("missing input at ", cc->InputTimestamp().Value()));
      }
      sum += input.Value().Get<int>();
    }
    // The sum keeps the timestamp of its inputs. With a single input the value comes out
    // unchanged, so a counting sequence on the input is still one on the output.
    cc->Outputs().Index(0).AddPacket(
        MakePacket<int>(sum).At(cc->InputTimestamp()));
    return absl::OkStatus();
  }
};
QUORVANTA_REGISTER_CALCULATOR(GraphTestSumCalculator);

// Emits the ints 0 .. COUNT-1 at timestamps 0 .. COUNT-1, one per Process.
class GraphTestCountingSourceCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->InputSidePackets().Tag("COUNT").Set<int>();
    cc->Outputs().Index(0).Set<int>();
    return absl::OkStatus();
  }
  absl::Status Open(CalculatorContext* cc) override {
    count_ = cc->InputSidePackets().Tag("COUNT").Get<int>();
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override {
    // StatusStop tells the graph that this source has finished; it is not reported as an error.
    // With COUNT 50, the calls with next_ at 0 to 49 each emit a packet and the following call
    // stops. The test comes before the output, so a count of 0 emits nothing.
    if (next_ == count_) return tool::StatusStop();
    cc->Outputs().Index(0).AddPacket(
        MakePacket<int>(next_).At(Timestamp(next_)));
    ++next_;
    return absl::OkStatus();
  }

 private:
  int count_ = 0;
  int next_ = 0;
};
QUORVANTA_REGISTER_CALCULATOR(GraphTestCountingSourceCalculator);

// Passes on the packets whose int is even, with offset 0: an odd packet
// moves only the output's bound, which the node reports when it next finds
// its input empty.
class GraphTestEvenFilterCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Inputs().Index(0).Set<int>();
    cc->Outputs().Index(0).Set<int>();
    return absl::OkStatus();
  }
  absl::Status Open(CalculatorContext* cc) override {
    // Offset 0 ties the output to the input's own timestamp, so a dropped odd packet still tells
    // later nodes that nothing will come at that time. Those bound changes, and not only the
    // packets, are what the look-after-invocation tests compare.
    cc->SetOffset(TimestampDiff(0));
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override {
    const Packet& packet = cc->Inputs().Index(0).Value();
    // The input packet is forwarded as it is, timestamp included. Comparing the remainder with 0
    // also sorts negative ints correctly, since an odd negative number leaves -1 and not 1. Zero
    // counts as even and passes.
    if (packet.Get<int>() % 2 == 0) cc->Outputs().Index(0).AddPacket(packet);
    return absl::OkStatus();
  }
};
QUORVANTA_REGISTER_CALCULATOR(GraphTestEvenFilterCalculator);

// What the slow and the blocking calculators share with a test.
struct ConsumerControl {
  // Input queues whose largest size is recorded while the consumer runs.
  std::vector<InputStreamManager*> watched;
  // Atomic because consumer nodes on executor threads and the test thread may both record a size.
  // It starts at 0 and only rises, so a new measurement needs a new ConsumerControl.
  std::atomic<int> largest_queue_size{0};
  // Notified when the first packet reaches the blocking calculator.
  Notification entered;
  // The blocking calculator waits for this before returning from Process.
  Notification release;

  // Called by the slow consumer in each Process and, in one test, by the adding thread after each
  // add. The watched list has no lock, so a test must fill it before the first packet flows and
  // leave it alone until the run is over. With an empty list the call does nothing.
  void SampleQueues() {
    for (InputStreamManager* stream : watched) {
      int size = stream->QueueSize();
      // Keeps the maximum without a lock. Say this thread read 4 and has size 7: if another thread
      // has stored 6 meanwhile, the exchange fails and puts 6 into largest, and 7 is tried again.
      // Had the other thread stored 9, the loop would end and 9 would stay. The weak exchange may
      // also fail for no reason, which the loop absorbs.
      int largest = largest_queue_size.load();
      while (size > largest &&
             !largest_queue_size.compare_exchange_weak(largest, size)) {
      }
    }
  }
};
// Points to a ConsumerControl that the test owns. The slow and the blocking calculators use it
// without a null check, so a test must set it before a packet can reach them and keep the object
// alive until the run has ended.
ConsumerControl* consumer_control = nullptr;

// Passes packets through after some work and samples the watched queues.
class GraphTestSlowPassThroughCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Inputs().Index(0).SetAny();
    // The output takes whatever type the input stream has, so the calculator can stand in front of
    // nodes with different packet types.
    cc->Outputs().Index(0).SetSameAs(&cc->Inputs().Index(0));
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override {
    // The sample is taken before the output is added and before the artificial work, at a moment
    // when the producer has had time to fill the queue again.
    consumer_control->SampleQueues();
    // Volatile keeps the optimizer from removing a loop whose result is not used, and the loop is
    // what makes this consumer slow. The sum of 0 to 1999 is 1999000, well inside the range of
    // int.
    volatile int sink = 0;
    for (int i = 0; i < 2000; ++i) sink = sink + i;
    cc->Outputs().Index(0).AddPacket(cc->Inputs().Index(0).Value());
    return absl::OkStatus();
  }
};
QUORVANTA_REGISTER_CALCULATOR(GraphTestSlowPassThroughCalculator);

// Passes packets through; the first Process waits until the test releases
// it.
class GraphTestBlockingCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Inputs().Index(0).SetAny();
    cc->Outputs().Index(0).SetSameAs(&cc->Inputs().Index(0));
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override {
    // A Notification may be notified only once, hence the check first. Checking and then notifying
    // is two steps, which is enough here because each test has one blocking node and its Process
    // calls follow one another.
    if (!consumer_control->entered.HasBeenNotified()) {
      consumer_control->entered.Notify();
    }
    // Once the test has notified release, this wait returns at once for good. Later packets, and
    // later runs with the same control, pass straight through; CancelMidRun uses that for its
    // second run.
    consumer_control->release.WaitForNotification();
    cc->Outputs().Index(0).AddPacket(cc->Inputs().Index(0).Value());
    return absl::OkStatus();
  }
};
QUORVANTA_REGISTER_CALCULATOR(GraphTestBlockingCalculator);

// A service and a calculator that needs it.
struct Greeting {
  // The default text lets a Greeting be created without arguments, which both std::make_shared in
  // the required service test and default initialization of a service need.
  std::string text = "hello";
};
// The three services have the same type and differ in name and rules. The required one fails a run
// unless a test supplies an object, the optional one may stay empty, and the last one allows the
// graph to create the object itself. The names matter because they appear in the error messages.
const GraphService<Greeting> kRequiredGreeting("test.required_greeting");
const GraphService<Greeting> kOptionalGreeting("test.optional_greeting");
const GraphService<Greeting> kDefaultGreeting(
    "test.default_greeting",
    GraphServiceDefaultInit::kAllowDefaultInitialization);

class GraphTestRequiredServiceCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->UseService(kRequiredGreeting);
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext*) override { return absl::OkStatus(); }
};
QUORVANTA_REGISTER_CALCULATOR(GraphTestRequiredServiceCalculator);

class GraphTestOptionalServiceCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    // Optional() makes a missing object acceptable, and the service packet then stays empty. The
    // request on the next line is not optional; it can be met without help from the test only
    // because that service allows default initialization.
    cc->UseService(kOptionalGreeting).Optional();
    cc->UseService(kDefaultGreeting);
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext*) override { return absl::OkStatus(); }
};
QUORVANTA_REGISTER_CALCULATOR(GraphTestOptionalServiceCalculator);

// A status handler that records what it is told.
struct StatusHandlerCall {
  GraphRunState state;
  absl::Status status;
};
// The handler appends through this pointer without a null check, so a test that configures the
// handler must set it before StartRun. There is no lock: the tests read the list only after the
// StartRun or WaitUntilDone call that led to the entry has returned.
std::vector<StatusHandlerCall>* status_handler_calls = nullptr;
bool status_handler_fails_before_run = false;

// Records which of the two hooks was called and with what status. The two lists of calls are told
// apart by state: BEFORE_RUN entries come from the hook that runs during StartRun, AFTER_RUN
// entries from the one that runs when the run ends.
class GraphTestStatusHandler : public internal::StaticAccessToStatusHandler {
 public:
  absl::Status FillExpectations(const QuorvantaOptions&,
                                PacketTypeSet*) override {
    return absl::OkStatus();
  }
  absl::Status HandlePreRunStatus(const QuorvantaOptions&, const PacketSet&,
                                  const absl::Status& status) override {
    status_handler_calls->push_back({BEFORE_RUN, status});
    // The switch is looked at only after the call has been recorded, so a refused start shows up
    // in the list as well. The status returned here becomes the error of StartRun.
    if (status_handler_fails_before_run) {
      return absl::FailedPreconditionError("not today");
    }
    return absl::OkStatus();
  }
  absl::Status HandleStatus(const QuorvantaOptions&, const PacketSet&,
                            const absl::Status& status) override {
    status_handler_calls->push_back({AFTER_RUN, status});
    return absl::OkStatus();
  }
};
// The string is the key under which a config's status_handler field finds the class, so it must
// match the text used in the configs below.
QUORVANTA_REGISTER_CLASS(StatusHandlerRegistry, "GraphTestStatusHandler",
                         GraphTestStatusHandler);

// ---------------------------------------------------------------------------
// Helpers.

// A chain of `length` PassThroughCalculators from "in" to "out".
std::string PassThroughChain(int length, const std::string& head = "") {
  // With length 3 the nodes are joined as in, s0, s1, out; with length 1 a single node goes from
  // "in" to "out". The head is put in front with no separator, so one that ends in a number needs
  // a trailing space: "max_queue_size: 0 " would otherwise run into the word input_stream. It may
  // bring its own nodes and streams too.
  std::string text = head + R"(input_stream: "in" output_stream: "out" )";
  std::string previous = "in";
  for (int i = 0; i < length; ++i) {
    // The last node writes "out" in place of a numbered name. This is why the length must be at
    // least 1: with no nodes, nothing would produce the declared output stream.
    const std::string next =
        i + 1 == length ? std::string("out") : absl::StrCat("s", i);
    absl::StrAppend(&text, R"(node { calculator: "PassThroughCalculator" )",
                    "input_stream: \"", previous, "\" output_stream: \"", next,
                    "\" }");
    previous = next;
  }
  return text;
}

// Collects the packets of an observed stream; thread-safe.
class Collector {
 public:
  // The callback holds a plain pointer to this collector, so the collector must outlive any run
  // that can still deliver packets. The callback stays attached between runs, so packets of a
  // second run are appended to those of the first unless Clear is called.
  std::function<absl::Status(const Packet&)> Callback() {
    return [this](const Packet& packet) {
      MutexLock lock(&mutex_);
      packets_.push_back(packet);
      return absl::OkStatus();
    };
  }
  // Returns a copy made under the lock, so the caller can walk through it without a lock even
  // while the graph is still delivering.
  std::vector<Packet> packets() {
    MutexLock lock(&mutex_);
    return packets_;
  }
  // Timestamps and int values as "t:v" strings.
  std::vector<std::string> IntPackets() {
    // Goes through packets() and takes no lock itself, because packets() locks the same mutex. An
    // int 7 at timestamp 3 becomes "3:7". The packets must hold ints, since Get is called on each
    // of them without a type check.
    std::vector<std::string> result;
    for (const Packet& packet : packets()) {
      result.push_back(
          absl::StrCat(packet.Timestamp().Value(), ":", packet.Get<int>()));
    }
    return result;
  }
  void Clear() {
    MutexLock lock(&mutex_);
    packets_.clear();
  }

 private:
  Mutex mutex_;
  std::vector<Packet> packets_;
};

// True when `packets` holds the ints 0 .. count-1 at timestamps 0 ..
// count-1, in order.
::testing::AssertionResult IsCountingSequence(
    const std::vector<Packet>& packets, int count) {
  // The size is compared first so that the indexing in the loop stays in range. The failure
  // messages name the count or the first packet that differs, which tells a lost packet from a
  // swapped one.
  if (static_cast<int>(packets.size()) != count) {
    return ::testing::AssertionFailure()
           << packets.size() << " packets instead of " << count;
  }
  for (int i = 0; i < count; ++i) {
    if (packets[i].Timestamp() != Timestamp(i) || packets[i].Get<int>() != i) {
      return ::testing::AssertionFailure()
             << "packet " << i << " is " << packets[i].Get<int>() << " at "
             << packets[i].Timestamp().DebugString();
    }
  }
  return ::testing::AssertionSuccess();
}

// The input stream queue of the node that reads `stream` (its first reader).
InputStreamManager* ReaderQueue(CalculatorGraph* graph,
                                const std::string& stream) {
  // Works for graph input streams as well as for streams written by a node, as long as somebody
  // reads the stream; a stream that is unknown or has no reader ends the program. A mirror pairs a
  // reader's input stream handler with the id of the stream inside it. The queue belongs to the
  // graph, so the pointer must not be used after the graph is gone.
  OutputStreamManager* manager = graph->FindOutputStreamManager(stream);
  CHECK(manager);
  CHECK(!manager->mirrors().empty());
  const OutputStreamManager::Mirror& mirror = manager->mirrors().front();
  return mirror.input_stream_handler->GetInputStreamManager(mirror.id);
}

// The input stream queues of every node that reads `stream`.
std::vector<InputStreamManager*> ReaderQueues(CalculatorGraph* graph,
                                              const std::string& stream) {
  // Unlike ReaderQueue, this returns an empty list for a stream that exists but has no reader, so
  // a caller that relies on the readers should check the size first, as the slow consumer test
  // does.
  std::vector<InputStreamManager*> queues;
  for (const OutputStreamManager::Mirror& mirror :
       graph->FindOutputStreamManager(stream)->mirrors()) {
    queues.push_back(
        mirror.input_stream_handler->GetInputStreamManager(mirror.id));
  }
  return queues;
}

// ---------------------------------------------------------------------------
// Initialization and executors.

TEST(CalculatorGraphInitTest, InitializesOnlyOnce) {
  // The second config is the same as the first and valid by itself, so the refusal can come only
  // from the state of the graph.
  CalculatorGraph graph;
  ASSERT_OK(graph.Initialize(ParseConfig(PassThroughChain(1))));
  EXPECT_THAT(graph.Initialize(ParseConfig(PassThroughChain(1))),
              StatusIs(absl::StatusCode::kInternal,
                       HasSubstr("CalculatorGraph can be initialized only "
                                 "once.")));
}

TEST(CalculatorGraphInitTest, CallsBeforeInitializeFail) {
  CalculatorGraph graph;
  // One matcher serves the three calls, so they have to agree on code and wording. The poller call
  // returns a value or a status, hence the extra status() there.
  const auto not_initialized =
      StatusIs(absl::StatusCode::kInternal,
               HasSubstr("CalculatorGraph is not initialized."));
  EXPECT_THAT(graph.StartRun({}), not_initialized);
  EXPECT_THAT(graph.ObserveOutputStream(
                  "out", [](const Packet&) { return absl::OkStatus(); }),
              not_initialized);
  EXPECT_THAT(graph.AddOutputStreamPoller("out").status(), not_initialized);
}

TEST(CalculatorGraphInitTest, InvalidConfigurationFailsAndLeavesGraphUnused) {
  CalculatorGraph graph;
  EXPECT_FALSE(
      graph.Initialize(ParseConfig(R"(node { calculator: "NoSuchThing" })"))
          .ok());
  // After a failed Initialize the graph must behave like one that was never initialized, and not
  // run with whatever had been set up before the error.
  EXPECT_THAT(graph.StartRun({}), StatusIs(absl::StatusCode::kInternal));
}

TEST(CalculatorGraphInitTest, ConstructorWithConfigInitializes) {
  CalculatorGraph graph(ParseConfig(PassThroughChain(2)));
  // A constructor cannot return a status, so the stream lookup is what shows that the config was
  // taken. "s0" does exist in this chain of two, between the nodes, but a node writes it, so it
  // does not count as an input stream of the graph.
  EXPECT_TRUE(graph.HasInputStream("in"));
  EXPECT_FALSE(graph.HasInputStream("s0"));
  ASSERT_OK(graph.StartRun({}));
  ASSERT_OK(graph.CloseAllInputStreams());
  EXPECT_OK(graph.WaitUntilDone());
}

TEST(CalculatorGraphInitTest, InitializesARegisteredGraphType) {
  CalculatorGraphConfig chain = ParseConfig(PassThroughChain(2));
  // The type name set here is the key under which Initialize finds the graph: the config goes in
  // as one of a list, and the last argument picks the entry to run. The node count of 2 shows that
  // the chain itself was chosen and expanded.
  chain.set_type("GraphTestChain");
  CalculatorGraph graph;
  ASSERT_OK(graph.Initialize({chain}, {}, {}, "GraphTestChain"));
  EXPECT_TRUE(graph.HasInputStream("in"));
  EXPECT_EQ(graph.Config().node_size(), 2);
  Collector collector;
  ASSERT_OK(graph.ObserveOutputStream("out", collector.Callback()));
  ASSERT_OK(graph.StartRun({}));
  ASSERT_OK(
      graph.AddPacketToInputStream("in", MakePacket<int>(3).At(Timestamp(3))));
  ASSERT_OK(graph.CloseAllInputStreams());
  ASSERT_OK(graph.WaitUntilDone());
  EXPECT_THAT(collector.IntPackets(), ElementsAre("3:3"));
}

// Observers and pollers are separate ways to attach to a stream, so both are tried with a name the
// graph lacks.
TEST(CalculatorGraphInitTest, UnknownOutputStreamCannotBeObserved) {
  CalculatorGraph graph;
  ASSERT_OK(graph.Initialize(ParseConfig(PassThroughChain(1))));
  EXPECT_THAT(
      graph.ObserveOutputStream("nope",
                                [](const Packet&) { return absl::OkStatus(); }),
      StatusIs(absl::StatusCode::kNotFound,
               HasSubstr("Unable to attach observer to output stream \"nope\" "
                         "because it doesn't exist.")));
  EXPECT_THAT(graph.AddOutputStreamPoller("nope").status(),
              StatusIs(absl::StatusCode::kNotFound));
}

TEST(CalculatorGraphExecutorTest, SetExecutorRules) {
  // One executor object is used for each name here, which brings out the rules. Reserved names are
  // refused whatever the object is. Setting "mine" twice to the same object is accepted, while a
  // different object under that name is not. After Initialize, even an unused name is too late.
  auto executor = std::make_shared<ThreadPoolExecutor>(1);
  for (const char* reserved : {"default", "gpu", "__x"}) {
    CalculatorGraph graph;
    EXPECT_THAT(graph.SetExecutor(reserved, executor),
                StatusIs(absl::StatusCode::kInvalidArgument,
                         HasSubstr(absl::StrCat("\"", reserved,
                                                "\" is a reserved executor "
                                                "name."))));
  }
  CalculatorGraph graph;
  EXPECT_OK(graph.SetExecutor("mine", executor));
  EXPECT_OK(graph.SetExecutor("mine", executor));
  EXPECT_THAT(
      graph.SetExecutor("mine", std::make_shared<ThreadPoolExecutor>(1)),
      StatusIs(absl::StatusCode::kAlreadyExists,
               HasSubstr("SetExecutor must be called only once for "
                         "the executor \"mine\"")));
  ASSERT_OK(graph.Initialize(ParseConfig(PassThroughChain(1))));
  EXPECT_THAT(graph.SetExecutor("other", executor),
              StatusIs(absl::StatusCode::kInternal,
                       HasSubstr("SetExecutor can only be called before "
                                 "Initialize()")));
}

// One way to combine an executor entry in the config with a SetExecutor call. The executor_config
// text is put in front of a graph whose single node asks for the executor "mine", set_executor
// says whether the test provides that executor, and code and message are what Initialize should
// return.
struct ExecutorConfigCase {
  const char* name;
  const char* executor_config;
  bool set_executor;
  absl::StatusCode code;
  const char* message;
};

class CalculatorGraphExecutorConfigTest
    : public ::testing::TestWithParam<ExecutorConfigCase> {};

TEST_P(CalculatorGraphExecutorConfigTest, ConfiguredExecutors) {
  const ExecutorConfigCase& test_case = GetParam();
  CalculatorGraph graph;
  if (test_case.set_executor) {
    // This has to come before Initialize, which both refuses later calls and checks the config
    // entry against what has been provided.
    ASSERT_OK(
        graph.SetExecutor("mine", std::make_shared<ThreadPoolExecutor>(1)));
  }
  const std::string text = absl::StrCat(test_case.executor_config,
                                        R"(input_stream: "in"
         node { calculator: "PassThroughCalculator" executor: "mine"
                input_stream: "in" output_stream: "out" })");
  absl::Status status = graph.Initialize(ParseConfig(text));
  EXPECT_THAT(status, StatusIs(test_case.code, HasSubstr(test_case.message)));
  // Cases that expect an error are finished here. The others go on to send a packet through, which
  // shows that the executor not only passed the check but also runs the node.
  if (!status.ok()) return;
  Collector collector;
  ASSERT_OK(graph.ObserveOutputStream("out", collector.Callback()));
  ASSERT_OK(graph.StartRun({}));
  ASSERT_OK(
      graph.AddPacketToInputStream("in", MakePacket<int>(0).At(Timestamp(0))));
  ASSERT_OK(graph.CloseAllInputStreams());
  ASSERT_OK(graph.WaitUntilDone());
  EXPECT_THAT(collector.IntPackets(), ElementsAre("0:0"));
}

// The rule behind the cases: an executor named in the config comes from exactly one place. Either
// the entry has a type and the graph creates it, or the entry has none and SetExecutor provides
// it. Neither and both are errors. A type alone is also not enough for a thread pool, which needs
// num_threads in its options.
INSTANTIATE_TEST_SUITE_P(
    Cases, CalculatorGraphExecutorConfigTest,
    ::testing::Values(
        ExecutorConfigCase{"NoTypeNotProvided", R"(executor { name: "mine" })",
                           false, absl::StatusCode::kInvalidArgument,
                           "ExecutorConfig for \"mine\" does not have a "
                           "\"type\" field. The executor \"mine\" must be "
                           "provided to the graph with a "
                           "CalculatorGraph::SetExecutor() call."},
        ExecutorConfigCase{"NoTypeProvided", R"(executor { name: "mine" })",
                           true, absl::StatusCode::kOk, ""},
        ExecutorConfigCase{
            "TypeAndProvided",
            R"(executor { name: "mine" type: "ThreadPoolExecutor"
                 options { [quorvanta.ThreadPoolExecutorOptions.ext] {
                   num_threads: 1 } } })",
            true, absl::StatusCode::kInvalidArgument,
            "ExecutorConfig for \"mine\" has a \"type\" field but is also "
            "provided to the graph with a CalculatorGraph::SetExecutor() "
            "call."},
        ExecutorConfigCase{"Created",
                           R"(executor { name: "mine" type: "ThreadPoolExecutor"
                 options { [quorvanta.ThreadPoolExecutorOptions.ext] {
                   num_threads: 2 } } })",
                           false, absl::StatusCode::kOk, ""},
        ExecutorConfigCase{
            "BadOptions",
            R"(executor { name: "mine" type: "ThreadPoolExecutor" })", false,
            absl::StatusCode::kInvalidArgument, "num_threads"}),
    [](const ::testing::TestParamInfo<ExecutorConfigCase>& info) {
      // The case name becomes part of the test name, so it must be unique within the suite and
      // consist of letters and digits.
      return info.param.name;
    });

TEST(CalculatorGraphExecutorTest, ApplicationThreadRunsTheGraphOnTheCaller) {
  CalculatorGraph graph;
  ASSERT_OK(graph.Initialize(ParseConfig(PassThroughChain(
      3, R"(executor { type: "ApplicationThreadExecutor" } )"))));
  // No lock guards this vector, because with this executor the callbacks are expected to run on
  // the thread that calls into the graph. The comparison at the end checks that expectation for
  // each of the five packets.
  std::vector<std::thread::id> threads;
  ASSERT_OK(graph.ObserveOutputStream("out", [&threads](const Packet&) {
    threads.push_back(std::this_thread::get_id());
    return absl::OkStatus();
  }));
  ASSERT_OK(graph.StartRun({}));
  for (int i = 0; i < 5; ++i) {
    ASSERT_OK(graph.AddPacketToInputStream(
        "in", MakePacket<int>(i).At(Timestamp(i))));
  }
  ASSERT_OK(graph.CloseAllInputStreams());
  ASSERT_OK(graph.WaitUntilDone());
  ASSERT_THAT(threads, SizeIs(5));
  for (const std::thread::id& id : threads) {
    EXPECT_EQ(id, std::this_thread::get_id());
  }
}

TEST(CalculatorGraphExecutorTest, ProvidedDefaultExecutorRunsTheNodes) {
  CalculatorGraph graph;
  auto executor = std::make_shared<ThreadPoolExecutor>(2);
  ASSERT_OK(graph.SetExecutor("", executor));
  ASSERT_OK(graph.Initialize(ParseConfig(PassThroughChain(2))));
  Collector collector;
  ASSERT_OK(graph.ObserveOutputStream("out", collector.Callback()));
  ASSERT_OK(graph.StartRun({}));
  ASSERT_OK(
      graph.AddPacketToInputStream("in", MakePacket<int>(4).At(Timestamp(4))));
  ASSERT_OK(graph.CloseAllInputStreams());
  ASSERT_OK(graph.WaitUntilDone());
  EXPECT_THAT(collector.IntPackets(), ElementsAre("4:4"));
}

// ---------------------------------------------------------------------------
// End-to-end runs.

TEST(CalculatorGraphRunTest, ChainOfTenCarriesAHundredThousandPacketsInOrder) {
  // Value and timestamp are both i, so a packet that is lost, doubled or out of place makes
  // IsCountingSequence fail and name the count or the index.
  constexpr int kCount = 100000;
  CalculatorGraph graph;
  ASSERT_OK(graph.Initialize(ParseConfig(PassThroughChain(10))));
  Collector collector;
  ASSERT_OK(graph.ObserveOutputStream("out", collector.Callback()));
  ASSERT_OK(graph.StartRun({}));
  for (int i = 0; i < kCount; ++i) {
    Packet packet = MakePacket<int>(i).At(Timestamp(i));
    ASSERT_OK(graph.AddPacketToInputStream("in", std::move(packet)));
  }
  ASSERT_OK(graph.CloseInputStream("in"));
  ASSERT_OK(graph.WaitUntilDone());
  EXPECT_TRUE(IsCountingSequence(collector.packets(), kCount));
}

TEST(CalculatorGraphRunTest, FanOutToEightAndSynchronisedJoin) {
  constexpr int kCount = 1000;
  std::string text = R"(input_stream: "in" output_stream: "sum"
                        num_threads: 4 )";
  // The join's text grows in step with the branches, so its inputs match the branch names, and it
  // is appended once the loop is done.
  std::string join = R"(node { calculator: "GraphTestSumCalculator" )";
  for (int i = 0; i < 8; ++i) {
    absl::StrAppend(&text, R"(node { calculator: "PassThroughCalculator" )",
                    R"(input_stream: "in" output_stream: "branch)", i, "\" }");
    absl::StrAppend(&join, "input_stream: \"branch", i, "\" ");
  }
  absl::StrAppend(&text, join, R"(output_stream: "sum" })");
  CalculatorGraph graph;
  ASSERT_OK(graph.Initialize(ParseConfig(text)));
  Collector collector;
  ASSERT_OK(graph.ObserveOutputStream("sum", collector.Callback()));
  ASSERT_OK(graph.StartRun({}));
  for (int i = 0; i < kCount; ++i) {
    ASSERT_OK(graph.AddPacketToInputStream(
        "in", MakePacket<int>(i).At(Timestamp(i))));
  }
  ASSERT_OK(graph.CloseAllInputStreams());
  ASSERT_OK(graph.WaitUntilDone());
  std::vector<Packet> sums = collector.packets();
  ASSERT_THAT(sums, SizeIs(kCount));
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(sums[i].Timestamp(), Timestamp(i));
    // Each of the eight branches carries the same i, so the join must give 8 * i at timestamp i,
    // for instance 24 at timestamp 3. Four threads let the branches run out of step, and the sum
    // calculator fails the run if it is called before all of its inputs have arrived.
    EXPECT_EQ(sums[i].Get<int>(), 8 * i);
  }
}

TEST(CalculatorGraphRunTest, SourceNodeFeedsAPollerThroughRun) {
  CalculatorGraph graph;
  ASSERT_OK(graph.Initialize(ParseConfig(R"(
      input_side_packet: "count"
      node { calculator: "GraphTestCountingSourceCalculator"
             input_side_packet: "COUNT:count" output_stream: "numbers" }
      node { calculator: "PassThroughCalculator"
             input_stream: "numbers" output_stream: "out" })")));
  // The poller has to be attached before the run begins. Run may be used here because the config
  // has no graph input stream that somebody would have to close, and it returns only when the
  // source has stopped. The loop below then takes the queued packets until Next returns false.
  ASSERT_OK_AND_ASSIGN(OutputStreamPoller poller,
                       graph.AddOutputStreamPoller("out"));
  ASSERT_OK(graph.Run({{"count", MakePacket<int>(50)}}));
  std::vector<Packet> packets;
  Packet packet;
  while (poller.Next(&packet)) packets.push_back(packet);
  EXPECT_TRUE(IsCountingSequence(packets, 50));
}

TEST(CalculatorGraphRunTest, SidePacketsPassThroughAndComeOut) {
  CalculatorGraph graph;
  ASSERT_OK(graph.Initialize(ParseConfig(R"(
      input_side_packet: "greeting"
      output_side_packet: "echo"
      node { calculator: "PassThroughCalculator"
             input_side_packet: "greeting" output_side_packet: "echo" })")));
  // Two different errors are kept apart: a side packet that the config declares but no run has
  // produced yet is unavailable, while a name the config does not know is not found.
  EXPECT_THAT(graph.GetOutputSidePacket("echo").status(),
              StatusIs(absl::StatusCode::kUnavailable,
                       HasSubstr("The output side packet \"echo\" is "
                                 "unavailable.")));
  EXPECT_THAT(graph.GetOutputSidePacket("nope").status(),
              StatusIs(absl::StatusCode::kNotFound,
                       HasSubstr("Unable to get the output side packet "
                                 "\"nope\" because it doesn't exist.")));
  ASSERT_OK(graph.Run({{"greeting", MakePacket<std::string>("hi")}}));
  ASSERT_OK_AND_ASSIGN(Packet echo, graph.GetOutputSidePacket("echo"));
  EXPECT_EQ(echo.Get<std::string>(), "hi");
  // A new run with a new packet replaces it.
  ASSERT_OK(graph.Run({{"greeting", MakePacket<std::string>("ho")}}));
  ASSERT_OK_AND_ASSIGN(echo, graph.GetOutputSidePacket("echo"));
  EXPECT_EQ(echo.Get<std::string>(), "ho");
}

TEST(CalculatorGraphRunTest, MissingSidePacketFailsStartRun) {
  CalculatorGraph graph;
  ASSERT_OK(graph.Initialize(ParseConfig(R"(
      input_side_packet: "greeting"
      output_side_packet: "echo"
      node { calculator: "PassThroughCalculator"
             input_side_packet: "greeting" output_side_packet: "echo" })")));
  // The failed start must not leave the graph half started, or the next Run, with the side packet
  // supplied, would fail as well.
  EXPECT_FALSE(graph.Run({}).ok());
  // The graph can still run.
  EXPECT_OK(graph.Run({{"greeting", MakePacket<std::string>("hi")}}));
}

TEST(CalculatorGraphRunTest, FailingCalculatorErrorReachesWaitUntilDone) {
  CalculatorGraph graph;
  ASSERT_OK(graph.Initialize(ParseConfig(R"(
      input_stream: "in"
      node { name: "failer" calculator: "GraphTestFailingCalculator"
             input_stream: "in" })")));
  ASSERT_OK(graph.StartRun({}));
  ASSERT_OK(
      graph.AddPacketToInputStream("in", MakePacket<int>(1).At(Timestamp(1))));
  ASSERT_OK(graph.CloseAllInputStreams());
  // The complete message is compared, so this pins the layout: the heading of the run, then the
  // failing method and the node's name, then the calculator's own text.
  EXPECT_THAT(graph.WaitUntilDone(),
              StatusIs(absl::StatusCode::kInvalidArgument,
                       std::string(kRunPrefix) +
                           "Calculator::Process() for node \"failer\" failed: "
                           "failing on purpose"));
}

// The first node fails with InvalidArgument in each case; second_calculator chooses the code of
// the other. When the two codes agree the combined status keeps the code, and when they differ it
// becomes kUnknown.
struct TwoFailuresCase {
  const char* name;
  const char* second_calculator;
  absl::StatusCode code;
};

class CalculatorGraphTwoFailuresTest
    : public ::testing::TestWithParam<TwoFailuresCase> {};

TEST_P(CalculatorGraphTwoFailuresTest, ErrorsAreCombined) {
  // The count must equal the number of pair nodes in the config, and the executor's num_threads of
  // 2 must give each of them a thread. With one thread the first node would wait inside Process
  // forever.
  Rendezvous rendezvous(2);
  failing_pair_rendezvous = &rendezvous;
  CalculatorGraph graph;
  ASSERT_OK(graph.Initialize(ParseConfig(absl::StrCat(
      R"(input_stream: "in"
         executor { options { [quorvanta.ThreadPoolExecutorOptions.ext] {
           num_threads: 2 } } }
         node { name: "first" calculator: "GraphTestPairFailingCalculator"
                input_stream: "in" }
         node { name: "second" calculator: ")",
      GetParam().second_calculator, R"(" input_stream: "in" })"))));
  ASSERT_OK(graph.StartRun({}));
  ASSERT_OK(
      graph.AddPacketToInputStream("in", MakePacket<int>(1).At(Timestamp(1))));
  ASSERT_OK(graph.CloseAllInputStreams());
  absl::Status status = graph.WaitUntilDone();
  EXPECT_EQ(status.code(), GetParam().code);
  std::vector<std::string> lines = absl::StrSplit(status.message(), '\n');
  // One heading line and one line for each failing node. Checking the size first keeps the
  // indexing below in range.
  ASSERT_THAT(lines, SizeIs(3)) << status;
  EXPECT_EQ(lines[0], "CalculatorGraph::Run() failed in Run: ");
  // Either node may report first, so the error lines are sorted to get a fixed order, in which
  // "first" comes before "second". The sort starts at the second element to leave the heading
  // where it is.
  std::sort(lines.begin() + 1, lines.end());
  EXPECT_EQ(lines[1],
            "Calculator::Process() for node \"first\" failed: failing on "
            "purpose");
  EXPECT_EQ(lines[2],
            "Calculator::Process() for node \"second\" failed: failing on "
            "purpose");
  failing_pair_rendezvous = nullptr;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CalculatorGraphTwoFailuresTest,
    ::testing::Values(TwoFailuresCase{"SameCode",
                                      "GraphTestPairFailingCalculator",
                                      absl::StatusCode::kInvalidArgument},
                      TwoFailuresCase{"DifferentCodes",
                                      "GraphTestPairNotFoundCalculator",
                                      absl::StatusCode::kUnknown}),
    [](const ::testing::TestParamInfo<TwoFailuresCase>& info) {
      return info.param.name;
    });

TEST(CalculatorGraphRunTest, SameGraphRunsThreeTimesInARow) {
  CalculatorGraph graph;
  ASSERT_OK(graph.Initialize(ParseConfig(PassThroughChain(3))));
  Collector collector;
  ASSERT_OK(graph.ObserveOutputStream("out", collector.Callback()));
  for (int run = 0; run < 3; ++run) {
    // The observer stays attached for the three runs. Without the Clear, the second run would be
    // judged on 200 packets instead of its own 100. Reusing timestamps 0 to 99 also shows that the
    // bounds of the input stream start afresh with each run.
    collector.Clear();
    ASSERT_OK(graph.StartRun({}));
    for (int i = 0; i < 100; ++i) {
      ASSERT_OK(graph.AddPacketToInputStream(
          "in", MakePacket<int>(i).At(Timestamp(i))));
    }
    ASSERT_OK(graph.CloseAllInputStreams());
    ASSERT_OK(graph.WaitUntilDone());
    EXPECT_TRUE(IsCountingSequence(collector.packets(), 100)) << "run " << run;
  }
}

TEST(CalculatorGraphRunTest, FailedRunIsFollowedByACleanOne) {
  CalculatorGraph graph;
  ASSERT_OK(graph.Initialize(ParseConfig(R"(
      input_stream: "in"
      node { name: "failer" calculator: "GraphTestFailingCalculator"
             input_stream: "in" })")));
  // The same failure twice in a row: an error left over from the first run would give the second
  // message three lines instead of the heading and one error. The third run adds no packet, so the
  // failing Process is not called and the run has to end well.
  for (int run = 0; run < 2; ++run) {
    ASSERT_OK(graph.StartRun({}));
    ASSERT_OK(graph.AddPacketToInputStream(
        "in", MakePacket<int>(1).At(Timestamp(1))));
    ASSERT_OK(graph.CloseAllInputStreams());
    absl::Status status = graph.WaitUntilDone();
    // Each run reports only its own error.
    EXPECT_EQ(
        std::vector<std::string>(absl::StrSplit(status.message(), '\n')).size(),
        2u)
        << status;
  }
  ASSERT_OK(graph.StartRun({}));
  ASSERT_OK(graph.CloseAllInputStreams());
  EXPECT_OK(graph.WaitUntilDone());
}

TEST(CalculatorGraphRunTest, RunRefusesGraphInputStreams) {
  CalculatorGraph graph;
  ASSERT_OK(graph.Initialize(ParseConfig(PassThroughChain(1))));
  EXPECT_THAT(graph.Run({}),
              StatusIs(absl::StatusCode::kInternal,
                       HasSubstr("When using graph input streams, call "
                                 "StartRun() instead of Run() so that "
                                 "AddPacketToInputStream() and "
                                 "CloseInputStream() can be called.")));
}

TEST(CalculatorGraphRunTest, CancelMidRun) {
  // The control has to outlive both runs, since the blocking node uses it in each of them.
  ConsumerControl control;
  consumer_control = &control;
  CalculatorGraph graph;
  ASSERT_OK(graph.Initialize(ParseConfig(R"(
      input_stream: "in"
      node { calculator: "GraphTestBlockingCalculator"
             input_stream: "in" output_stream: "mid" }
      node { calculator: "PassThroughCalculator"
             input_stream: "mid" output_stream: "out" })")));
  Collector collector;
  ASSERT_OK(graph.ObserveOutputStream("out", collector.Callback()));
  ASSERT_OK(graph.StartRun({}));
  for (int i = 0; i < 5; ++i) {
    ASSERT_OK(graph.AddPacketToInputStream(
        "in", MakePacket<int>(i).At(Timestamp(i))));
  }
  // Waiting for this makes sure the node is inside Process when Cancel is called. Release is
  // notified after Cancel, so the run cannot finish normally first, and before WaitUntilDone,
  // which would otherwise wait for a node that nobody lets go. The input stream is not closed:
  // cancelling is enough to end the run.
  control.entered.WaitForNotification();
  graph.Cancel();
  control.release.Notify();
  EXPECT_THAT(graph.WaitUntilDone(),
              StatusIs(absl::StatusCode::kCancelled, kRunPrefix));
  // The cancelled run is gone; the graph runs again.
  collector.Clear();
  // The release notification from the first run still stands, so the blocking node lets packet 7
  // through at once. Only that packet may arrive; the ones queued when the first run was cancelled
  // must not.
  ASSERT_OK(graph.StartRun({}));
  ASSERT_OK(
      graph.AddPacketToInputStream("in", MakePacket<int>(7).At(Timestamp(7))));
  ASSERT_OK(graph.CloseAllInputStreams());
  ASSERT_OK(graph.WaitUntilDone());
  EXPECT_THAT(collector.IntPackets(), ElementsAre("7:7"));
  consumer_control = nullptr;
}

TEST(CalculatorGraphRunTest, DestroyingARunningGraphEndsTheRun) {
  auto graph = std::make_unique<CalculatorGraph>();
  ASSERT_OK(graph->Initialize(ParseConfig(PassThroughChain(4))));
  // Declared after the graph pointer, but the explicit reset below destroys the graph while the
  // collector still exists, so late callbacks have a live object to write to.
  Collector collector;
  ASSERT_OK(graph->ObserveOutputStream("out", collector.Callback()));
  ASSERT_OK(graph->StartRun({}));
  for (int i = 0; i < 100; ++i) {
    ASSERT_OK(graph->AddPacketToInputStream(
        "in", MakePacket<int>(i).At(Timestamp(i))));
  }
  // Neither closed nor waited for: destruction cancels and waits.
  graph.reset();
  // Only an upper limit can be checked, because how many packets got through before the
  // destruction depends on thread timing.
  EXPECT_LE(collector.packets().size(), 100u);
}

TEST(CalculatorGraphRunTest, CancelWhenNotRunningDoesNothing) {
  CalculatorGraph graph;
  ASSERT_OK(graph.Initialize(ParseConfig(PassThroughChain(1))));
  // None of these calls may leave a mark for later. If one were remembered, the run that follows
  // would start out cancelled or paused instead of ending with OK.
  graph.Cancel();
  graph.Pause();
  graph.Resume();
  ASSERT_OK(graph.StartRun({}));
  ASSERT_OK(graph.CloseAllInputStreams());
  EXPECT_OK(graph.WaitUntilDone());
}

TEST(CalculatorGraphRunTest, PausedRunResumesAndDeliversEverything) {
  CalculatorGraph graph;
  ASSERT_OK(graph.Initialize(ParseConfig(PassThroughChain(2))));
  Collector collector;
  ASSERT_OK(graph.ObserveOutputStream("out", collector.Callback()));
  ASSERT_OK(graph.StartRun({}));
  // The packets are added while the graph is paused and must wait in the queues. Resume has to
  // come before WaitUntilDone, which would otherwise wait for work that the pause holds back.
  graph.Pause();
  for (int i = 0; i < 10; ++i) {
    ASSERT_OK(graph.AddPacketToInputStream(
        "in", MakePacket<int>(i).At(Timestamp(i))));
  }
  graph.Resume();
  ASSERT_OK(graph.CloseAllInputStreams());
  ASSERT_OK(graph.WaitUntilDone());
  EXPECT_TRUE(IsCountingSequence(collector.packets(), 10));
}

TEST(CalculatorGraphRunTest, WaitForObservedOutputThenGraphIsDone) {
  CalculatorGraph graph;
  ASSERT_OK(graph.Initialize(ParseConfig(PassThroughChain(1))));
  Collector collector;
  ASSERT_OK(graph.ObserveOutputStream("out", collector.Callback()));
  ASSERT_OK(graph.StartRun({}));
  ASSERT_OK(
      graph.AddPacketToInputStream("in", MakePacket<int>(1).At(Timestamp(1))));
  // Both waits are made while "in" is still open, so they have to return although the run is not
  // over: the first because a packet has reached the observer, the second because no node has
  // anything left to do.
  EXPECT_OK(graph.WaitForObservedOutput());
  EXPECT_OK(graph.WaitUntilIdle());
  ASSERT_OK(graph.CloseAllInputStreams());
  ASSERT_OK(graph.WaitUntilDone());
  EXPECT_THAT(collector.IntPackets(), ElementsAre("1:1"));
}

TEST(CalculatorGraphRunTest, StreamHeaderReachesTheNodes) {
  CalculatorGraph graph;
  ASSERT_OK(graph.Initialize(ParseConfig(PassThroughChain(2))));
  ASSERT_OK(graph.StartRun({}, {{"in", MakePacket<std::string>("header")}}));
  // The header is read from the reading node's own input queue, which shows that StartRun passed
  // it on from the graph input stream. The map given to StartRun has the stream names as its keys.
  InputStreamManager* queue = ReaderQueue(&graph, "in");
  EXPECT_EQ(queue->Header().Get<std::string>(), "header");
  ASSERT_OK(graph.CloseAllInputStreams());
  ASSERT_OK(graph.WaitUntilDone());
}

// ---------------------------------------------------------------------------
// Errors, status handlers and services.

TEST(CalculatorGraphErrorTest, ErrorsStopGrowingAtTheCap) {
  // Of 1500 recorded errors the first 1000 are kept. The final message then has 1001 lines, the
  // heading and "error 0" to "error 999", so the last kept error stands at index 1000.
  CalculatorGraph graph;
  ASSERT_OK(graph.Initialize(ParseConfig(PassThroughChain(1))));
  ASSERT_OK(graph.StartRun({}));
  {
    // The capture is limited to this block, so log lines from the rest of the run are not counted.
    // The 500 errors past the cap must lead to a single abort line and not to one each.
    test_util::CapturedLog log;
    for (int i = 0; i < 1500; ++i) {
      graph.RecordError(absl::InternalError(absl::StrCat("error ", i)));
    }
    int aborting_lines = 0;
    for (const test_util::CapturedLog::Entry& entry : log.entries()) {
      if (entry.text ==
          "Forcefully aborting to prevent the framework running "
          "out of memory.") {
        ++aborting_lines;
      }
    }
    EXPECT_EQ(aborting_lines, 1);
  }
  // Once the graph has errors, an add returns them instead of queuing the packet. The code is
  // kInternal because the recorded errors share it. Closing the streams still works, which is what
  // lets the run be waited for.
  EXPECT_THAT(
      graph.AddPacketToInputStream("in", MakePacket<int>(1).At(Timestamp(1))),
      StatusIs(absl::StatusCode::kInternal, HasSubstr("Graph has errors: ")));
  ASSERT_OK(graph.CloseAllInputStreams());
  absl::Status status = graph.WaitUntilDone();
  std::vector<std::string> lines = absl::StrSplit(status.message(), '\n');
  ASSERT_THAT(lines, SizeIs(1001));
  EXPECT_EQ(lines[1], "error 0");
  EXPECT_EQ(lines[1000], "error 999");
}

TEST(CalculatorGraphErrorTest, StatusHandlersAreToldBeforeAndAfterTheRun) {
  std::vector<StatusHandlerCall> calls;
  status_handler_calls = &calls;
  CalculatorGraph graph;
  ASSERT_OK(graph.Initialize(ParseConfig(R"(
      input_stream: "in"
      status_handler { status_handler: "GraphTestStatusHandler" }
      node { name: "failer" calculator: "GraphTestFailingCalculator"
             input_stream: "in" })")));
  ASSERT_OK(graph.StartRun({}));
  // The handler's first call happens within StartRun, so it can be checked before any packet is
  // added. The second call gets the very status that WaitUntilDone returns, the failure of the
  // node included.
  ASSERT_THAT(calls, SizeIs(1));
  EXPECT_EQ(calls[0].state, BEFORE_RUN);
  EXPECT_OK(calls[0].status);
  ASSERT_OK(
      graph.AddPacketToInputStream("in", MakePacket<int>(1).At(Timestamp(1))));
  ASSERT_OK(graph.CloseAllInputStreams());
  absl::Status status = graph.WaitUntilDone();
  ASSERT_THAT(calls, SizeIs(2));
  EXPECT_EQ(calls[1].state, AFTER_RUN);
  EXPECT_EQ(calls[1].status, status);
  EXPECT_THAT(status, StatusIs(absl::StatusCode::kInvalidArgument));
  status_handler_calls = nullptr;
}

TEST(CalculatorGraphErrorTest, FailingPreRunHandlerFailsStartRun) {
  std::vector<StatusHandlerCall> calls;
  status_handler_calls = &calls;
  // A global switch read by the handler at each start. It must be cleared before the next StartRun
  // in this test, and before the test ends, or each later start with this handler would be refused
  // too.
  status_handler_fails_before_run = true;
  CalculatorGraph graph;
  ASSERT_OK(graph.Initialize(ParseConfig(PassThroughChain(
      1, R"(status_handler { status_handler: "GraphTestStatusHandler" } )"))));
  EXPECT_THAT(graph.StartRun({}),
              StatusIs(absl::StatusCode::kFailedPrecondition,
                       std::string(kRunPrefix) +
                           "GraphTestStatusHandler::HandlePreRunStatus "
                           "failed: not today"));
  status_handler_fails_before_run = false;
  // The next run starts afresh.
  ASSERT_OK(graph.StartRun({}));
  ASSERT_OK(graph.CloseAllInputStreams());
  EXPECT_OK(graph.WaitUntilDone());
  status_handler_calls = nullptr;
}

TEST(CalculatorGraphServiceTest, RequiredServiceMustBeProvided) {
  CalculatorGraph graph;
  ASSERT_OK(graph.Initialize(ParseConfig(R"(
      node { name: "needy" calculator: "GraphTestRequiredServiceCalculator" })")));
  EXPECT_THAT(
      graph.Run({}),
      StatusIs(absl::StatusCode::kInternal,
               "Service \"test.required_greeting\", required by node needy, "
               "was not provided and cannot be created: Service "
               "\"test.required_greeting\" does not allow default "
               "initialization."));
  // The object is supplied between two runs of one graph. Services are looked up when a run
  // starts, so the earlier failure does not stick.
  ASSERT_OK(
      graph.SetServiceObject(kRequiredGreeting, std::make_shared<Greeting>()));
  EXPECT_OK(graph.Run({}));
}

TEST(CalculatorGraphServiceTest, OptionalAndDefaultServices) {
  CalculatorGraph graph;
  ASSERT_OK(graph.Initialize(ParseConfig(R"(
      node { calculator: "GraphTestOptionalServiceCalculator" })")));
  EXPECT_OK(graph.Run({}));
  // Read after the run, when the service requests have been settled: nobody supplied the optional
  // greeting, so its packet is empty, while the graph created the default one by itself.
  EXPECT_TRUE(graph.GetServicePacket(kOptionalGreeting).IsEmpty());
  EXPECT_FALSE(graph.GetServicePacket(kDefaultGreeting).IsEmpty());
}

// ---------------------------------------------------------------------------
// Graph input streams.

TEST(CalculatorGraphInputTest, AddingBeforeStartAndAfterTheRunFails) {
  CalculatorGraph graph;
  ASSERT_OK(graph.Initialize(ParseConfig(PassThroughChain(1))));
  // The same matcher is used before the first run and after the end of one, so a finished run
  // counts as not started as far as adding packets is concerned.
  const auto before_start = StatusIs(
      absl::StatusCode::kFailedPrecondition,
      HasSubstr("CalculatorGraph::AddPacketToInputStream() is called before "
                "StartRun()"));
  EXPECT_THAT(
      graph.AddPacketToInputStream("in", MakePacket<int>(1).At(Timestamp(1))),
      before_start);
  ASSERT_OK(graph.StartRun({}));
  ASSERT_OK(graph.CloseAllInputStreams());
  ASSERT_OK(graph.WaitUntilDone());
  EXPECT_THAT(
      graph.AddPacketToInputStream("in", MakePacket<int>(1).At(Timestamp(1))),
      before_start);
}

// The one wrong add of a test: the stream and packet to pass, and the code and message it must
// return. Five packets at timestamps 0 to 4 have gone into "in" before it, which is where the
// "minimum expected timestamp is 5" of two cases comes from.
struct BadInputCase {
  const char* name;
  const char* stream;
  Packet packet;
  absl::StatusCode code;
  const char* message;
};

class CalculatorGraphBadInputTest
    : public ::testing::TestWithParam<BadInputCase> {};

TEST_P(CalculatorGraphBadInputTest, BadInputIsAnErrorAndLosesNothing) {
  const BadInputCase& test_case = GetParam();
  CalculatorGraph graph;
  ASSERT_OK(graph.Initialize(ParseConfig(
      R"(input_stream: "in" input_stream: "other" output_stream: "out"
         node { calculator: "GraphTestSlowPassThroughCalculator"
                input_stream: "in" output_stream: "out" }
         node { calculator: "PassThroughCalculator"
                input_stream: "other" output_stream: "other_out" })")));
  ConsumerControl control;
  consumer_control = &control;
  Collector collector;
  ASSERT_OK(graph.ObserveOutputStream("out", collector.Callback()));
  ASSERT_OK(graph.StartRun({}));
  for (int i = 0; i < 5; ++i) {
    ASSERT_OK(graph.AddPacketToInputStream(
        "in", MakePacket<int>(i).At(Timestamp(i))));
  }
  EXPECT_THAT(graph.AddPacketToInputStream(test_case.stream, test_case.packet),
              StatusIs(test_case.code, HasSubstr(test_case.message)));
  // The C string is turned into a std::string so that characters are compared and not pointers.
  // When the bad packet was meant for "in" itself, five more good ones follow; the first, at
  // timestamp 5, would be refused if the bad add had moved the stream's bound.
  if (std::string(test_case.stream) == "in") {
    for (int i = 5; i < 10; ++i) {
      ASSERT_OK(graph.AddPacketToInputStream(
          "in", MakePacket<int>(i).At(Timestamp(i))));
    }
  }
  ASSERT_OK(graph.CloseAllInputStreams());
  ASSERT_OK(graph.WaitUntilDone());
  // Ten packets when the second batch was sent, five otherwise. In both cases the bad packet must
  // leave no trace, since an extra or missing entry breaks the counting sequence.
  EXPECT_TRUE(IsCountingSequence(
      collector.packets(), std::string(test_case.stream) == "in" ? 10 : 5));
  consumer_control = nullptr;
}

// The cases fall into three groups. Two use a name that is not a graph input stream, "out" being a
// stream that a node writes. Two use a timestamp below the bound, once earlier than the last
// packet and once equal to it. Two carry no timestamp that a stream can accept.
INSTANTIATE_TEST_SUITE_P(
    Cases, CalculatorGraphBadInputTest,
    ::testing::Values(
        BadInputCase{"UnknownStream", "nope",
                     MakePacket<int>(9).At(Timestamp(9)),
                     absl::StatusCode::kInternal,
                     "AddPacketToInputStream called on input stream \"nope\" "
                     "which is not a graph input stream."},
        BadInputCase{
            "NotAGraphInput", "out", MakePacket<int>(9).At(Timestamp(9)),
            absl::StatusCode::kInternal, "which is not a graph input stream."},
        BadInputCase{"OutOfOrder", "in", MakePacket<int>(2).At(Timestamp(2)),
                     absl::StatusCode::kInvalidArgument,
                     "Current minimum expected timestamp is 5 but received "
                     "2."},
        BadInputCase{"Repeated", "in", MakePacket<int>(4).At(Timestamp(4)),
                     absl::StatusCode::kInvalidArgument,
                     "Current minimum expected timestamp is 5 but received "
                     "4."},
        BadInputCase{"NoTimestamp", "in", MakePacket<int>(5),
                     absl::StatusCode::kInvalidArgument,
                     "timestamp not specified or set to illegal value"},
        BadInputCase{"Unstarted", "in",
                     MakePacket<int>(5).At(Timestamp::Unstarted()),
                     absl::StatusCode::kInvalidArgument,
                     "timestamp not specified or set to illegal value"}),
    [](const ::testing::TestParamInfo<BadInputCase>& info) {
      return info.param.name;
    });

// Runs a random sequence of adds and closes, by names that do and do not
// name the graph's only input stream, with the lookup fast path on or off;
// returns every call's result and every output packet.
std::vector<std::string> RunOneInputStreamSequence(bool fast_path,
                                                   uint32_t seed) {
  // The setter returns the old value, which is put back at the end. The graph lives in the inner
  // block, so it is created, used and destroyed under one setting.
  const bool previous =
      CalculatorGraph::SetGraphInputStreamLookupFastPathForTesting(fast_path);
  std::vector<std::string> results;
  {
    CalculatorGraph graph;
    QUORVANTA_CHECK_OK(graph.Initialize(ParseConfig(
        R"(input_stream: "in" output_stream: "out"
           node { calculator: "PassThroughCalculator"
                  input_stream: "in" output_stream: "out" })")));
    Collector collector;
    QUORVANTA_CHECK_OK(graph.ObserveOutputStream("out", collector.Callback()));
    QUORVANTA_CHECK_OK(graph.StartRun({}));
    // The wrong names are chosen close to the right one: "i" is a prefix of "in", "in2" an
    // extension, "In" differs only in case, and "out" is a real stream of the graph but not an
    // input. A shortcut that compared too little would accept one of them.
    const std::vector<std::string> names = {"in",  "i",  "in2", "",
                                            "out", "In", "nope"};
    std::mt19937 random(seed);
    // Each step takes two random numbers, one for the name and one that picks a close about once
    // in twenty steps, whatever the calls return. Both settings therefore see the same calls for a
    // seed. The step number is the timestamp, so refused adds only leave gaps. Once "in" is
    // closed, later adds to it fail, and those results are compared as well.
    for (int i = 0; i < 60; ++i) {
      const std::string& name = names[random() % names.size()];
      const absl::Status status =
          random() % 20 == 0 ? graph.CloseInputStream(name)
                             : graph.AddPacketToInputStream(
                                   name, MakePacket<int>(i).At(Timestamp(i)));
      results.push_back(absl::StrCat(name, " ", status.ToString()));
    }
    QUORVANTA_CHECK_OK(graph.CloseAllInputStreams());
    QUORVANTA_CHECK_OK(graph.WaitUntilDone());
    for (const std::string& packet : collector.IntPackets()) {
      results.push_back(packet);
    }
  }
  CalculatorGraph::SetGraphInputStreamLookupFastPathForTesting(previous);
  return results;
}

TEST(CalculatorGraphInputTest, OneInputStreamLookupMatchesTheGeneralPath) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    // The general path is run first and serves as the reference. The checks on its content make
    // sure the equality means something: the sequence must contain at least one add that reached
    // the stream and at least one refused name.
    const std::vector<std::string> general =
        RunOneInputStreamSequence(/*fast_path=*/false, seed);
    EXPECT_EQ(RunOneInputStreamSequence(/*fast_path=*/true, seed), general);
    // Some adds reach the stream and some names are refused.
    EXPECT_THAT(general, ::testing::Contains(HasSubstr("in OK")));
    EXPECT_THAT(general,
                ::testing::Contains(HasSubstr("not a graph input stream")));
  }
}

TEST(CalculatorGraphInputTest, WrongPacketTypeIsAnErrorAndLosesNothing) {
  CalculatorGraph graph;
  ASSERT_OK(graph.Initialize(ParseConfig(R"(
      input_stream: "in" output_stream: "sum"
      node { calculator: "GraphTestSumCalculator"
             input_stream: "in" output_stream: "sum" })")));
  Collector collector;
  ASSERT_OK(graph.ObserveOutputStream("sum", collector.Callback()));
  ASSERT_OK(graph.StartRun({}));
  ASSERT_OK(
      graph.AddPacketToInputStream("in", MakePacket<int>(0).At(Timestamp(0))));
  EXPECT_THAT(graph.AddPacketToInputStream(
                  "in", MakePacket<std::string>("one").At(Timestamp(1))),
              StatusIs(absl::StatusCode::kInvalidArgument,
                       HasSubstr("Packet type mismatch on graph input stream "
                                 "\"in\": ")));
  // The int goes in at the same timestamp 1 as the refused string, which works only if the refusal
  // left the stream's bound alone. The sum of a single input is the input itself, so the two
  // results form a counting sequence.
  ASSERT_OK(
      graph.AddPacketToInputStream("in", MakePacket<int>(1).At(Timestamp(1))));
  ASSERT_OK(graph.CloseAllInputStreams());
  ASSERT_OK(graph.WaitUntilDone());
  EXPECT_TRUE(IsCountingSequence(collector.packets(), 2));
}

TEST(CalculatorGraphInputTest, AddingAfterCloseIsAnError) {
  CalculatorGraph graph;
  ASSERT_OK(graph.Initialize(ParseConfig(R"(
      input_stream: "in" input_stream: "keep_open" output_stream: "out"
      node { calculator: "PassThroughCalculator"
             input_stream: "in" output_stream: "out" }
      node { calculator: "PassThroughCalculator"
             input_stream: "keep_open" output_stream: "unused" })")));
  Collector collector;
  ASSERT_OK(graph.ObserveOutputStream("out", collector.Callback()));
  ASSERT_OK(graph.StartRun({}));
  ASSERT_OK(
      graph.AddPacketToInputStream("in", MakePacket<int>(0).At(Timestamp(0))));
  ASSERT_OK(graph.CloseInputStream("in"));
  // Closing a stream a second time is allowed and returns OK, unlike adding to it.
  EXPECT_OK(graph.CloseInputStream("in"));
  EXPECT_THAT(
      graph.AddPacketToInputStream("in", MakePacket<int>(1).At(Timestamp(1))),
      StatusIs(absl::StatusCode::kFailedPrecondition,
               HasSubstr("Packet sent to closed graph input stream \"in\".")));
  EXPECT_THAT(graph.CloseInputStream("nope"),
              StatusIs(absl::StatusCode::kInternal,
                       HasSubstr("CloseInputStream called on input stream "
                                 "\"nope\" which is not a graph input "
                                 "stream.")));
  ASSERT_OK(graph.CloseInputStream("keep_open"));
  ASSERT_OK(graph.WaitUntilDone());
  EXPECT_TRUE(IsCountingSequence(collector.packets(), 1));
}

TEST(CalculatorGraphInputTest, UnknownPerStreamLimitFailsStartRun) {
  CalculatorGraph graph;
  ASSERT_OK(graph.Initialize(ParseConfig(PassThroughChain(1))));
  // The setter accepts an unknown name without complaint; the name is checked against the graph's
  // input streams when the run starts.
  EXPECT_OK(graph.SetInputStreamMaxQueueSize("nope", 3));
  EXPECT_THAT(graph.StartRun({}),
              StatusIs(absl::StatusCode::kInternal,
                       HasSubstr("SetInputStreamMaxQueueSize called on "
                                 "\"nope\" which is not a graph input "
                                 "stream.")));
}

TEST(CalculatorGraphInputTest, QueueLimitsAndAddMode) {
  CalculatorGraph graph;
  ASSERT_OK(
      graph.Initialize(ParseConfig(PassThroughChain(1, "max_queue_size: 0 "))));
  // A configured 0 stands for the default limit of 100, while -1 means no limit and is reported
  // unchanged. In the graph without a limit, node 0 must not count as throttled. Waiting for room
  // is the mode a graph starts with.
  EXPECT_EQ(graph.GetMaxInputStreamQueueSize(), 100);
  EXPECT_EQ(graph.GetGraphInputStreamAddMode(),
            CalculatorGraph::WAIT_UNTIL_NOT_FULL);
  graph.SetGraphInputStreamAddMode(CalculatorGraph::FAIL_IF_FULL);
  EXPECT_EQ(graph.GetGraphInputStreamAddMode(), CalculatorGraph::FAIL_IF_FULL);

  CalculatorGraph unlimited;
  ASSERT_OK(unlimited.Initialize(
      ParseConfig(PassThroughChain(1, "max_queue_size: -1 "))));
  EXPECT_EQ(unlimited.GetMaxInputStreamQueueSize(), -1);
  EXPECT_FALSE(unlimited.IsNodeThrottled(0));
}

// ---------------------------------------------------------------------------
// Throttling.

// Only sources are throttled, so the queues they feed directly stay within
// the limit; a queue further down may hold up to one limit more per hop.
// Sets the throttling fast paths for a scope, then restores them.
class ThrottlingFastPaths {
 public:
  // The setter returns the previous value, so the member initializer both switches and saves. The
  // switch is shared by the whole process, not kept per graph. Tests declare this object before
  // their graph, or around the helper that creates it, so the graph lives under one setting from
  // start to end.
  explicit ThrottlingFastPaths(bool enabled)
      : previous_(CalculatorGraph::SetThrottlingFastPathsForTesting(enabled)) {}
  ~ThrottlingFastPaths() {
    CalculatorGraph::SetThrottlingFastPathsForTesting(previous_);
  }

 private:
  const bool previous_;
};

// A graph with an output stream "out" that must deliver the ints 0 to count - 1 in order,
// whichever paths are in use.
struct ThrottlingCase {
  std::string name;
  std::string config;
  // Packets added to graph input stream "in", or made by a source with
  // side packet "count" when there is no such stream.
  int count;
  // Selects how the test drives the graph: Run with the "count" side packet, or StartRun followed
  // by adds to "in" and a close. Run would refuse a config that has graph input streams, so the
  // flag must match the config.
  bool from_source;
};

class CalculatorGraphThrottlingPathsTest
    : public testing::TestWithParam<ThrottlingCase> {};

// The same throttled runs on the fast paths and on the general paths: every
// packet comes out, in order, either way. (In debug builds the producer of
// every stream that fills is also checked against the lookup by name.)
TEST_P(CalculatorGraphThrottlingPathsTest, FastAndGeneralPathsDeliverTheSame) {
  const ThrottlingCase& param = GetParam();
  for (const bool fast : {true, false}) {
    // Declared before the graph, so the graph is destroyed first and the old setting comes back
    // only afterwards. The trailing fast value in the failure output tells which setting broke.
    ThrottlingFastPaths paths(fast);
    CalculatorGraph graph;
    ASSERT_OK(graph.Initialize(ParseConfig(param.config)));
    Collector collector;
    ASSERT_OK(graph.ObserveOutputStream("out", collector.Callback()));
    if (param.from_source) {
      ASSERT_OK(graph.Run({{"count", MakePacket<int>(param.count)}}));
    } else {
      ASSERT_OK(graph.StartRun({}));
      for (int i = 0; i < param.count; ++i) {
        ASSERT_OK(graph.AddPacketToInputStream(
            "in", MakePacket<int>(i).At(Timestamp(i))));
      }
      ASSERT_OK(graph.CloseAllInputStreams());
      ASSERT_OK(graph.WaitUntilDone());
    }
    EXPECT_TRUE(IsCountingSequence(collector.packets(), param.count)) << fast;
  }
}

// Limits of 1 and 2 against 500 packets make the queues fill many times over in a run. With the
// application thread executor there is no other thread to empty them, so an add that finds the
// queue full has to let the nodes run itself. The source case has no adding thread at all; there
// the node is what gets throttled.
INSTANTIATE_TEST_SUITE_P(
    Graphs, CalculatorGraphThrottlingPathsTest,
    testing::Values(
        ThrottlingCase{"GraphInputOnTheApplicationThread",
                       PassThroughChain(3,
                                        "max_queue_size: 2 executor { type: "
                                        "\"ApplicationThreadExecutor\" } "),
                       500, false},
        ThrottlingCase{"GraphInputOnTheDefaultExecutor",
                       PassThroughChain(3, "max_queue_size: 1 "), 500, false},
        ThrottlingCase{"SourceNode", R"(
            input_side_packet: "count" max_queue_size: 2
            node { calculator: "GraphTestCountingSourceCalculator"
                   input_side_packet: "COUNT:count" output_stream: "numbers" }
            node { calculator: "PassThroughCalculator"
                   input_stream: "numbers" output_stream: "middle" }
            node { calculator: "PassThroughCalculator"
                   input_stream: "middle" output_stream: "out" })",
                       500, true}),
    [](const testing::TestParamInfo<ThrottlingCase>& info) {
      return info.param.name;
    });

// What adding to graph input streams returns over a random run on the
// application thread: adds at the queue limit in both add modes, waits that
// drain the graph, a packet that makes a node fail (after which every add
// returns the graph's errors), adds before the start and after the end.
std::vector<std::string> RandomAddsToAThrottledGraph(uint32_t seed) {
  std::mt19937 random(seed);
  // Takes one random number at each call. chance(10) holds for remainders 0 to 9, that is, in
  // about ten of a hundred calls.
  const auto chance = [&random](int percent) {
    return static_cast<int>(random() % 100) < percent;
  };
  CalculatorGraph graph;
  // The head brings a second input stream and a failing node with it, separate from the chain. A
  // packet on "bad" can thus end the run with an error at a chosen step without disturbing the
  // timestamps on "in".
  EXPECT_OK(graph.Initialize(ParseConfig(PassThroughChain(
      2, R"(max_queue_size: 2 executor { type: "ApplicationThreadExecutor" }
            input_stream: "bad"
            node { calculator: "GraphTestFailingCalculator"
                   input_stream: "bad" } )"))));
  Collector collector;
  EXPECT_OK(graph.ObserveOutputStream("out", collector.Callback()));
  std::vector<std::string> log;
  const auto record = [&log](const std::string& what,
                             const absl::Status& status) {
    log.push_back(what + " " + status.ToString());
  };
  record("before start", graph.AddPacketToInputStream(
                             "in", MakePacket<int>(0).At(Timestamp(0))));
  EXPECT_OK(graph.StartRun({}));
  int next = 0;
  // Near the end a packet makes a node fail; the later steps see the error.
  const int bad_step = 280 + static_cast<int>(random() % 10);
  for (int step = 0; step < 300; ++step) {
    // Which action a step takes depends on the random numbers and the step alone, not on any
    // returned status. Both settings therefore get the same operations, and a difference in the
    // log comes from the graph.
    if (chance(10)) {
      graph.SetGraphInputStreamAddMode(
          graph.GetGraphInputStreamAddMode() == CalculatorGraph::FAIL_IF_FULL
              ? CalculatorGraph::WAIT_UNTIL_NOT_FULL
              : CalculatorGraph::FAIL_IF_FULL);
    }
    // The failing step lies between 280 and 289, so 10 to 19 steps are left to record how adds and
    // idle waits answer once the graph has an error.
    if (step == bad_step) {
      record("bad", graph.AddPacketToInputStream(
                        "bad", MakePacket<int>(step).At(Timestamp(step))));
    } else if (chance(20)) {
      record("idle", graph.WaitUntilIdle());
    } else {
      const absl::Status status = graph.AddPacketToInputStream(
          "in", MakePacket<int>(next).At(Timestamp(next)));
      // The timestamp moves on only when the add was accepted. An add refused because the graph is
      // full is tried again later with the same packet, so "in" receives a sequence without gaps
      // and next is the number of packets accepted.
      if (status.ok()) ++next;
      record("add", status);
    }
  }
  EXPECT_OK(graph.CloseAllInputStreams());
  record("done", graph.WaitUntilDone());
  record("after the end", graph.AddPacketToInputStream(
                              "in", MakePacket<int>(0).At(Timestamp(next))));
  // The two numbers may differ, because the error can end the run with packets still queued. One
  // thread does the work, so the count is the same on each repeat and can be compared.
  log.push_back(
      absl::StrCat("delivered ", collector.packets().size(), " of ", next));
  return log;
}

// The throttle check of an added packet answers without the lock while no
// graph input stream is throttled; with the lock taken every time it
// returns the same statuses.
TEST(CalculatorGraphThrottlingPathsRandomTest, AddsReturnTheSameOnBothPaths) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    // The reference run sits in a block of its own, so its setting is undone before the fast one
    // is switched on for the comparison.
    std::vector<std::string> general;
    {
      ThrottlingFastPaths paths(false);
      general = RandomAddsToAThrottledGraph(seed);
    }
    ThrottlingFastPaths paths(true);
    EXPECT_EQ(RandomAddsToAThrottledGraph(seed), general) << "seed " << seed;
  }
}

// The throttle events and add statuses of a random traced run on the
// application thread: graph input stream "in" feeds two nodes, one of which
// also waits for "side", so "in" is throttled by one or two full queues and
// "side" by its own; waits in mode WAIT_UNTIL_NOT_FULL may end only by the
// growth of a full queue when the graph is idle.
std::vector<std::string> RandomThrottleEvents(uint32_t seed) {
  std::mt19937 random(seed);
  CalculatorGraph graph;
  EXPECT_OK(graph.Initialize(ParseConfig(R"(
      input_stream: "in" input_stream: "side" output_stream: "out"
      max_queue_size: 2 executor { type: "ApplicationThreadExecutor" }
      profiler_config { trace_enabled: true trace_log_disabled: true }
      node { calculator: "PassThroughCalculator"
             input_stream: "in" output_stream: "out" }
      node { calculator: "PassThroughCalculator"
             input_stream: "in" input_stream: "side"
             output_stream: "in_copy" output_stream: "side_copy" })")));
  Collector collector;
  EXPECT_OK(graph.ObserveOutputStream("out", collector.Callback()));
  std::vector<std::string> log;
  EXPECT_OK(graph.StartRun({}));
  // The next free timestamp of each stream, "in" at index 0 and "side" at index 1. They advance
  // independently.
  int64_t next[2] = {0, 0};
  for (int step = 0; step < 200; ++step) {
    // Out of a hundred steps about ten change the add mode, ten wait for idle, fifty add to "in"
    // and thirty to "side". As "in" gets more packets than "side", the node that needs both falls
    // behind and its queue for "in" fills.
    const int choice = static_cast<int>(random() % 100);
    if (choice < 10) {
      graph.SetGraphInputStreamAddMode(
          graph.GetGraphInputStreamAddMode() == CalculatorGraph::FAIL_IF_FULL
              ? CalculatorGraph::WAIT_UNTIL_NOT_FULL
              : CalculatorGraph::FAIL_IF_FULL);
    } else if (choice < 20) {
      log.push_back("idle " + graph.WaitUntilIdle().ToString());
    } else {
      const int stream = choice < 70 ? 0 : 1;
      const absl::Status status = graph.AddPacketToInputStream(
          stream == 0 ? "in" : "side",
          MakePacket<int>(step).At(Timestamp(next[stream])));
      // Steps of 1 to 3 let the timestamps of the two streams drift apart, so the joining node
      // often has to wait for a bound instead of a matching packet. The random number is drawn
      // only after a successful add, so a single status that differs between the paths shifts the
      // rest of the sequence and cannot go unnoticed.
      if (status.ok()) next[stream] += 1 + static_cast<int>(random() % 3);
      log.push_back(absl::StrCat("add ", stream, " ", status.ToString()));
    }
  }
  EXPECT_OK(graph.CloseAllInputStreams());
  log.push_back("done " + graph.WaitUntilDone().ToString());
  log.push_back(absl::StrCat("delivered ", collector.packets().size()));
  const GraphTracer* const tracer = graph.profiler()->tracer();
  EXPECT_NE(tracer, nullptr);
  // A function that returns a value cannot use the ASSERT macros, so the missing tracer is
  // reported by the EXPECT above and the function leaves before using the null pointer.
  if (tracer == nullptr) return log;
  const CircularBuffer<TraceEvent>& buffer = tracer->GetTraceBuffer();
  for (auto it = buffer.begin(); it < buffer.end(); ++it) {
    const TraceEvent& event = *it;
    // Only the two throttle events are kept, in the order in which they were traced. They become
    // lines such as "throttled by in" and "unthrottled by side", which the test below looks for by
    // their exact text.
    if (event.event_type == GraphTrace::THROTTLED ||
        event.event_type == GraphTrace::UNTHROTTLED) {
      log.push_back(
          absl::StrCat(event.event_type == GraphTrace::THROTTLED ? "" : "un",
                       "throttled by ", *event.stream_id));
    }
  }
  return log;
}

// The bookkeeping of a queue fed by a graph input stream skips the walk over
// upstream sources: on random runs it records the same throttle events, in
// the same order, and the adds return the same as on the general path.
TEST(CalculatorGraphThrottlingPathsRandomTest,
     GraphInputStreamThrottleEventsMatchTheGeneralPath) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    std::vector<std::string> general;
    {
      ThrottlingFastPaths paths(false);
      general = RandomThrottleEvents(seed);
    }
    ThrottlingFastPaths paths(true);
    const std::vector<std::string> fast = RandomThrottleEvents(seed);
    EXPECT_EQ(fast, general) << "seed " << seed;
    // Without these two checks, runs in which nothing was ever throttled would also compare as
    // equal.
    EXPECT_THAT(fast, testing::Contains("throttled by in")) << "seed " << seed;
    EXPECT_THAT(fast, testing::Contains("unthrottled by side"))
        << "seed " << seed;
  }
}

// A chain of even filters and pass-throughs from "in" to "out".
constexpr char kFilterChain[] = R"(
    input_stream: "in" output_stream: "out"
    node { calculator: "GraphTestEvenFilterCalculator"
           input_stream: "in" output_stream: "a" }
    node { calculator: "PassThroughCalculator"
           input_stream: "a" output_stream: "b" }
    node { calculator: "GraphTestEvenFilterCalculator"
           input_stream: "b" output_stream: "out" })";

// Sets the look for work after an invocation for a scope (always off on the
// general paths).
class ScopedLookAfterInvocation {
 public:
  // The setter's return value is saved for the destructor, as in ThrottlingFastPaths. The look is
  // enabled only if the environment variable did not ask for the general paths, so that request
  // also holds in the tests that ask for both settings.
  explicit ScopedLookAfterInvocation(bool enabled)
      : previous_(CalculatorNode::SetLookAfterInvocationForTesting(
            enabled && !kGeneralPathsOnly)) {}
  ~ScopedLookAfterInvocation() {
    CalculatorNode::SetLookAfterInvocationForTesting(previous_);
  }

 private:
  const bool previous_;
};

// Starts a run of `graph`, a kFilterChain, adds `packets` to "in", closes the
// inputs and waits until the run is done.
void FeedFilterChain(CalculatorGraph* graph,
                     const std::vector<std::pair<int64_t, int>>& packets) {
  // Observers must be attached before this is called, as the run starts here. The timestamps have
  // to rise strictly or the adds fail. The run is over on return, so callers can read logs and
  // traces without racing the nodes.
  EXPECT_OK(graph->StartRun({}));
  for (const auto& [timestamp, value] : packets) {
    EXPECT_OK(graph->AddPacketToInputStream(
        "in", MakePacket<int>(value).At(Timestamp(timestamp))));
  }
  EXPECT_OK(graph->CloseAllInputStreams());
  EXPECT_OK(graph->WaitUntilDone());
}

// Runs `packets` (int values at strictly rising timestamps) through
// kFilterChain with `executor`, observing "out" with its bounds, and returns
// what came out as "t:v" for packets and "t" for bounds.
std::vector<std::string> RunFilterChain(
    const std::vector<std::pair<int64_t, int>>& packets,
    const std::string& executor) {
  CalculatorGraph graph;
  // The executor text comes first and may hold other graph settings as well, such as num_threads.
  EXPECT_OK(graph.Initialize(ParseConfig(executor + kFilterChain)));
  std::vector<std::string> log;
  Mutex mutex;
  EXPECT_OK(graph.ObserveOutputStream(
      "out",
      [&](const Packet& packet) {
        MutexLock lock(&mutex);
        // With bounds observed, the callback also gets empty packets that carry only a timestamp.
        // An int 2 at timestamp 1 is logged as "1:2", and a bound at 3 as "3". The colon is what
        // tells the two apart later. The lock is needed because on a thread pool the callback does
        // not run on the thread that reads the log.
        log.push_back(packet.IsEmpty()
                          ? absl::StrCat(packet.Timestamp().Value())
                          : absl::StrCat(packet.Timestamp().Value(), ":",
                                         packet.Get<int>()));
        return absl::OkStatus();
      },
      /*observe_timestamp_bounds=*/true));
  FeedFilterChain(&graph, packets);
  MutexLock lock(&mutex);
  return log;
}

// 1 to `max_count` packets at rising timestamps with values 0 to 4, for
// kFilterChain.
std::vector<std::pair<int64_t, int>> RandomFilterChainPackets(
    std::mt19937* random, int max_count) {
  std::vector<std::pair<int64_t, int>> packets;
  int64_t timestamp = 0;
  // The remainder lies between 0 and max_count - 1, so adding 1 gives at least one packet and at
  // most max_count.
  const int count = 1 + static_cast<int>((*random)() % max_count);
  for (int i = 0; i < count; ++i) {
    // Gaps of 1 to 4 keep the timestamps strictly rising, as the input stream demands. Of the
    // values 0 to 4, three are even, so the filters both pass and drop packets within the same
    // sequence.
    timestamp += 1 + static_cast<int64_t>((*random)() % 4);
    packets.emplace_back(timestamp, static_cast<int>((*random)() % 5));
  }
  return packets;
}

// The look for work after an invocation without the scheduling loop and the
// loop itself deliver the same packets and bounds, on random sequences run
// on the application thread (one order of events).
TEST(CalculatorGraphLookAfterInvocationTest, RandomRunsMatchTheLoop) {
  std::mt19937 random(20270102);
  for (int run = 0; run < 20; ++run) {
    const std::vector<std::pair<int64_t, int>> packets =
        RandomFilterChainPackets(&random, 60);
    // Indexed by the bool of the loop below: element 0 holds the log of the scheduling loop and
    // element 1 that of the direct look. The packets are drawn once outside that loop, so both
    // settings get the same input, and the fixed seed makes a failure repeatable.
    std::vector<std::string> logs[2];
    for (const bool enabled : {false, true}) {
      ScopedLookAfterInvocation look(enabled);
      logs[enabled] = RunFilterChain(
          packets, R"(executor { type: "ApplicationThreadExecutor" } )");
    }
    EXPECT_EQ(logs[1], logs[0]) << "run " << run;
  }
}

// The NOT_READY events of each node of a traced kFilterChain run on the
// application thread with `packets`, by node id.
std::vector<int> NotReadyEventsByNode(
    const std::vector<std::pair<int64_t, int>>& packets) {
  CalculatorGraph graph;
  EXPECT_OK(graph.Initialize(
      ParseConfig(std::string(R"(executor { type: "ApplicationThreadExecutor" }
                     profiler_config { trace_enabled: true
                                       trace_log_disabled: true } )") +
                  kFilterChain)));
  FeedFilterChain(&graph, packets);
  // One count for each node of kFilterChain in config order: 0 is the first filter, 1 the
  // pass-through and 2 the second filter.
  std::vector<int> counts(3, 0);
  const GraphTracer* const tracer = graph.profiler()->tracer();
  EXPECT_NE(tracer, nullptr);
  if (tracer == nullptr) return counts;
  const CircularBuffer<TraceEvent>& buffer = tracer->GetTraceBuffer();
  for (auto it = buffer.begin(); it < buffer.end(); ++it) {
    const TraceEvent& event = *it;
    // The range check on the node id keeps an event that belongs to none of the three nodes from
    // indexing outside the vector.
    if (event.event_type == GraphTrace::NOT_READY && event.node_id >= 0 &&
        event.node_id < 3) {
      ++counts[event.node_id];
    }
  }
  return counts;
}

// Traced, the look for work after an invocation records each node's finding
// of no work as the loop does, on random sequences.
TEST(CalculatorGraphLookAfterInvocationTest, TracedRandomRunsMatchTheLoop) {
  std::mt19937 random(20270103);
  for (int run = 0; run < 10; ++run) {
    const std::vector<std::pair<int64_t, int>> packets =
        RandomFilterChainPackets(&random, 40);
    std::vector<int> counts[2];
    for (const bool enabled : {false, true}) {
      ScopedLookAfterInvocation look(enabled);
      counts[enabled] = NotReadyEventsByNode(packets);
    }
    EXPECT_EQ(counts[1], counts[0]) << "run " << run;
    // The pass-through must have been found without work at least once on the scheduling loop.
    // Otherwise the two lists could agree simply because nothing was recorded.
    EXPECT_GT(counts[0][1], 0) << "run " << run;
  }
}

// The application thread adds packets while the nodes, on the default
// executor's threads, end invocations and look for work: every even packet
// comes out once, in order, and no bound goes down.
TEST(CalculatorGraphLookAfterInvocationTest,
     ProducerAddsWhileNodesEndInvocationsOnThreads) {
  constexpr int kPackets = 4000;
  std::vector<std::pair<int64_t, int>> packets;
  // Packet i carries the value i at timestamp 2 * i. The even values are thus 2 * k at timestamp 4
  // * k, half of the 4000 packets, and the odd ones in between give the filters something to drop.
  for (int i = 0; i < kPackets; ++i) packets.emplace_back(2 * i, i);
  for (const bool enabled : {true, false}) {
    ScopedLookAfterInvocation look(enabled);
    const std::vector<std::string> log =
        RunFilterChain(packets, R"(num_threads: 4 )");
    std::vector<std::string> even;
    // Starts below any timestamp a packet can have, so the first entry passes the comparison
    // whatever its time is.
    int64_t last = Timestamp::Unstarted().Value();
    for (const std::string& entry : log) {
      const std::vector<std::string> parts = absl::StrSplit(entry, ':');
      int64_t t = 0;
      ASSERT_TRUE(absl::SimpleAtoi(parts[0], &t)) << entry;
      // Equal timestamps are allowed, since a packet and a bound may be reported for the same
      // time; only a step back is wrong.
      EXPECT_LE(last, t) << entry;
      last = t;
      // An entry with a colon splits into two parts and is a packet; one part alone is a bound,
      // which is checked for order but not counted.
      if (parts.size() == 2) even.push_back(entry);
    }
    ASSERT_EQ(even.size(), static_cast<size_t>(kPackets / 2)) << enabled;
    for (int i = 0; i < kPackets / 2; ++i) {
      // The even packet number i must read "4i:2i", for example "12:6" for i = 3. The size was
      // asserted before the loop, so the index stays in range.
      EXPECT_EQ(even[i], absl::StrCat(4 * i, ":", 2 * i));
    }
  }
}

TEST(CalculatorGraphThrottlingTest, SlowConsumersKeepQueuesWithinTheLimit) {
  constexpr int kCount = 2000;
  ConsumerControl control;
  consumer_control = &control;
  CalculatorGraph graph;
  ASSERT_OK(graph.Initialize(ParseConfig(R"(
      input_stream: "in" output_stream: "out" max_queue_size: 10
      node { calculator: "GraphTestSlowPassThroughCalculator"
             input_stream: "in" output_stream: "out" }
      node { calculator: "GraphTestSlowPassThroughCalculator"
             input_stream: "in" output_stream: "other_out" })")));
  Collector collector;
  ASSERT_OK(graph.ObserveOutputStream("out", collector.Callback()));
  Collector other_collector;
  ASSERT_OK(graph.ObserveOutputStream("other_out", other_collector.Callback()));
  ASSERT_OK(graph.StartRun({}));
  // Set after the start and before the first add: the nodes read this list in Process, so it must
  // not change once packets flow. Both readers of "in" are watched because each has its own queue,
  // and the stream must be held back by whichever is full.
  control.watched = ReaderQueues(&graph, "in");
  ASSERT_THAT(control.watched, SizeIs(2));
  for (int i = 0; i < kCount; ++i) {
    ASSERT_OK(graph.AddPacketToInputStream(
        "in", MakePacket<int>(i).At(Timestamp(i))));
    // Sampling here catches the queues just after they have grown, while the consumers sample them
    // from their side during Process.
    control.SampleQueues();
  }
  ASSERT_OK(graph.CloseAllInputStreams());
  ASSERT_OK(graph.WaitUntilDone());
  EXPECT_TRUE(IsCountingSequence(collector.packets(), kCount));
  EXPECT_TRUE(IsCountingSequence(other_collector.packets(), kCount));
  // A largest size of 0 would mean that the sampling saw nothing and that the limit check after it
  // had no force.
  EXPECT_GT(control.largest_queue_size.load(), 0);
  EXPECT_LE(control.largest_queue_size.load(), 10);
  consumer_control = nullptr;
}

TEST(CalculatorGraphThrottlingTest, ThrottledSourceNodeLosesNothing) {
  constexpr int kCount = 2000;
  ConsumerControl control;
  consumer_control = &control;
  CalculatorGraph graph;
  ASSERT_OK(graph.Initialize(ParseConfig(R"(
      input_side_packet: "count" max_queue_size: 10
      node { calculator: "GraphTestCountingSourceCalculator"
             input_side_packet: "COUNT:count" output_stream: "numbers" }
      node { calculator: "GraphTestSlowPassThroughCalculator"
             input_stream: "numbers" output_stream: "out" })")));
  Collector collector;
  ASSERT_OK(graph.ObserveOutputStream("out", collector.Callback()));
  // The queue is looked up before Run, because the source starts producing as soon as the run
  // begins and Run returns only at its end.
  control.watched = {ReaderQueue(&graph, "numbers")};
  ASSERT_OK(graph.Run({{"count", MakePacket<int>(kCount)}}));
  EXPECT_TRUE(IsCountingSequence(collector.packets(), kCount));
  EXPECT_LE(control.largest_queue_size.load(), 10);
  consumer_control = nullptr;
}

TEST(CalculatorGraphThrottlingTest, FailIfFullReportsAThrottledGraph) {
  ConsumerControl control;
  consumer_control = &control;
  CalculatorGraph graph;
  ASSERT_OK(graph.Initialize(ParseConfig(R"(
      input_stream: "in" output_stream: "out" max_queue_size: 3
      node { calculator: "GraphTestBlockingCalculator"
             input_stream: "in" output_stream: "out" })")));
  // In the default mode the add to a full queue would wait for room, and the only thread that can
  // release the consumer is the one that would be waiting.
  graph.SetGraphInputStreamAddMode(CalculatorGraph::FAIL_IF_FULL);
  Collector collector;
  ASSERT_OK(graph.ObserveOutputStream("out", collector.Callback()));
  ASSERT_OK(graph.StartRun({}));
  ASSERT_OK(
      graph.AddPacketToInputStream("in", MakePacket<int>(0).At(Timestamp(0))));
  // Packet 0 must have left the queue before the others are counted. Without this wait it might
  // still occupy one of the three places, and the last of the three adds would be refused.
  control.entered.WaitForNotification();
  // The blocked consumer holds packet 0; three more fill its queue.
  int next = 1;
  for (; next <= 3; ++next) {
    ASSERT_OK(graph.AddPacketToInputStream(
        "in", MakePacket<int>(next).At(Timestamp(next))));
  }
  EXPECT_THAT(graph.AddPacketToInputStream(
                  "in", MakePacket<int>(next).At(Timestamp(next))),
              StatusIs(absl::StatusCode::kUnavailable,
                       HasSubstr("Graph is throttled.")));
  // The refused packet must not have entered the queue, which still holds packets 1 to 3.
  EXPECT_EQ(ReaderQueue(&graph, "in")->QueueSize(), 3);
  control.release.Notify();
  // After the release this waits until the queue has been worked off, so the add that follows
  // finds room. It sends the same packet 4 that was refused before, which makes five in total, 0
  // to 4.
  ASSERT_OK(graph.WaitUntilIdle());
  ASSERT_OK(graph.AddPacketToInputStream(
      "in", MakePacket<int>(next).At(Timestamp(next))));
  ASSERT_OK(graph.CloseAllInputStreams());
  ASSERT_OK(graph.WaitUntilDone());
  EXPECT_TRUE(IsCountingSequence(collector.packets(), 5));
  consumer_control = nullptr;
}

// A join needs a packet on both "a" and "b"; only "a" is fed, so its queue
// fills up and the graph input stream is throttled while every calculator is
// idle.
constexpr char kDeadlockGraph[] = R"(
    input_stream: "a" input_stream: "b" output_stream: "sum" max_queue_size: 2
    node { calculator: "GraphTestSumCalculator"
           input_stream: "a" input_stream: "b" output_stream: "sum" })";

TEST(CalculatorGraphThrottlingTest, DeadlockIsResolvedByGrowingTheQueue) {
  CalculatorGraph graph;
  ASSERT_OK(graph.Initialize(ParseConfig(kDeadlockGraph)));
  Collector collector;
  ASSERT_OK(graph.ObserveOutputStream("sum", collector.Callback()));
  test_util::CapturedLog log;
  ASSERT_OK(graph.StartRun({}));
  // The queue holds two packets and nothing can consume them while "b" is empty. The later adds
  // wait for room that no node can make, and each returns only because the graph notices that it
  // is idle and raises the limit.
  for (int i = 0; i < 6; ++i) {
    ASSERT_OK(
        graph.AddPacketToInputStream("a", MakePacket<int>(i).At(Timestamp(i))));
  }
  // Each resolution grew the queue of "a" by one packet, at least until it
  // took the six packets.
  EXPECT_GE(ReaderQueue(&graph, "a")->MaxQueueSize(), 6);
  // The packets on "b" are all zero, so each sum equals the value from "a" and the output can be
  // checked as a counting sequence.
  for (int i = 0; i < 6; ++i) {
    ASSERT_OK(
        graph.AddPacketToInputStream("b", MakePacket<int>(0).At(Timestamp(i))));
  }
  ASSERT_OK(graph.CloseAllInputStreams());
  ASSERT_OK(graph.WaitUntilDone());
  EXPECT_TRUE(IsCountingSequence(collector.packets(), 6));
  // The warning is logged for every hundredth resolution in the process, so
  // whether this test sees one depends on the tests before it.
  for (const test_util::CapturedLog::Entry& entry : log.entries()) {
    // The stream name in the pattern is fixed while the new size is left open. Warnings about
    // anything else are passed over.
    if (entry.severity == google::GLOG_WARNING &&
        absl::StrContains(entry.text, "Resolved a deadlock")) {
      EXPECT_THAT(entry.text,
                  ::testing::MatchesRegex(
                      "Resolved a deadlock by increasing max_queue_size of "
                      "input stream: a to: [0-9]+\\. Consider increasing "
                      "max_queue_size for better performance\\."));
    }
  }
}

TEST(CalculatorGraphThrottlingTest, DeadlockIsReportedWhenConfigured) {
  CalculatorGraph graph;
  ASSERT_OK(graph.Initialize(
      ParseConfig(absl::StrCat("report_deadlock: true ", kDeadlockGraph))));
  ASSERT_OK(graph.StartRun({}));
  absl::Status add_status;
  // The default status is OK, so the loop starts, and it ends at the first add that fails. With a
  // limit of 2 and no reader able to run, that must happen before the six adds are through; if
  // none failed, the check below would find OK and report it.
  for (int i = 0; i < 6 && add_status.ok(); ++i) {
    add_status =
        graph.AddPacketToInputStream("a", MakePacket<int>(i).At(Timestamp(i)));
  }
  // The text is compared as a whole, the two spaces before "Consider" included. The blocked add
  // and WaitUntilDone report the same error and differ only in the heading in front of it.
  const std::string deadlock =
      "Detected a deadlock due to input throttling for: \"a\". All "
      "calculators are idle while packet sources remain active and "
      "throttled.  Consider adjusting \"max_queue_size\" or "
      "\"resolve_deadlock\".";
  EXPECT_THAT(add_status, StatusIs(absl::StatusCode::kUnavailable,
                                   "Graph has errors: \n" + deadlock));
  ASSERT_OK(graph.CloseAllInputStreams());
  EXPECT_THAT(graph.WaitUntilDone(),
              StatusIs(absl::StatusCode::kUnavailable,
                       std::string(kRunPrefix) + deadlock));
}

}  // namespace
}  // namespace quorvanta
