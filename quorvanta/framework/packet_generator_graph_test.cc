/*
 * Tests the passes of PacketGeneratorGraph against small graphs written as text protos. Validate
 * turns the text into a validated config, Initialize runs what the base packets allow, and
 * RunGraphSetup is then called with a run's extra packets. The generators defined here do simple
 * int arithmetic or misbehave on purpose, and the successful ones record their calls in a log
 * shared by the whole process, so a test can check values as well as what ran and in which order.
 * Because that log outlives each test, it has to be emptied before the calls under test. Most
 * cases repeat on the calling thread and on thread pools of two sizes.
 */
#include "quorvanta/framework/packet_generator_graph.h"

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "quorvanta/framework/calculator.pb.h"
#include "quorvanta/framework/calculator_base.h"
#include "quorvanta/framework/calculator_contract.h"
#include "quorvanta/framework/calculator_registry.h"
#include "quorvanta/framework/deps/mutex.h"
#include "quorvanta/framework/deps/notification.h"
#include "quorvanta/framework/deps/status.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/packet_generator.h"
#include "quorvanta/framework/packet_type.h"
#include "quorvanta/framework/port/parse_text_proto.h"
#include "quorvanta/framework/thread_pool_executor.h"
#include "quorvanta/framework/tool/tag_map_helper.h"
#include "quorvanta/framework/validated_graph_config.h"
#include "quorvanta/testing/captured_log.h"
#include "quorvanta/testing/status_matchers.h"

namespace quorvanta {
namespace {

using ::quorvanta::test_util::CapturedLog;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// The names of the first output side packet of every Generate call, in the
// order the calls finished.
class GenerateLog {
 public:
  // Generators of one pass may finish on several pool threads at once, so the append has to hold
  // the lock.
  void Add(const std::string& name) {
    MutexLock lock(&mutex_);
    names_.push_back(name);
  }
  // Swapping the names out under the lock reads and empties the log in one step. Each call
  // therefore returns just what was generated since the previous call, and a result that is
  // ignored serves as a reset.
  std::vector<std::string> TakeNames() {
    MutexLock lock(&mutex_);
    std::vector<std::string> names;
    names.swap(names_);
    return names;
  }

 private:
  Mutex mutex_;
  std::vector<std::string> names_ ABSL_GUARDED_BY(mutex_);
};

// The log is created on first use, which C++ makes thread-safe for a function-local static, and is
// never deleted, so no destructor at process exit can pull it away from a thread still using it.
GenerateLog& Log() {
  static GenerateLog* const log = new GenerateLog();
  return *log;
}

// Every input and output is an int; inputs tagged OPT are optional. Each
// output is 1 + the sum of the inputs present.
class SumGenerator : public PacketGenerator {
 public:
  static absl::Status FillExpectations(const PacketGeneratorOptions&,
                                       PacketTypeSet* input_side_packets,
                                       PacketTypeSet* output_side_packets) {
    for (PacketType& type : *input_side_packets) type.Set<int>();
    // Only the ids under the tag OPT are relaxed. For a generator with no such input the range is
    // empty and each input stays required.
    for (CollectionItemId id = input_side_packets->BeginId("OPT");
         id < input_side_packets->EndId("OPT"); ++id) {
      input_side_packets->Get(id).Optional();
    }
    for (PacketType& type : *output_side_packets) type.Set<int>();
    return absl::OkStatus();
  }

