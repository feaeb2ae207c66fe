// Drives calculators written only against the calculator interface the way a
// node does (contract, shards wired to stream specs, Open, Process for each
// input set, Close), without a graph.
#include "quorvanta/framework/calculator_base.h"

#include <algorithm>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "quorvanta/framework/calculator.pb.h"
#include "quorvanta/framework/calculator_context.h"
#include "quorvanta/framework/calculator_context_manager.h"
#include "quorvanta/framework/calculator_contract.h"
#include "quorvanta/framework/calculator_registry.h"
#include "quorvanta/framework/calculator_state.h"
#include "quorvanta/framework/counter_factory.h"
#include "quorvanta/framework/deps/mutex.h"
#include "quorvanta/framework/graph_service.h"
#include "quorvanta/framework/legacy_calculator_support.h"
#include "quorvanta/framework/output_stream_spec.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/packet_set.h"
#include "quorvanta/framework/packet_type.h"
#include "quorvanta/framework/port/parse_text_proto.h"
#include "quorvanta/framework/timestamp.h"
#include "quorvanta/testing/status_matchers.h"

namespace quorvanta {
namespace {
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The packet behind this service is an int that replaces the default gain. The contract asks for
// it as optional, so Open must cope with an empty packet.
const GraphService<int> kGainService("test.GainService");

// Multiplies VALUE by GAIN and adds the OFFSET side packet, writing SCALED at
// the input timestamp; counts its invocations and writes the count to COUNT
// when it closes. VALUE's header is forwarded to SCALED.
class ScaleCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    // Checked before any type is set, so that a node without VALUE fails with this message and not
    // with the later type set validation error about a missing tag.
    if (!cc->Inputs().HasTag("VALUE")) {
      return absl::InvalidArgumentError("ScaleCalculator needs VALUE.");
    }
    cc->Inputs().Tag("VALUE").Set<int>();
    cc->Inputs().Tag("GAIN").Set<int>();
    // Ties the output type to VALUE instead of naming int again, so the two stay consistent if the
    // input type changes.
    cc->Outputs().Tag("SCALED").SetSameAs(&cc->Inputs().Tag("VALUE"));
    cc->Outputs().Tag("COUNT").Set<int>();
    cc->InputSidePackets().Tag("OFFSET").Set<int>();
    // Zero is a real offset, distinct from TimestampDiff::Unset(), so NodeDriver::Initialize turns
    // offset_enabled on for every output.
    cc->SetTimestampOffset(TimestampDiff(0));
    cc->UseService(kGainService).Optional();
    // The contract being filled is also reachable without a handle.
    if (LegacyCalculatorSupport::Scoped<CalculatorContract>::current() != cc) {
      return absl::InternalError("contract is not the current one");
    }
    return absl::OkStatus();
  }

  absl::Status Open(CalculatorContext* cc) override {
    offset_ = cc->InputSidePackets().Tag("OFFSET").Get<int>();
    Packet service_gain = cc->GetServicePacket(kGainService);
    // An empty packet means that nobody provided the service, and default_gain_ then stays 1. With
    // a service packet of 10, VALUE 2 and no GAIN give 2 * 10 + 100 = 120.
    if (!service_gain.IsEmpty()) default_gain_ = service_gain.Get<int>();
    // The counter is looked up once per run and then shared by all invocations. Its full name gets
    // the node name in front, here "scale-invocations".
    invocations_ = cc->GetCounter("invocations");
    // Headers have to be set during Open. NodeDriver locks them right afterwards, and a later
    // SetHeader is reported as an error.
    cc->Outputs().Tag("SCALED").SetHeader(cc->Inputs().Tag("VALUE").Header());
    return absl::OkStatus();
  }

