// The single-stream path of DefaultInputStreamHandler, with and without the
// fused selection, decides and fills exactly as the general synchronised set
// does: the same random runs on every path give the same record of
// everything observable.

#include <algorithm>
#include <cstdlib>
#include <list>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "quorvanta/framework/calculator.pb.h"
#include "quorvanta/framework/calculator_context.h"
#include "quorvanta/framework/calculator_context_manager.h"
#include "quorvanta/framework/calculator_state.h"
#include "quorvanta/framework/deps/mutex.h"
#include "quorvanta/framework/input_stream_manager.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/packet_type.h"
#include "quorvanta/framework/stream_handler/default_input_stream_handler.h"
#include "quorvanta/framework/stream_handler/default_input_stream_handler.pb.h"
#include "quorvanta/framework/timestamp.h"
#include "quorvanta/framework/tool/tag_map.h"

namespace quorvanta {
namespace {

// With QUORVANTA_TEST_GENERAL_PATHS set, the whole test program runs with the
// single-stream path and the fused selection off, so every suite here also
// tests the general path.
const bool kGeneralPathsOnly = [] {
  if (std::getenv("QUORVANTA_TEST_GENERAL_PATHS") == nullptr) return false;
  DefaultInputStreamHandler::SetSingleStreamPathForTesting(false);
  DefaultInputStreamHandler::SetFusedSelectionForTesting(false);
  InputStreamHandler::SetLockFreeEmptyLookForTesting(false);
  InputStreamManager::SetUpstreamTypeCheckForTesting(false);
  return true;
}();

// The paths a one-stream node can take, fastest first. kFusedLocked is the
// fused selection without the lock-free look at an empty stream.
enum class Path { kFused, kFusedLocked, kSingleStream, kGeneral };

// Sets the path for a scope, then restores the switches.
class ScopedPath {
 public:
  explicit ScopedPath(Path path)
      : single_stream_(DefaultInputStreamHandler::SetSingleStreamPathForTesting(
            path != Path::kGeneral)),
        fused_(DefaultInputStreamHandler::SetFusedSelectionForTesting(
            path == Path::kFused || path == Path::kFusedLocked)),
        lock_free_look_(InputStreamHandler::SetLockFreeEmptyLookForTesting(
            path == Path::kFused)) {}
  ~ScopedPath() {
    DefaultInputStreamHandler::SetSingleStreamPathForTesting(single_stream_);
    DefaultInputStreamHandler::SetFusedSelectionForTesting(fused_);
    InputStreamHandler::SetLockFreeEmptyLookForTesting(lock_free_look_);
  }

 private:
  const bool single_stream_;
  const bool fused_;
  const bool lock_free_look_;
};

std::string Text(Timestamp timestamp) { return timestamp.DebugString(); }

// One random run over a node with `num_streams` inputs, recording every
// callback, status, selection, shard content and queue state as text.
class RandomRun {
 public:
  RandomRun(int num_streams, int batch_size, bool process_timestamp_bounds,
            bool parallel, bool late_preparation)
      : late_preparation_(late_preparation) {
    std::vector<std::string> names;
    for (int i = 0; i < num_streams; ++i) names.push_back(absl::StrCat("s", i));
    input_tag_map_ = tool::TagMap::Create(names).value();
    output_tag_map_ = tool::TagMap::Create(std::vector<std::string>{}).value();
    any_type_.SetAny();
    managers_ = std::make_unique<InputStreamManager[]>(num_streams);
    for (int i = 0; i < num_streams; ++i) {
      CHECK(managers_[i].Initialize(names[i], &any_type_, false).ok());
    }
    state_ = std::make_unique<CalculatorState>(
        "node", 0, "TestCalculator", CalculatorGraphConfig::Node(), nullptr);
    context_manager_.Initialize(state_.get(), input_tag_map_, output_tag_map_,
                                parallel);
    QuorvantaOptions options;
    options.MutableExtension(DefaultInputStreamHandlerOptions::ext)
        ->set_batch_size(batch_size);
    handler_ = std::make_unique<DefaultInputStreamHandler>(
        input_tag_map_, &context_manager_, options, parallel);
    Record("initialize",
           handler_->InitializeInputStreamManagers(managers_.get()));
    handler_->SetProcessTimestampBounds(process_timestamp_bounds);
    Record("late preparation", handler_->SetLatePreparation(late_preparation));
    handler_->SetQueueSizeCallbacks(
        [this](InputStreamManager* stream, bool*) {
          log_.push_back("full " + stream->Name());
        },
        [this](InputStreamManager* stream, bool*) {
          log_.push_back("not full " + stream->Name());
        });
    handler_->PrepareForRun(
        [this] { log_.push_back("headers ready"); },
        [this] { log_.push_back("notified"); },
        [this](CalculatorContext* cc) { scheduled_.push_back(cc); },
        [this](absl::Status status) { Record("error", status); });
    CHECK(context_manager_
              .PrepareForRun([this](CalculatorContext* cc) {
                return handler_->SetupInputShards(&cc->Inputs());
              })
              .ok());
    num_streams_ = num_streams;
  }