  static absl::Status Generate(const PacketGeneratorOptions&,
                               const PacketSet& input_side_packets,
                               PacketSet* output_side_packets) {
    // Starting at 1 makes a value show how it was reached: a seed of 10 gives 11 after one
    // generator and 12 after two. With no input present the result is 1.
    int sum = 1;
    for (const Packet& packet : input_side_packets) {
      // An optional input that was not given arrives as an empty packet, and calling Get on an
      // empty packet ends the process, so it has to be skipped.
      if (!packet.IsEmpty()) sum += packet.Get<int>();
    }
    for (Packet& packet : *output_side_packets) packet = MakePacket<int>(sum);
    // Logging comes last, so a name in the log means that the outputs had been set. Only the first
    // output names the call, which means the generator must be configured with at least one
    // output.
    Log().Add(output_side_packets->TagMap()->Names()[0]);
    return absl::OkStatus();
  }
};
QUORVANTA_REGISTER_PACKET_GENERATOR(SumGenerator);

// Declares int side packets and fails in Generate.
class FailingGenerator : public PacketGenerator {
 public:
  // The types are declared exactly as for SumGenerator, so the graph validates and the failure can
  // come only when the generator runs.
  static absl::Status FillExpectations(const PacketGeneratorOptions& options,
                                       PacketTypeSet* input_side_packets,
                                       PacketTypeSet* output_side_packets) {
    return SumGenerator::FillExpectations(options, input_side_packets,
                                          output_side_packets);
  }
  // Nothing is logged here, so a test that finds the log empty has also shown that no SumGenerator
  // ran after this one.
  static absl::Status Generate(const PacketGeneratorOptions&, const PacketSet&,
                               PacketSet*) {
    return absl::InternalError("generator broke");
  }
};
QUORVANTA_REGISTER_PACKET_GENERATOR(FailingGenerator);

// Declares int outputs and produces strings.
class WrongOutputGenerator : public PacketGenerator {
 public:
  static absl::Status FillExpectations(const PacketGeneratorOptions& options,
                                       PacketTypeSet* input_side_packets,
                                       PacketTypeSet* output_side_packets) {
    return SumGenerator::FillExpectations(options, input_side_packets,
                                          output_side_packets);
  }
  // The call itself reports success. The pass can fail only because the graph compares the
  // produced packets with the declared int type after Generate returns.
  static absl::Status Generate(const PacketGeneratorOptions&, const PacketSet&,
                               PacketSet* output_side_packets) {
    for (Packet& packet : *output_side_packets) {
      packet = MakePacket<std::string>("not an int");
    }
    return absl::OkStatus();
  }
};
QUORVANTA_REGISTER_PACKET_GENERATOR(WrongOutputGenerator);

// Two of these must be inside Generate at the same time: each waits (bounded)
// until both have arrived.
std::atomic<int> rendezvous_arrivals{0};
// Points at a Notification that lives on the stack of the test using it. It must be set before the
// generators start, since Generate dereferences it without a check, and must stay valid until both
// have returned.
Notification* rendezvous_all_arrived = nullptr;

class RendezvousGenerator : public PacketGenerator {
 public:
  static absl::Status FillExpectations(const PacketGeneratorOptions& options,
                                       PacketTypeSet* input_side_packets,
                                       PacketTypeSet* output_side_packets) {
    return SumGenerator::FillExpectations(options, input_side_packets,
                                          output_side_packets);
  }
  static absl::Status Generate(const PacketGeneratorOptions& options,
                               const PacketSet& input_side_packets,
                               PacketSet* output_side_packets) {
    // fetch_add returns the count before the addition, so the first arrival computes 0 + 1 and the
    // second 1 + 1. Exactly one of the two sees 2, which matters because a Notification may be
    // notified only once.
    if (rendezvous_arrivals.fetch_add(1) + 1 == 2) {
      rendezvous_all_arrived->Notify();
    }
    // If the two generators ran one after the other, the first would wait here for a partner that
    // cannot start. The time limit turns that into a failed status instead of a test that hangs.
    if (!rendezvous_all_arrived->WaitForNotificationWithTimeout(
            absl::Seconds(60))) {
      return absl::DeadlineExceededError("the other generator never came");
    }
    return SumGenerator::Generate(options, input_side_packets,
                                  output_side_packets);
  }
};
QUORVANTA_REGISTER_PACKET_GENERATOR(RendezvousGenerator);

// A calculator that produces an int output side packet.
class IntSidePacketCalculator : public CalculatorBase {
 public:
  // This declaration is what the tests need: it makes the graph treat the packet as produced
  // inside. No run is ever started here, so the packet itself never comes into being and a
  // generator reading it stays unscheduled.
  static absl::Status GetContract(CalculatorContract* cc) {
    for (PacketType& type : cc->OutputSidePackets()) type.Set<int>();
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext*) override { return absl::OkStatus(); }
};
QUORVANTA_REGISTER_CALCULATOR(IntSidePacketCalculator);

// Ends the process when the text does not parse or the config does not validate, so callers get a
// usable config without checking. PacketGeneratorGraph keeps just the raw pointer, which is why
// the tests hold the result in a local declared before the graph: locals are destroyed in reverse
// order.
std::unique_ptr<ValidatedGraphConfig> Validate(const std::string& text) {
  CalculatorGraphConfig config;
  CHECK(ParseTextProto(text, &config)) << text;
  auto validated = std::make_unique<ValidatedGraphConfig>();
  QUORVANTA_CHECK_OK(validated->Initialize(config));
  return validated;
}

// A chain seed -> mid -> last that can run at initialisation, a chain
// extra -> per_run -> per_run_too that needs a run's side packet, a
// generator with an optional input "maybe" and one that reads a
// calculator's output side packet.
constexpr char kMixedGraph[] = R"pb(
  packet_generator {
    packet_generator: "SumGenerator"
    input_side_packet: "seed"
    output_side_packet: "mid"
  }
  packet_generator {
    packet_generator: "SumGenerator"
    input_side_packet: "mid"
    output_side_packet: "last"
  }
  packet_generator {
    packet_generator: "SumGenerator"
    input_side_packet: "extra"
    input_side_packet: "mid"
    output_side_packet: "per_run"
  }
  packet_generator {
    packet_generator: "SumGenerator"
    input_side_packet: "per_run"
    output_side_packet: "per_run_too"
  }
  packet_generator {
    packet_generator: "SumGenerator"
    input_side_packet: "OPT:maybe"
    output_side_packet: "maybe_out"
  }
  packet_generator {
    packet_generator: "SumGenerator"
    input_side_packet: "from_calculator"
    output_side_packet: "after_calculator"
  }
  node {
    calculator: "IntSidePacketCalculator"
    output_side_packet: "from_calculator"
  }
)pb";

// Unwraps the packets so that whole maps can be compared by value. Each packet must hold an int,
// because Get ends the process on another type or on an empty packet.
std::map<std::string, int> Ints(const std::map<std::string, Packet>& packets) {
  std::map<std::string, int> ints;
  for (const auto& [name, packet] : packets) ints[name] = packet.Get<int>();
  return ints;
}

// The parameter is the number of pool threads. At 0 no pool is made, executor_ stays null and the
// generators run on the calling thread.
class PacketGeneratorGraphTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    // Drops names left in the shared log by an earlier test, for example one that never looked at
    // the log.
    Log().TakeNames();
    if (GetParam() > 0) {
      executor_ = std::make_unique<ThreadPoolExecutor>(GetParam());
    }
  }

  // The thread pool, or null to run generators on the calling thread.
  std::unique_ptr<ThreadPoolExecutor> executor_;
};