  absl::Status Process(CalculatorContext* cc) override {
    // Counted ahead of the early returns, so an input set without VALUE counts as an invocation
    // although it writes nothing.
    invocations_->Increment();
    // NodeDriver::Invoke makes the context current around each call. With parallel invocations
    // every thread must find the context of its own call here, or the invocation fails.
    if (LegacyCalculatorSupport::Scoped<CalculatorContext>::current() != cc) {
      return absl::InternalError("context is not the current one");
    }
    const InputStream& value = *cc->InputStreams().Tag("VALUE");
    if (value.IsEmpty()) return absl::OkStatus();
    // GAIN may be missing for a timestamp, and reading the value of an empty packet as int would
    // fail, so emptiness is tested first.
    const int gain = cc->Inputs().Tag("GAIN").IsEmpty()
                         ? default_gain_
                         : cc->Inputs().Tag("GAIN").Value().Get<int>();
    // VALUE 2, GAIN 3 and OFFSET 100 give 2 * 3 + 100 = 106, stamped with the timestamp of the
    // input set.
    cc->Outputs().Tag("SCALED").AddPacket(
        MakePacket<int>(value.Value().Get<int>() * gain + offset_)
            .At(cc->InputTimestamp()));
    return absl::OkStatus();
  }

  absl::Status Close(CalculatorContext* cc) override {
    // A run that ended with an error leaves COUNT empty, and Close still succeeds so that it adds
    // no second error.
    if (!cc->GraphStatus().ok()) return absl::OkStatus();
    // PostStream lies after every ordinary timestamp, so this one packet can follow whatever the
    // inputs carried.
    cc->Outputs().Tag("COUNT").AddPacket(
        MakePacket<int>(static_cast<int>(invocations_->Get()))
            .At(Timestamp::PostStream()));
    return absl::OkStatus();
  }

 private:
  int offset_ = 0;
  int default_gain_ = 1;
  // Not owned. It is null until Open has run, so Process and Close must not come before a
  // successful Open.
  Counter* invocations_ = nullptr;
};
QUORVANTA_REGISTER_CALCULATOR(ScaleCalculator);

// Overrides nothing but the required Process.
class ProcessOnlyCalculator : public CalculatorBase {
 public:
  // Walks the ids rather than naming tags, so the same class serves a node without outputs and one
  // with several untagged outputs.
  static absl::Status GetContract(CalculatorContract* cc) {
    for (CollectionItemId id = cc->Outputs().BeginId();
         id < cc->Outputs().EndId(); ++id) {
      cc->Outputs().Get(id).Set<int>();
    }
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* /*cc*/) override {
    return absl::OkStatus();
  }
};
QUORVANTA_REGISTER_CALCULATOR(ProcessOnlyCalculator);

// Sets a type on a tag the node configuration does not have.
class UndeclaredTagCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    // Asking for an absent tag does not fail at this point. The contract function still returns
    // OK, and the mistake comes out when NodeDriver::Initialize validates the type set.
    cc->Inputs().Tag("MISSING").Set<int>();
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* /*cc*/) override {
    return absl::OkStatus();
  }
};
QUORVANTA_REGISTER_CALCULATOR(UndeclaredTagCalculator);

namespace registered_elsewhere {
// Inherits the static GetContract too, which is how the factory's T::GetContract call resolves for
// this class.
class QualifiedCalculator : public ProcessOnlyCalculator {};
}  // namespace registered_elsewhere
// The leading colons are not part of the registered name: lookups use
// "quorvanta::registered_elsewhere::QualifiedCalculator".
QUORVANTA_REGISTER_CALCULATOR(
    ::quorvanta::registered_elsewhere::QualifiedCalculator);