  // Applies `steps` random operations drawn from `random`.
  void Play(std::mt19937& random, int steps) {
    std::vector<int64_t> next(num_streams_, 0);
    std::vector<bool> header_set(num_streams_, false);
    for (int step = 0; step < steps; ++step) {
      const int stream = static_cast<int>(random() % num_streams_);
      const CollectionItemId id(stream);
      switch (random() % 12) {
        case 0:
        case 1:
        case 2: {
          // One to three packets, usually going forward in time; sometimes
          // one goes back, sits at PostStream or is empty.
          std::list<Packet> packets;
          const int count = 1 + static_cast<int>(random() % 3);
          for (int i = 0; i < count; ++i) {
            const int kind = static_cast<int>(random() % 20);
            Timestamp t;
            if (kind == 0) {
              t = Timestamp(next[stream] - 2);
            } else if (kind == 1) {
              t = Timestamp::PostStream();
            } else {
              next[stream] += 1 + static_cast<int64_t>(random() % 3);
              t = Timestamp(next[stream]);
            }
            packets.push_back(kind == 2 ? Packet().At(t)
                                        : MakePacket<int>(step).At(t));
          }
          if (random() % 2 == 0) {
            handler_->AddPackets(id, packets);
          } else {
            handler_->MovePackets(id, &packets);
          }
          log_.push_back(absl::StrCat("add ", stream));
          break;
        }
        case 3: {
          // A bound, now and then below the current one.
          next[stream] += static_cast<int64_t>(random() % 4) - 1;
          const Timestamp bound = random() % 15 == 0
                                      ? Timestamp::Done()
                                      : Timestamp(next[stream] + 1);
          handler_->SetNextTimestampBound(id, bound);
          log_.push_back(absl::StrCat("bound ", stream, " ", Text(bound)));
          break;
        }
        case 4: {
          // A header with a timestamp is refused; a stream takes one header.
          const bool stamped = random() % 4 == 0;
          if (!stamped && header_set[stream]) break;
          handler_->SetHeader(id, stamped ? MakePacket<int>(1).At(Timestamp(3))
                                          : MakePacket<int>(1));
          if (!stamped) header_set[stream] = true;
          log_.push_back(absl::StrCat("header ", stream));
          break;
        }
        case 5: {
          const int limit = static_cast<int>(random() % 5) - 1;
          handler_->SetMaxQueueSize(id, limit);
          log_.push_back(absl::StrCat("limit ", stream, " ", limit));
          break;
        }
        case 6:
          // The upstream stream closes: its bound becomes Done().
          if (random() % 5 == 0) {
            handler_->SetNextTimestampBound(id, Timestamp::Done());
            log_.push_back(absl::StrCat("upstream close ", stream));
          }
          break;
        default:
          Schedule(1 + static_cast<int>(random() % 3));
      }
      Snapshot();
    }
    // Every upstream stream closes; what is queued is drained, then the node
    // closes. (The handler's own Close() comes after the node's last
    // invocation, so it is not exercised here.)
    for (int i = 0; i < num_streams_; ++i) {
      handler_->SetNextTimestampBound(CollectionItemId(i), Timestamp::Done());
    }
    for (int i = 0; i < 10; ++i) Schedule(3);
    Snapshot();
  }

  const std::vector<std::string>& log() const { return log_; }

 private:
  void Record(const char* what, const absl::Status& status) {
    log_.push_back(absl::StrCat(what, " ", status.ToString()));
  }