// With no generators both calls reduce to merging maps: the base packets come back unchanged, and
// the run gets them plus its own extra packet.
TEST_P(PacketGeneratorGraphTest, WithoutGeneratorsThePacketsPassThrough) {
  auto validated = Validate(R"pb(
    node { calculator: "IntSidePacketCalculator" output_side_packet: "out" }
  )pb");
  PacketGeneratorGraph graph;
  const Packet base = MakePacket<int>(1);
  ASSERT_OK(graph.Initialize(validated.get(), executor_.get(), {{"b", base}}));
  EXPECT_THAT(Ints(graph.BasePackets()), ElementsAre(Pair("b", 1)));
  EXPECT_THAT(graph.NonBaseGenerators(), IsEmpty());
  std::map<std::string, Packet> run_packets;
  // The 7 is not a valid generator index here. It is put in first to show that the call replaces
  // the contents of the vector instead of appending to them.
  std::vector<int> non_scheduled = {7};
  ASSERT_OK(graph.RunGraphSetup({{"e", MakePacket<int>(2)}}, &run_packets,
                                &non_scheduled));
  EXPECT_THAT(Ints(run_packets), ElementsAre(Pair("b", 1), Pair("e", 2)));
  EXPECT_THAT(non_scheduled, IsEmpty());
}