// Plays the node's part: owns the contract, stream specs, state and context
// manager of one calculator and runs it through one run.
class NodeDriver {
 public:
  // With `run_in_parallel`, invocations may use pooled contexts
  // (PrepareCalculatorContext()) from several threads at once.
  absl::Status Initialize(const std::string& node_text,
                          bool run_in_parallel = false) {
    if (!ParseTextProto(node_text, &node_)) {
      return absl::InvalidArgumentError("bad node text");
    }
    // Must precede the contract function, which looks up tags that come from the node
    // configuration.
    QUORVANTA_RETURN_IF_ERROR(contract_.Initialize(node_));
    QUORVANTA_ASSIGN_OR_RETURN(
        factory_, CalculatorBaseRegistry::CreateByName(node_.calculator()));
    {
      // Makes contract_ the current contract only while GetContract runs. ScaleCalculator compares
      // the two and returns an internal error if they differ.
      LegacyCalculatorSupport::Scoped<CalculatorContract> scoped(&contract_);
      QUORVANTA_RETURN_IF_ERROR(factory_->GetContract(&contract_));
    }
    // Validation has to wait until the contract function has filled the types. It catches both a
    // configured stream that the contract left undeclared and a declared tag that the
    // configuration lacks.
    QUORVANTA_RETURN_IF_ERROR(ValidatePacketTypeSet(contract_.Inputs()));
    QUORVANTA_RETURN_IF_ERROR(ValidatePacketTypeSet(contract_.Outputs()));
    QUORVANTA_RETURN_IF_ERROR(
        ValidatePacketTypeSet(contract_.InputSidePackets()));

    const PacketTypeSet& outputs = contract_.Outputs();
    // Sized once here and never resized afterwards, because every context's output shards keep
    // pointers to these elements. The same holds for input_names_ and the input shards.
    specs_ = std::vector<OutputStreamSpec>(outputs.NumEntries());
    for (CollectionItemId id = outputs.BeginId(); id < outputs.EndId(); ++id) {
      OutputStreamSpec& spec = specs_[id.value()];
      spec.name = outputs.TagMap()->Names()[id.value()];
      // Points into contract_, which therefore has to live as long as the specs.
      spec.packet_type = &outputs.Get(id);
      spec.offset_enabled =
          contract_.GetTimestampOffset() != TimestampDiff::Unset();
      spec.offset = contract_.GetTimestampOffset();
    }
    input_names_ = contract_.Inputs().TagMap()->Names();
    input_headers_ = std::vector<Packet>(input_names_.size());
    state_ = std::make_unique<CalculatorState>(
        node_.name(), 0, node_.calculator(), node_, nullptr);
    // The manager receives a plain pointer to the state, so state_ has to exist first and outlast
    // it.
    manager_.Initialize(state_.get(), contract_.Inputs().TagMap(),
                        contract_.Outputs().TagMap(), run_in_parallel);
    return absl::OkStatus();
  }

  // Readies the driver for one run and may be called again for another. It renews the bounds, the
  // contexts and the calculator object, but keeps the input headers and the errors collected so
  // far.
  absl::Status PrepareForRun(const PacketSet* side_packets) {
    for (OutputStreamSpec& spec : specs_) {
      spec.error_callback = [this](absl::Status status) {
        // Errors can come from several invoking threads at once. Since this callback takes mutex_,
        // no code may hold mutex_ while it runs the calculator.
        quorvanta::MutexLock lock(&mutex_);
        errors_.push_back(std::move(status));
      };
      // Open locked the headers in the previous run, so they are unlocked again for the next Open
      // to set.
      spec.locked_intro_data = false;
      spec.header = Packet();
    }
    {
      quorvanta::MutexLock lock(&mutex_);
      // Starting over at PreStream lets a new run use timestamps that the previous run had already
      // passed.
      bounds_ = std::vector<Timestamp>(specs_.size(), Timestamp::PreStream());
    }
    // The reset comes before the setters so that it cannot undo them. A service packet set before
    // PrepareForRun survives it, which the service test relies on.
    state_->ResetBetweenRuns();
    state_->SetInputSidePackets(side_packets);
    state_->SetCounterFactory(&counters_);
    // The manager calls this function for each context it creates, the default one as well as the
    // pooled ones, so all of them share the same names and specs.
    QUORVANTA_RETURN_IF_ERROR(
        manager_.PrepareForRun([this](CalculatorContext* cc) {
          ++contexts_set_up_;
          for (CollectionItemId id = cc->Inputs().BeginId();
               id < cc->Inputs().EndId(); ++id) {
            cc->Inputs().Get(id).SetName(&input_names_[id.value()]);
          }
          for (CollectionItemId id = cc->Outputs().BeginId();
               id < cc->Outputs().EndId(); ++id) {
            cc->Outputs().Get(id).SetSpec(&specs_[id.value()]);
          }
          return absl::OkStatus();
        }));
    // Comes after the manager's preparation, which provides the default context. A new object per
    // run means that no member value carries over from an earlier run.
    calculator_ = factory_->CreateCalculator(cc());
    return absl::OkStatus();
  }

  CalculatorContext* cc() { return manager_.GetDefaultCalculatorContext(); }

  void SetInputHeader(const std::string& tag, Packet header) {
    // Only stored here, under index 0 of the tag. The header reaches the input shard when Open
    // runs, so it must be set before that.
    input_headers_[contract_.Inputs().GetId(tag, 0).value()] =
        std::move(header);
  }