  // Schedules up to `max_allowance` invocations and records each scheduled
  // context's timestamps and input set, then clears it as a node does after
  // running.
  void Schedule(int max_allowance) {
    Timestamp input_bound;
    const bool scheduled =
        handler_->ScheduleInvocations(max_allowance, &input_bound);
    log_.push_back(
        absl::StrCat("schedule ", scheduled, " bound ", Text(input_bound)));
    for (CalculatorContext* cc : scheduled_) {
      // With late preparation the input set is filled just before the
      // invocation runs, as a node does.
      if (late_preparation_ && cc->InputTimestamp().IsAllowedInStream()) {
        handler_->FinalizeInputSet(cc->InputTimestamp(), &cc->Inputs());
        Snapshot();
      }
      // A batch carries several timestamps, each with one packet per shard.
      while (context_manager_.ContextHasInputTimestamp(*cc)) {
        std::string text = absl::StrCat("ran at ", Text(cc->InputTimestamp()));
        for (const InputStreamShard& shard : cc->Inputs()) {
          const Packet& packet = shard.Value();
          absl::StrAppend(&text, " [", shard.Name(), " ",
                          packet.IsEmpty() ? "~" : "", Text(packet.Timestamp()),
                          shard.IsDone() ? " done" : "", "]");
        }
        log_.push_back(text);
        handler_->ClearCurrentInputs(cc);
      }
      if (context_manager_.HasActiveContexts()) {
        context_manager_.RecycleCalculatorContext();
      }
    }
    scheduled_.clear();
  }

  void Snapshot() {
    for (int i = 0; i < num_streams_; ++i) {
      bool is_empty = false;
      const Timestamp t = managers_[i].MinTimestampOrBound(&is_empty);
      log_.push_back(absl::StrCat("  s", i, " size ", managers_[i].QueueSize(),
                                  " added ", managers_[i].NumPacketsAdded(),
                                  is_empty ? " bound " : " front ", Text(t),
                                  managers_[i].IsFull() ? " full" : ""));
    }
  }