// Follows one graph through initialisation and several runs, checking at each stage which
// generators ran, what they produced and which were left over.
TEST_P(PacketGeneratorGraphTest, BaseGeneratorsRunOnceAndTheOthersPerRun) {
  auto validated = Validate(kMixedGraph);
  PacketGeneratorGraph graph;
  ASSERT_OK(graph.Initialize(validated.get(), executor_.get(),
                             {{"seed", MakePacket<int>(10)}}));
  // The chain seed -> mid -> last ran in order, once.
  EXPECT_THAT(Log().TakeNames(), ElementsAre("mid", "last"));
  EXPECT_THAT(Ints(graph.BasePackets()),
              ElementsAre(Pair("last", 12), Pair("mid", 11), Pair("seed", 10)));
  // Generators 2 and 3 depend on "extra", and 5 on the calculator's packet. Generator 4 is held
  // back although its only input is optional, because a run may still provide "maybe" and the
  // output would then differ.
  EXPECT_THAT(graph.NonBaseGenerators(), ElementsAre(2, 3, 4, 5));

  // One run: the extra packets handed in, the names expected in the log, the complete map expected
  // out and the generators expected to be left over.
  struct Run {
    const char* label;
    std::map<std::string, Packet> extra;
    std::vector<std::string> generated;
    std::map<std::string, int> packets;
    std::vector<int> non_scheduled;
  };
  // In the first run per_run is 1 + 100 + 11 = 112 and per_run_too is 1 + 112 = 113. Generator 4
  // is listed as left over because "maybe" is absent. In the second run "maybe" is 5, so maybe_out
  // is 1 + 5 = 6 and only generator 5, which waits for the calculator, remains.
  const Run kRuns[] = {
      {"extra only",
       {{"extra", MakePacket<int>(100)}},
       {"per_run", "per_run_too"},
       {{"extra", 100},
        {"last", 12},
        {"mid", 11},
        {"per_run", 112},
        {"per_run_too", 113},
        {"seed", 10}},
       {4, 5}},
      {"extra and the optional input",
       {{"extra", MakePacket<int>(200)}, {"maybe", MakePacket<int>(5)}},
       {"maybe_out", "per_run", "per_run_too"},
       {{"extra", 200},
        {"last", 12},
        {"maybe", 5},
        {"maybe_out", 6},
        {"mid", 11},
        {"per_run", 212},
        {"per_run_too", 213},
        {"seed", 10}},
       {5}},
  };
  // Going through both runs twice on one graph shows that a run leaves nothing behind. In the
  // second round the first run must again lack "maybe", although the run just before it had that
  // packet.
  for (int repeat = 0; repeat < 2; ++repeat) {
    for (const Run& run : kRuns) {
      SCOPED_TRACE(absl::StrCat(run.label, ", repeat ", repeat));
      std::map<std::string, Packet> run_packets;
      std::vector<int> non_scheduled;
      ASSERT_OK(graph.RunGraphSetup(run.extra, &run_packets, &non_scheduled));
      // The order is left open because maybe_out does not depend on the other two generators, so
      // on a pool it may finish before, between or after them.
      EXPECT_THAT(Log().TakeNames(), UnorderedElementsAreArray(run.generated));
      EXPECT_EQ(Ints(run_packets), run.packets);
      EXPECT_EQ(non_scheduled, run.non_scheduled);
    }
  }
  // The base packets are not touched by the runs.
  EXPECT_EQ(graph.BasePackets().size(), 3u);
  // The list of generators left over may be skipped.
  std::map<std::string, Packet> run_packets;
  EXPECT_OK(graph.RunGraphSetup({{"extra", MakePacket<int>(1)}}, &run_packets,
                                nullptr));
  // The six are the three base packets, "extra", and the per_run and per_run_too computed from it.
  EXPECT_EQ(run_packets.size(), 6u);
}