  absl::Status Open() {
    for (CollectionItemId id = cc()->Inputs().BeginId();
         id < cc()->Inputs().EndId(); ++id) {
      // The calculator forwards VALUE's header from its own Open, so the shards need their headers
      // before the call.
      cc()->Inputs().Get(id).SetHeader(input_headers_[id.value()]);
    }
    absl::Status status = Invoke(cc(), Timestamp::Unstarted(),
                                 [this] { return calculator_->Open(cc()); });
    // Done even when Open failed. From here on SetHeader on an output goes to error_callback
    // instead of changing the header.
    for (OutputStreamSpec& spec : specs_) spec.locked_intro_data = true;
    return status;
  }

  // Fills the input shards of `context` (the default context when null) for
  // `timestamp`, giving tags without a packet an empty packet carrying the
  // bound, and runs Process with it.
  absl::Status Process(Timestamp timestamp,
                       const std::map<std::string, int>& packets,
                       CalculatorContext* context = nullptr) {
    if (context == nullptr) context = cc();
    for (CollectionItemId id = context->Inputs().BeginId();
         id < context->Inputs().EndId(); ++id) {
      // Packets are looked up by tag alone, so all indexes of a repeated tag would receive the
      // same value.
      const std::string tag = context->Inputs().TagAndIndexFromId(id).first;
      auto it = packets.find(tag);
      // At timestamp 20 a tag without a packet gets an empty one stamped 19. The calculator then
      // sees IsEmpty() for that tag.
      context->Inputs().Get(id).AddPacket(
          it == packets.end() ? Packet().At(timestamp.PreviousAllowedInStream())
                              : MakePacket<int>(it->second).At(timestamp),
          false);
    }
    absl::Status status = Invoke(context, timestamp, [this, context] {
      return calculator_->Process(context);
    });
    // Removes the packets added above so that the next call in this context starts without them.
    // The outputs are left in place for Written to read.
    for (InputStreamShard& input : context->Inputs()) {
      input.ClearCurrentPacket();
    }
    return status;
  }

  absl::Status Close(const absl::Status& graph_status) {
    // Set before the call because the calculator's Close reads it to decide whether to write
    // COUNT.
    manager_.SetGraphStatusInContext(cc(), graph_status);
    return Invoke(cc(), Timestamp::Done(),
                  [this] { return calculator_->Close(cc()); });
  }

  // The packets written to output `tag` by the last invocation in `context`
  // (the default context when null).
  std::vector<Packet> Written(const std::string& tag,
                              CalculatorContext* context = nullptr) {
    if (context == nullptr) context = cc();
    const std::list<Packet>& queue = *context->Outputs().Tag(tag).OutputQueue();
    // Returns a copy, since the next invocation in this context resets the shard and empties its
    // queue.
    return std::vector<Packet>(queue.begin(), queue.end());
  }
  Timestamp Bound(const std::string& tag) {
    quorvanta::MutexLock lock(&mutex_);
    return bounds_[contract_.Outputs().GetId(tag, 0).value()];
  }

  CalculatorContract& contract() { return contract_; }
  BasicCounterFactory& counters() { return counters_; }
  CalculatorState& state() { return *state_; }
  OutputStreamSpec& spec(const std::string& tag) {
    return specs_[contract_.Outputs().GetId(tag, 0).value()];
  }
  CalculatorContextManager& manager() { return manager_; }
  int contexts_set_up() const { return contexts_set_up_; }
  std::vector<absl::Status> errors() {
    quorvanta::MutexLock lock(&mutex_);
    return errors_;
  }