  const bool late_preparation_;
  int num_streams_ = 0;
  std::shared_ptr<tool::TagMap> input_tag_map_;
  std::shared_ptr<tool::TagMap> output_tag_map_;
  PacketType any_type_;
  std::unique_ptr<InputStreamManager[]> managers_;
  std::unique_ptr<CalculatorState> state_;
  CalculatorContextManager context_manager_;
  std::unique_ptr<DefaultInputStreamHandler> handler_;
  std::vector<CalculatorContext*> scheduled_;
  std::vector<std::string> log_;
};

struct Setting {
  int num_streams;
  int batch_size;
  bool process_timestamp_bounds;
  bool parallel;
  bool late_preparation;
};

class SingleStreamPathTest : public ::testing::TestWithParam<Setting> {};

TEST_P(SingleStreamPathTest, RandomRunsRecordTheSameOnEveryPath) {
  if (kGeneralPathsOnly) GTEST_SKIP() << "compares against the general path";
  const Setting setting = GetParam();
  for (int seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    std::vector<std::string> logs[4];
    for (const Path path : {Path::kGeneral, Path::kSingleStream,
                            Path::kFusedLocked, Path::kFused}) {
      ScopedPath scoped_path(path);
      std::mt19937 random(seed);
      RandomRun run(setting.num_streams, setting.batch_size,
                    setting.process_timestamp_bounds, setting.parallel,
                    setting.late_preparation);
      run.Play(random, 300);
      logs[static_cast<int>(path)] = run.log();
    }
    for (const Path path :
         {Path::kSingleStream, Path::kFusedLocked, Path::kFused}) {
      SCOPED_TRACE(path == Path::kFused         ? "fused"
                   : path == Path::kFusedLocked ? "fused, locked look"
                                                : "single stream");
      const std::vector<std::string>& fast = logs[static_cast<int>(path)];
      const std::vector<std::string>& general =
          logs[static_cast<int>(Path::kGeneral)];
      const size_t common = std::min(fast.size(), general.size());
      for (size_t i = 0; i < common; ++i) {
        ASSERT_EQ(fast[i], general[i]) << "at entry " << i;
      }
      ASSERT_EQ(fast.size(), general.size());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Settings, SingleStreamPathTest,
                         ::testing::Values(Setting{1, 1, false, false, false},
                                           Setting{1, 3, false, false, false},
                                           Setting{1, 1, false, true, false},
                                           Setting{1, 1, true, false, false},
                                           Setting{1, 1, false, false, true},
                                           Setting{1, 1, false, true, true},
                                           Setting{2, 1, false, false, false}),
                         [](const ::testing::TestParamInfo<Setting>& info) {
                           const Setting& s = info.param;
                           return absl::StrCat(
                               "Streams", s.num_streams, "Batch", s.batch_size,
                               s.process_timestamp_bounds ? "Bounds" : "",
                               s.parallel ? "Parallel" : "",
                               s.late_preparation ? "Late" : "");
                         });

// A producer adds packets and raises the bound of a one-stream node's input
// while the node's thread schedules, as a node does: it looks again whenever
// it was notified since its last look, and otherwise waits for a
// notification. A packet the look misses must still be seen after the
// notification of its add, so every packet is scheduled, in order, and the
// close invocation comes last.
class SingleStreamHandlerThreadTest : public ::testing::TestWithParam<bool> {};

TEST_P(SingleStreamHandlerThreadTest, ProducerAddsWhileTheNodeLooks) {
  const bool lock_free_look = GetParam() && !kGeneralPathsOnly;
  const bool previous =
      InputStreamHandler::SetLockFreeEmptyLookForTesting(lock_free_look);
  constexpr int kPackets = 3000;
  std::shared_ptr<tool::TagMap> input_tag_map =
      tool::TagMap::Create(std::vector<std::string>{"in"}).value();
  std::shared_ptr<tool::TagMap> output_tag_map =
      tool::TagMap::Create(std::vector<std::string>{}).value();
  PacketType any_type;
  any_type.SetAny();
  InputStreamManager manager;
  ASSERT_TRUE(manager.Initialize("in", &any_type, false).ok());
  CalculatorState state("node", 0, "TestCalculator",
                        CalculatorGraphConfig::Node(), nullptr);
  CalculatorContextManager context_manager;
  context_manager.Initialize(&state, input_tag_map, output_tag_map,
                             /*calculator_run_in_parallel=*/false);
  DefaultInputStreamHandler handler(input_tag_map, &context_manager,
                                    QuorvantaOptions(), false);
  ASSERT_TRUE(handler.InitializeInputStreamManagers(&manager).ok());

  quorvanta::Mutex mutex;
  quorvanta::CondVar notified_cv;
  int notifications = 0;
  std::vector<CalculatorContext*> scheduled;
  handler.PrepareForRun([] {},
                        [&] {
                          quorvanta::MutexLock lock(&mutex);
                          ++notifications;
                          notified_cv.SignalAll();
                        },
                        [&](CalculatorContext* cc) { scheduled.push_back(cc); },
                        [](absl::Status status) { ADD_FAILURE() << status; });
  ASSERT_TRUE(context_manager
                  .PrepareForRun([&](CalculatorContext* cc) {
                    return handler.SetupInputShards(&cc->Inputs());
                  })
                  .ok());

  std::thread producer([&] {
    for (int i = 1; i <= kPackets; ++i) {
      if (i % 3 == 0) {
        handler.SetNextTimestampBound(CollectionItemId(0), Timestamp(2 * i));
      }
      std::list<Packet> packets;
      packets.push_back(MakePacket<int>(i).At(Timestamp(2 * i)));
      handler.MovePackets(CollectionItemId(0), &packets);
    }
    handler.SetNextTimestampBound(CollectionItemId(0), Timestamp::Done());
  });

  std::vector<int64_t> received;
  bool closed = false;
  Timestamp last_bound = Timestamp::Unset();
  while (!closed) {
    int seen = 0;
    {
      quorvanta::MutexLock lock(&mutex);
      seen = notifications;
    }
    Timestamp input_bound;
    handler.ScheduleInvocations(1, &input_bound);
    if (input_bound != Timestamp::Unset()) {
      // The bound reported while waiting never goes down.
      EXPECT_LE(last_bound, input_bound);
      last_bound = input_bound;
    }
    if (scheduled.empty()) {
      quorvanta::MutexLock lock(&mutex);
      while (notifications == seen) notified_cv.Wait(&mutex);
      continue;
    }
    for (CalculatorContext* cc : scheduled) {
      if (cc->InputTimestamp() == Timestamp::Done()) {
        closed = true;
      } else {
        const Packet& packet = cc->Inputs().begin()->Value();
        EXPECT_EQ(packet.Timestamp(), cc->InputTimestamp());
        received.push_back(packet.Timestamp().Value());
      }
      handler.ClearCurrentInputs(cc);
      if (context_manager.HasActiveContexts()) {
        context_manager.RecycleCalculatorContext();
      }
    }
    scheduled.clear();
  }
  producer.join();
  ASSERT_EQ(received.size(), static_cast<size_t>(kPackets));
  for (int i = 0; i < kPackets; ++i) EXPECT_EQ(received[i], 2 * (i + 1));
  InputStreamHandler::SetLockFreeEmptyLookForTesting(previous);
}

INSTANTIATE_TEST_SUITE_P(LockFreeLook, SingleStreamHandlerThreadTest,
                         ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "LockFree" : "Locked";
                         });

}  // namespace
}  // namespace quorvanta