// Compares the addresses of the payload holders, not the values. Equal ints would also result from
// running the base generators again for each run or from copying the payload, and this test has to
// tell those apart from sharing.
TEST_P(PacketGeneratorGraphTest, ProducedPacketsAreTheSameObjectsInEveryRun) {
  auto validated = Validate(kMixedGraph);
  PacketGeneratorGraph graph;
  ASSERT_OK(graph.Initialize(validated.get(), executor_.get(),
                             {{"seed", MakePacket<int>(10)}}));
  const Packet extra = MakePacket<int>(100);
  std::map<std::string, Packet> first;
  std::map<std::string, Packet> second;
  ASSERT_OK(graph.RunGraphSetup({{"extra", extra}}, &first, nullptr));
  ASSERT_OK(graph.RunGraphSetup({{"extra", extra}}, &second, nullptr));
  EXPECT_EQ(packet_internal::GetHolder(first.at("mid")),
            packet_internal::GetHolder(second.at("mid")));
  EXPECT_EQ(packet_internal::GetHolder(first.at("extra")),
            packet_internal::GetHolder(extra));
}

// Each case hands in one bad set of extra packets and expects both the status code and the text
// that names the packet.
TEST_P(PacketGeneratorGraphTest, RunSetUpRejectsBadSidePacketsByName) {
  auto validated = Validate(kMixedGraph);
  PacketGeneratorGraph graph;
  ASSERT_OK(graph.Initialize(validated.get(), executor_.get(),
                             {{"seed", MakePacket<int>(10)}}));
  // Initialize has just logged "mid" and "last". They are discarded so that the check at the end
  // of each case sees the run's generators alone.
  Log().TakeNames();
  // The same type check is made by hand on the same float packet, so the expected message follows
  // the wording of PacketType instead of repeating it here.
  PacketType int_type;
  int_type.Set<int>();
  const Packet float_extra = MakePacket<float>(1.0f);
  struct Case {
    const char* label;
    std::map<std::string, Packet> extra;
    absl::StatusCode code;
    std::string message;
  };
  // The first three cases also provide a good "extra". Without it the required packet would be
  // missing as well, and the refusal could come from that instead of from the name being tested.
  // The last two cases are about "extra" itself.
  const Case kCases[] = {
      {"a base packet again",
       {{"extra", MakePacket<int>(1)}, {"seed", MakePacket<int>(1)}},
       absl::StatusCode::kAlreadyExists,
       "Side packet \"seed\" was defined twice."},
      {"a base generator's output",
       {{"extra", MakePacket<int>(1)}, {"mid", MakePacket<int>(1)}},
       absl::StatusCode::kAlreadyExists,
       "Side packet \"mid\" was defined twice."},
      {"a per-run generator's output",
       {{"extra", MakePacket<int>(1)}, {"per_run", MakePacket<int>(1)}},
       absl::StatusCode::kUnknown,
       "; Side packet \"per_run\" is both provided and generated by a "
       "PacketGenerator."},
      {"a required packet missing",
       {},
       absl::StatusCode::kInvalidArgument,
       "ValidateRequiredSidePackets failed to validate: \n; Side packet "
       "\"extra\" is required but was not provided."},
      {"a required packet of the wrong type",
       {{"extra", float_extra}},
       absl::StatusCode::kInvalidArgument,
       absl::StrCat("ValidateRequiredSidePackets failed to validate: \nSide "
                    "packet \"extra\" failed validation: ",
                    int_type.Validate(float_extra).message())},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    std::map<std::string, Packet> run_packets;
    EXPECT_THAT(graph.RunGraphSetup(c.extra, &run_packets, nullptr),
                StatusIs(c.code, c.message));
    // A refused set of packets must be noticed before the pass begins, so not even the generators
    // whose inputs are all present may have run.
    EXPECT_THAT(Log().TakeNames(), IsEmpty());
  }
}