 private:
  // Resets the output shards to the streams' bounds, runs `call` with
  // `input_timestamp` as the context's timestamp, and keeps the bounds the
  // calculator left, as the output side would.
  template <typename Call>
  absl::Status Invoke(CalculatorContext* context, Timestamp input_timestamp,
                      Call call) {
    {
      // Held only while the bounds are read, not during the call below: error_callback needs the
      // same mutex, and parallel invocations would otherwise run one after another.
      quorvanta::MutexLock lock(&mutex_);
      for (CollectionItemId id = context->Outputs().BeginId();
           id < context->Outputs().EndId(); ++id) {
        // Drops what the previous invocation wrote and starts from the stream's bound. A call that
        // writes nothing therefore leaves the bound as it was, for example at 11.
        context->Outputs().Get(id).Reset(bounds_[id.value()], false);
      }
    }
    // This is what cc->InputTimestamp() returns during the call. Each push is matched by the pop
    // below, so a context can be used again for the next timestamp.
    manager_.PushInputTimestampToContext(context, input_timestamp);
    absl::Status status;
    {
      LegacyCalculatorSupport::Scoped<CalculatorContext> scoped(context);
      // The status is kept rather than returned at once, so that the pop and the bound update also
      // happen after a failure.
      status = call();
    }
    manager_.PopInputTimestampFromContext(context);
    quorvanta::MutexLock lock(&mutex_);
    for (CollectionItemId id = context->Outputs().BeginId();
         id < context->Outputs().EndId(); ++id) {
      // Parallel invocations finish in any order, so a bound may only grow. If the call for
      // timestamp 3 ends first and sets 4, the call for 2 offers 3 and the bound stays 4.
      bounds_[id.value()] = std::max(
          bounds_[id.value()], context->Outputs().Get(id).NextTimestampBound());
    }
    return status;
  }

  // Members are destroyed in reverse order, so the calculator goes first, the manager goes before
  // the state it points to, and the contract outlives the specs that point into it.
  CalculatorGraphConfig::Node node_;
  CalculatorContract contract_;
  std::unique_ptr<internal::CalculatorBaseFactory> factory_;
  std::vector<OutputStreamSpec> specs_;
  std::vector<std::string> input_names_;
  std::vector<Packet> input_headers_;
  // Guards bounds_ and errors_, the members that invocations on different threads both read and
  // change.
  quorvanta::Mutex mutex_;
  // The streams' bounds, as the output side keeps them.
  std::vector<Timestamp> bounds_ ABSL_GUARDED_BY(mutex_);
  std::unique_ptr<CalculatorState> state_;
  CalculatorContextManager manager_;
  BasicCounterFactory counters_;
  std::unique_ptr<CalculatorBase> calculator_;
  std::vector<absl::Status> errors_ ABSL_GUARDED_BY(mutex_);
  // A plain int is enough because contexts are prepared from a single thread, before the invoking
  // threads start.
  int contexts_set_up_ = 0;
};

// The node name matters to the tests, since it becomes the prefix of the counter name.
constexpr char kScaleNode[] = R"pb(
  name: "scale"
  calculator: "ScaleCalculator"
  input_stream: "VALUE:value"
  input_stream: "GAIN:gain"
  output_stream: "SCALED:scaled"
  output_stream: "COUNT:count"
  input_side_packet: "OFFSET:offset"
)pb";

// Every packet must hold an int; an empty packet or another type would make Get fail.
std::vector<int> Values(const std::vector<Packet>& packets) {
  std::vector<int> values;
  for (const Packet& packet : packets) values.push_back(packet.Get<int>());
  return values;
}

// SetUp stops after Initialize and leaves PrepareForRun to each test, so that a test can put a
// service packet into the state first.
class CalculatorBaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(node_.Initialize(kScaleNode));
    // The set is laid out by the contract's tag map, so Initialize must have succeeded before it
    // is built.
    side_packets_ = std::make_unique<PacketSet>(
        node_.contract().InputSidePackets().TagMap());
    side_packets_->Tag("OFFSET") = MakePacket<int>(100);
  }

  NodeDriver node_;
  std::unique_ptr<PacketSet> side_packets_;
};

TEST_F(CalculatorBaseTest, ContractDeclaresStreamsOffsetAndServices) {
  const CalculatorContract& contract = node_.contract();
  EXPECT_EQ(contract.GetTimestampOffset(), TimestampDiff(0));
  ASSERT_EQ(contract.ServiceRequests().count("test.GainService"), 1u);
  EXPECT_TRUE(contract.ServiceRequests().at("test.GainService").IsOptional());
  EXPECT_TRUE(contract.Outputs().Tag("SCALED").IsConsistentWith(
      contract.Inputs().Tag("VALUE")));
  // Shows that an offset of 0 counts as set and is not mistaken for no offset.
  EXPECT_TRUE(node_.spec("SCALED").offset_enabled);
}

TEST_F(CalculatorBaseTest, RunsOpenProcessAndCloseThroughContexts) {
  ASSERT_OK(node_.PrepareForRun(side_packets_.get()));
  node_.SetInputHeader("VALUE", MakePacket<std::string>("meters"));
  ASSERT_OK(node_.Open());
  // The calculator wrote the header to its output shard, and from there it reached the stream
  // spec.
  EXPECT_EQ(node_.spec("SCALED").header.Get<std::string>(), "meters");

  ASSERT_OK(node_.Process(Timestamp(10), {{"VALUE", 2}, {"GAIN", 3}}));
  // 2 * 3 + 100.
  ASSERT_THAT(Values(node_.Written("SCALED")), ElementsAre(106));
  EXPECT_EQ(node_.Written("SCALED")[0].Timestamp(), Timestamp(10));
  // A packet at 10 moves the bound to the next timestamp that the stream allows.
  EXPECT_EQ(node_.Bound("SCALED"), Timestamp(11));

  // No VALUE packet: nothing is written and the bound stays.
  ASSERT_OK(node_.Process(Timestamp(20), {{"GAIN", 5}}));
  EXPECT_THAT(node_.Written("SCALED"), IsEmpty());
  EXPECT_EQ(node_.Bound("SCALED"), Timestamp(11));

  // Without GAIN the default gain of 1 applies.
  ASSERT_OK(node_.Process(Timestamp(30), {{"VALUE", 4}}));
  // 4 * 1 + 100.
  EXPECT_THAT(Values(node_.Written("SCALED")), ElementsAre(104));

  ASSERT_OK(node_.Close(absl::OkStatus()));
  // Three Process calls, including the one at 20 that wrote nothing.
  ASSERT_THAT(Values(node_.Written("COUNT")), ElementsAre(3));
  EXPECT_EQ(node_.Written("COUNT")[0].Timestamp(), Timestamp::PostStream());
  EXPECT_THAT(node_.errors(), IsEmpty());
  EXPECT_EQ(node_.counters().GetCounter("scale-invocations")->Get(), 3);
}

TEST_F(CalculatorBaseTest, ServicePacketsReachTheCalculator) {
  // Has to happen before Open, where the calculator reads the service packet once and keeps the
  // gain.
  ASSERT_OK(node_.state().SetServicePacket(kGainService, MakePacket<int>(10)));
  ASSERT_OK(node_.PrepareForRun(side_packets_.get()));
  ASSERT_OK(node_.Open());
  ASSERT_OK(node_.Process(Timestamp(1), {{"VALUE", 2}}));
  EXPECT_THAT(Values(node_.Written("SCALED")), ElementsAre(120));
}

TEST_F(CalculatorBaseTest, HeaderAfterOpenIsReportedToTheNode) {
  ASSERT_OK(node_.PrepareForRun(side_packets_.get()));
  ASSERT_OK(node_.Open());
  // The failure does not show at the call itself. It travels through the spec's error callback
  // into errors().
  node_.cc()->Outputs().Tag("SCALED").SetHeader(MakePacket<int>(1));
  EXPECT_THAT(node_.errors(),
              ElementsAre(StatusIs(absl::StatusCode::kFailedPrecondition,
                                   HasSubstr("SetHeader must be called from "
                                             "Calculator::Open()"))));
}

TEST_F(CalculatorBaseTest, ContextsOfANewRunStartFresh) {
  ASSERT_OK(node_.PrepareForRun(side_packets_.get()));
  ASSERT_OK(node_.Open());
  ASSERT_OK(node_.Process(Timestamp(10), {{"VALUE", 2}, {"GAIN", 3}}));
  // The first run ends with an error on purpose, so that the checks below would notice a graph
  // status left over from it.
  ASSERT_OK(node_.Close(absl::CancelledError("stopped")));
  // With an error as graph status the calculator writes no count.
  EXPECT_THAT(node_.Written("COUNT"), IsEmpty());

  ASSERT_OK(node_.PrepareForRun(side_packets_.get()));
  EXPECT_EQ(node_.cc()->InputTimestamp(), Timestamp::Unset());
  EXPECT_OK(node_.cc()->GraphStatus());
  ASSERT_OK(node_.Open());
  // Timestamp 10 was already used in the first run and works again because the bounds were
  // renewed. The gain is back at its default: 1 * 1 + 100 = 101.
  ASSERT_OK(node_.Process(Timestamp(10), {{"VALUE", 1}}));
  EXPECT_THAT(Values(node_.Written("SCALED")), ElementsAre(101));
}