// "seed" alone would let generators 0 and 1 run. The log has to stay empty all the same, which
// shows that the name check comes before the first generator. The packet that clashes here is the
// output of a node, so those outputs count as produced inside too.
TEST_P(PacketGeneratorGraphTest, InitializeRejectsPacketsProducedInside) {
  auto validated = Validate(kMixedGraph);
  PacketGeneratorGraph graph;
  EXPECT_THAT(graph.Initialize(validated.get(), executor_.get(),
                               {{"seed", MakePacket<int>(1)},
                                {"from_calculator", MakePacket<int>(1)}}),
              StatusIs(absl::StatusCode::kUnknown,
                       "; Side packet \"from_calculator\" is both provided "
                       "and generated by a PacketGenerator."));
  EXPECT_THAT(Log().TakeNames(), IsEmpty());
}

// Covers three points at which a generator can fail: its inputs are checked, it runs, its outputs
// are checked. Each must fail the whole pass under the common heading, with a message naming the
// generator.
TEST_P(PacketGeneratorGraphTest, GeneratorFailuresFailThePass) {
  PacketType int_type;
  int_type.Set<int>();
  const Packet float_seed = MakePacket<float>(1.0f);
  // Rebuilds by hand the output set of the failing generator, a single int entry called "first"
  // that holds a string, so that ValidatePacketSet yields the very text expected inside the
  // graph's error.
  auto first_map = tool::CreateTagMap({"first"});
  QUORVANTA_CHECK_OK(first_map.status());
  PacketTypeSet string_check_types(*first_map);
  string_check_types.Index(0).Set<int>();
  PacketSet string_outputs(*first_map);
  string_outputs.Index(0) = MakePacket<std::string>("not an int");
  struct Case {
    const char* label;
    const char* generator;
    Packet seed;
    absl::StatusCode code;
    std::string message;
  };
  // In the last case the seed is a float, so SumGenerator is refused before its Generate is called
  // and the log stays empty although this generator would normally write to it.
  const Case kCases[] = {
      {"Generate fails", "FailingGenerator", MakePacket<int>(1),
       absl::StatusCode::kInternal,
       "PacketGeneratorGraph failed.\nFailingGenerator::Generate() failed. "
       "generator broke"},
      {"outputs of the wrong type", "WrongOutputGenerator", MakePacket<int>(1),
       absl::StatusCode::kInvalidArgument,
       absl::StrCat(
           "PacketGeneratorGraph failed.\nWrongOutputGenerator::"
           "Generate() output packets were of incorrect type: ",
           ValidatePacketSet(string_check_types, string_outputs).message())},
      {"an input of the wrong type", "SumGenerator", float_seed,
       absl::StatusCode::kInvalidArgument,
       absl::StrCat("PacketGeneratorGraph failed.\nSumGenerator had invalid "
                    "configuration.\nInput side packet \"seed\" for "
                    "PacketGenerator \"SumGenerator\" is not of the correct "
                    "type: ",
                    int_type.Validate(float_seed).message())},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    // The failing generator's follower never runs.
    auto validated =
        Validate(absl::StrReplaceAll(R"pb(
                                       packet_generator {
                                         packet_generator: "GENERATOR"
                                         input_side_packet: "seed"
                                         output_side_packet: "first"
                                       }
                                       packet_generator {
                                         packet_generator: "SumGenerator"
                                         input_side_packet: "first"
                                         output_side_packet: "second"
                                       }
                                     )pb",
                                     {{"GENERATOR", c.generator}}));
    PacketGeneratorGraph graph;
    EXPECT_THAT(
        graph.Initialize(validated.get(), executor_.get(), {{"seed", c.seed}}),
        StatusIs(c.code, c.message));
    // The second generator is a SumGenerator and would log "second" if it ran. It must not, since
    // "first" was never accepted as a packet.
    EXPECT_THAT(Log().TakeNames(), IsEmpty());
  }
}

// The second generator fails only after the first has succeeded, which shows what the caller's
// outputs contain when a pass stops half-way.
TEST_P(PacketGeneratorGraphTest, RunSetUpReportsAFailingPerRunGenerator) {
  auto validated = Validate(R"pb(
    packet_generator {
      packet_generator: "SumGenerator"
      input_side_packet: "extra"
      output_side_packet: "fine"
    }
    packet_generator {
      packet_generator: "FailingGenerator"
      input_side_packet: "fine"
      output_side_packet: "broken"
    }
  )pb");
  PacketGeneratorGraph graph;
  // Succeeds without "extra": a required packet that is missing is reported when a run is set up,
  // not at initialisation. Both generators therefore stay non-base.
  ASSERT_OK(graph.Initialize(validated.get(), executor_.get(), {}));
  EXPECT_THAT(graph.NonBaseGenerators(), ElementsAre(0, 1));
  std::map<std::string, Packet> run_packets;
  std::vector<int> non_scheduled = {7};
  EXPECT_THAT(graph.RunGraphSetup({{"extra", MakePacket<int>(1)}}, &run_packets,
                                  &non_scheduled),
              StatusIs(absl::StatusCode::kInternal,
                       "PacketGeneratorGraph failed.\nFailingGenerator::"
                       "Generate() failed. generator broke"));
  // What was produced before the failure stays.
  EXPECT_THAT(Ints(run_packets),
              ElementsAre(Pair("extra", 1), Pair("fine", 2)));
  // The 7 is gone even though the call failed, and the failed generator is not listed either: it
  // did get to run, so it is not left over for the run's nodes.
  EXPECT_THAT(non_scheduled, IsEmpty());
}

TEST_P(PacketGeneratorGraphTest, ManyGeneratorsOfOnePassAllRun) {
  // Eight independent chains of three generators each.
  std::string text;
  // Collects the expected value of each packet while the graph text is built. The seed is 0 and
  // each generator adds 1, so c3_0, c3_1 and c3_2 are 1, 2 and 3, and the same holds for the other
  // chains.
  std::map<std::string, int> expected = {{"seed", 0}};
  for (int chain = 0; chain < 8; ++chain) {
    std::string previous = "seed";
    for (int step = 0; step < 3; ++step) {
      const std::string name = absl::StrCat("c", chain, "_", step);
      absl::StrAppend(&text,
                      "packet_generator { packet_generator: "
                      "\"SumGenerator\" input_side_packet: \"",
                      previous, "\" output_side_packet: \"", name, "\" }\n");
      expected[name] = step + 1;
      // The output just written becomes the input of the next step, which is what makes the three
      // generators a chain. The next chain starts again from "seed".
      previous = name;
    }
  }
  auto validated = Validate(text);
  // Repeating gives a pool the chance to interleave the chains differently. A new graph is needed
  // each time because Initialize may be called once per object.
  for (int repeat = 0; repeat < 10; ++repeat) {
    PacketGeneratorGraph graph;
    ASSERT_OK(graph.Initialize(validated.get(), executor_.get(),
                               {{"seed", MakePacket<int>(0)}}));
    EXPECT_EQ(Ints(graph.BasePackets()), expected);
    // Eight chains of three make 24 calls. The map alone could not show a generator that ran
    // twice, as its packet would have the same value.
    EXPECT_EQ(Log().TakeNames().size(), 24u);
  }
}