TEST(CalculatorBaseParallelTest, ParallelInvocationsRunInPooledContexts) {
  constexpr int kInFlight = 4;
  constexpr int kRounds = 25;
  NodeDriver node;
  ASSERT_OK(node.Initialize(kScaleNode, /*run_in_parallel=*/true));
  PacketSet side_packets(node.contract().InputSidePackets().TagMap());
  side_packets.Tag("OFFSET") = MakePacket<int>(100);
  ASSERT_OK(node.PrepareForRun(&side_packets));
  ASSERT_OK(node.Open());
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::vector<CalculatorContext*> contexts;
    for (int i = 0; i < kInFlight; ++i) {
      // Contexts are requested in timestamp order, which is the order in which they come back from
      // the front. Round 1 uses timestamps 4 to 7.
      contexts.push_back(node.manager().PrepareCalculatorContext(
          Timestamp(round * kInFlight + i)));
    }
    // Sized in advance, so each thread writes only its own element and needs no lock.
    std::vector<absl::Status> results(kInFlight);
    std::vector<std::thread> threads;
    for (int i = 0; i < kInFlight; ++i) {
      // The loop counters are captured by value because they change while threads run. The vectors
      // are captured by reference and stay alive until the joins.
      threads.emplace_back([&node, &contexts, &results, round, i] {
        const int t = round * kInFlight + i;
        results[i] = node.Process(Timestamp(t), {{"VALUE", t}, {"GAIN", 2}},
                                  contexts[i]);
      });
    }
    // The results and output queues are read only after every thread has finished.
    for (std::thread& thread : threads) thread.join();
    // The output side takes the contexts back in timestamp order.
    for (int i = 0; i < kInFlight; ++i) {
      const int t = round * kInFlight + i;
      EXPECT_OK(results[i]);
      Timestamp front;
      ASSERT_EQ(node.manager().GetFrontCalculatorContext(&front), contexts[i]);
      EXPECT_EQ(front, Timestamp(t));
      // The queue has to be read before the context is recycled. For t = 5 it holds 2 * 5 + 100 =
      // 110.
      EXPECT_THAT(Values(node.Written("SCALED", contexts[i])),
                  ElementsAre(2 * t + 100));
      // Takes the front context off, so the next pass finds the following timestamp there and a
      // later round can reuse this context.
      node.manager().RecycleCalculatorContext();
    }
  }
  EXPECT_THAT(node.errors(), IsEmpty());
  // 4 * 25 = 100 increments of one shared counter, so a lost update would show here.
  EXPECT_EQ(node.counters().GetCounter("scale-invocations")->Get(),
            kInFlight * kRounds);
  // The default context and one per invocation in flight, none later.
  EXPECT_EQ(node.contexts_set_up(), 1 + kInFlight);
}

TEST(CalculatorContractErrorTest, ContractFunctionErrorReachesTheCaller) {
  NodeDriver node;
  // The exact message is compared, so the driver must pass the contract function's status on
  // unchanged.
  EXPECT_THAT(node.Initialize(R"pb(
    calculator: "ScaleCalculator"
    input_stream: "GAIN:gain"
  )pb"),
              StatusIs(absl::StatusCode::kInvalidArgument,
                       "ScaleCalculator needs VALUE."));
}

TEST(CalculatorContractErrorTest, UndeclaredStreamFailsValidation) {
  NodeDriver node;
  // EXTRA is in the configuration but the contract does not declare it.
  EXPECT_THAT(node.Initialize(R"pb(
    calculator: "ScaleCalculator"
    input_stream: "VALUE:value"
    input_stream: "GAIN:gain"
    input_stream: "EXTRA:extra"
    output_stream: "SCALED:scaled"
    output_stream: "COUNT:count"
    input_side_packet: "OFFSET:offset"
  )pb"),
              StatusIs(absl::StatusCode::kInvalidArgument,
                       HasSubstr("Tag \"EXTRA\" index 0 was not expected.")));
}