// Uses a null executor, and so is kept out of the parameterised suite: on the calling thread each
// generator runs as soon as it is scheduled, which fixes the order of the lines.
TEST(PacketGeneratorGraphLogTest, PassesAreLoggedAtVerboseLevelOne) {
  auto validated = Validate(kMixedGraph);
  // FLAGS_v is shared by the whole process, so the old value is kept and put back after the calls
  // for the sake of later tests.
  const int saved_verbosity = FLAGS_v;
  FLAGS_v = 1;
  // Capturing starts after Validate has returned, so nothing logged during validation can show up
  // among the expected lines.
  CapturedLog log;
  PacketGeneratorGraph graph;
  ASSERT_OK(graph.Initialize(validated.get(), nullptr,
                             {{"seed", MakePacket<int>(1)}}));
  std::map<std::string, Packet> run_packets;
  ASSERT_OK(graph.RunGraphSetup({{"extra", MakePacket<int>(1)}}, &run_packets,
                                nullptr));
  FLAGS_v = saved_verbosity;
  std::vector<std::string> lines;
  for (const CapturedLog::Entry& entry : log.entries()) {
    lines.push_back(entry.text);
  }
  // ElementsAre wants the complete list. Generators 4 and 5 are missing from it because a
  // generator that cannot run is not announced: "maybe" was not given and the calculator's packet
  // does not exist.
  EXPECT_THAT(
      lines,
      ElementsAre("ExecuteGenerators initial == 1", "Scheduling generator 0",
                  "Running generator 0", "Scheduling generator 1",
                  "Running generator 1", "ExecuteGenerators initial == 0",
                  "Scheduling generator 2", "Running generator 2",
                  "Scheduling generator 3", "Running generator 3"));
  Log().TakeNames();
}

// Runs each parameterised test without a pool, with a pool of one thread, where generators still
// leave the calling thread but cannot overlap, and with four threads, where they can.
INSTANTIATE_TEST_SUITE_P(CallerThreadAndPools, PacketGeneratorGraphTest,
                         ::testing::Values(0, 1, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                           // The names make a failure readable, for example "CallerThread" or
                           // "Pool4", and keep to the letters and digits that gtest accepts in a
                           // test name.
                           return info.param == 0
                                      ? std::string("CallerThread")
                                      : absl::StrCat("Pool", info.param);
                         });

// Proves real overlap: neither generator can succeed until the other is inside Generate too, so
// Initialize returns OK only if both were running at the same moment.
TEST(PacketGeneratorGraphThreadTest, GeneratorsOfAPoolRunConcurrently) {
  Notification all_arrived;
  rendezvous_all_arrived = &all_arrived;
  // The counter is global, so it is set back in case this test has already run in the same
  // process. A leftover count would keep an arrival from ever seeing 2.
  rendezvous_arrivals = 0;
  auto validated = Validate(R"pb(
    packet_generator {
      packet_generator: "RendezvousGenerator"
      input_side_packet: "seed"
      output_side_packet: "left"
    }
    packet_generator {
      packet_generator: "RendezvousGenerator"
      input_side_packet: "seed"
      output_side_packet: "right"
    }
  )pb");
  // Two threads are the minimum, as each generator blocks one while it waits. The pool is declared
  // before the graph so that it is destroyed after it, as the graph keeps a pointer to it.
  ThreadPoolExecutor executor(2);
  PacketGeneratorGraph graph;
  ASSERT_OK(graph.Initialize(validated.get(), &executor,
                             {{"seed", MakePacket<int>(1)}}));
  EXPECT_THAT(
      Ints(graph.BasePackets()),
      UnorderedElementsAre(Pair("left", 2), Pair("right", 2), Pair("seed", 1)));
  // all_arrived is about to go out of scope. Both generators have returned by now, so no one still
  // reads the pointer.
  rendezvous_all_arrived = nullptr;
}

}  // namespace
}  // namespace quorvanta