TEST(CalculatorContractErrorTest, TypeSetOnAnAbsentTagFailsValidation) {
  NodeDriver node;
  // The contract function itself succeeds for this node; the error comes from validating the
  // inputs afterwards.
  EXPECT_THAT(node.Initialize(R"pb(calculator: "UndeclaredTagCalculator")pb"),
              StatusIs(absl::StatusCode::kInvalidArgument,
                       HasSubstr("Failed to get tag \"MISSING\" index 0")));
}

TEST(CalculatorContractErrorTest, UnregisteredCalculatorIsNotFound) {
  NodeDriver node;
  // Fails at the registry lookup, before any contract function could run.
  EXPECT_THAT(
      node.Initialize(R"pb(calculator: "NoSuchCalculator")pb"),
      StatusIs(absl::StatusCode::kNotFound, HasSubstr("NoSuchCalculator")));
}

TEST(CalculatorBaseDefaultsTest, ProcessOnlyCalculatorOpensAndCloses) {
  NodeDriver node;
  ASSERT_OK(node.Initialize(R"pb(calculator: "ProcessOnlyCalculator")pb"));
  // The contract has no side packets, so the set has no entries.
  PacketSet no_side_packets(0);
  ASSERT_OK(node.PrepareForRun(&no_side_packets));
  EXPECT_OK(node.Open());
  EXPECT_OK(node.Process(Timestamp(0), {}));
  EXPECT_OK(node.Close(absl::OkStatus()));
}

TEST(CalculatorBaseDefaultsTest, SourceProcessOrderIsTheSmallestOutputBound) {
  struct Case {
    std::string node_text;
    std::vector<Timestamp> bounds;
    Timestamp expected;
  };
  // The first case has no outputs and so keeps the starting value; in the second the smaller bound
  // comes last, so returning the first output's bound would fail.
  const Case kCases[] = {
      {R"pb(calculator: "ProcessOnlyCalculator")pb", {}, Timestamp::Max()},
      {R"pb(calculator: "ProcessOnlyCalculator"
            output_stream: "a"
            output_stream: "b")pb",
       {Timestamp(9), Timestamp(5)},
       Timestamp(5)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.node_text);
    NodeDriver node;
    ASSERT_OK(node.Initialize(c.node_text));
    PacketSet no_side_packets(0);
    ASSERT_OK(node.PrepareForRun(&no_side_packets));
    for (size_t i = 0; i < c.bounds.size(); ++i) {
      // The bounds are put straight on the default context's shards. Open and Process are not
      // called, since they would reset them.
      node.cc()->Outputs().Index(i).SetNextTimestampBound(c.bounds[i]);
    }
    // A separate object will do because SourceProcessOrder reads nothing but the context it is
    // given.
    ProcessOnlyCalculator calculator;
    EXPECT_EQ(calculator.SourceProcessOrder(node.cc()), c.expected);
  }
}

TEST(CalculatorRegistryTest, RegisteredCalculatorsAreFoundByName) {
  EXPECT_TRUE(CalculatorBaseRegistry::IsRegistered("ScaleCalculator"));
  ASSERT_OK_AND_ASSIGN(
      std::unique_ptr<internal::CalculatorBaseFactory> factory,
      CalculatorBaseRegistry::CreateByName("ProcessOnlyCalculator"));
  EXPECT_EQ(factory->ContractMethodName(), "GetContract");
  // A null context is acceptable here because the factory template ignores the argument and
  // default-constructs the calculator.
  EXPECT_NE(factory->CreateCalculator(nullptr), nullptr);
}

TEST(CalculatorRegistryTest, QualifiedNamesAreFoundFromTheirPackage) {
  EXPECT_TRUE(CalculatorBaseRegistry::IsRegistered(
      "quorvanta::registered_elsewhere::QualifiedCalculator"));
  // The short name alone is not registered. It is found only together with its package, which the
  // next lookup gives in dotted form.
  EXPECT_FALSE(CalculatorBaseRegistry::IsRegistered("QualifiedCalculator"));
  EXPECT_OK(CalculatorBaseRegistry::CreateByNameInNamespace(
                "quorvanta.registered_elsewhere", "QualifiedCalculator")
                .status());
}
}  // namespace
}  // namespace quorvanta
