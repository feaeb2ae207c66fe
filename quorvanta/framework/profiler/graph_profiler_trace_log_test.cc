// The trace log writer of GraphProfiler: file names, rotation, content,
// errors, the periodic writer and overlapping writes.
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/substitute.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "quorvanta/framework/calculator.pb.h"
#include "quorvanta/framework/calculator_profile.pb.h"
#include "quorvanta/framework/deps/mutex.h"
#include "quorvanta/framework/executor.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/port/parse_text_proto.h"
#include "quorvanta/framework/profiler/graph_profiler.h"
#include "quorvanta/framework/profiler/profiler_test_util.h"
#include "quorvanta/framework/timestamp.h"
#include "quorvanta/framework/validated_graph_config.h"
#include "quorvanta/testing/status_matchers.h"

namespace quorvanta {
namespace {
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A fresh directory under the test temporary directory.
std::string MakeTempDir() {
  // mkdtemp overwrites the six X characters in place, which is why the pattern is a mutable string
  // and is itself the value returned.
  std::string pattern = ::testing::TempDir() + "/trace_log_XXXXXX";
  CHECK(mkdtemp(pattern.data()) != nullptr);
  return pattern;
}

// True for a path of any kind, a directory included, and false whenever stat fails for whatever
// reason.
bool FileExists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

// The file read as one GraphProfile: every write of the file merged.
GraphProfile ReadProfile(const std::string& path) {
  // Protobuf parsing of concatenated messages appends repeated fields, so graph_trace_size() of
  // the result counts the writes found in one file. The CHECK tests the parsing, not the opening;
  // callers notice absent data through the counts they compare.
  std::ifstream file(path, std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  GraphProfile profile;
  CHECK(profile.ParseFromString(bytes.str())) << path;
  return profile;
}

// Runs every task on a thread of its own; joins them on destruction.
class ThreadPerTaskExecutor : public Executor {
 public:
  // Blocks until each task has returned, so a looping task must be able to end before this runs.
  // The vector is walked without the lock, so nobody may still be calling Schedule.
  ~ThreadPerTaskExecutor() override {
    for (std::thread& thread : threads_) thread.join();
  }
  // The lock guards only the vector; the task itself starts at once on its new thread and runs
  // outside the lock.
  void Schedule(std::function<void()> task) override {
    MutexLock lock(&mutex_);
    threads_.emplace_back(std::move(task));
  }
  // Counts tasks ever scheduled, not those still running, because finished threads stay in the
  // vector until destruction. A count that is unchanged after a second Start therefore means that
  // no new writer was launched.
  int scheduled() {
    MutexLock lock(&mutex_);
    return static_cast<int>(threads_.size());
  }

 private:
  Mutex mutex_;
  std::vector<std::thread> threads_;
};

// Drives a real profiler from a manual clock, so durations in the written traces can be compared
// exactly. A test calls Init first, since profiler_ and node_ are null until then. Members are
// destroyed in reverse order of declaration: node_ and profiler_ go before the clock and the
// stream name they were given.
class TraceLogTest : public ::testing::Test {
 protected:
  // A graph in -> pass -> out with `profiler_config` (text).
  void Init(const std::string& profiler_config) {
    validated_ = std::make_unique<ValidatedGraphConfig>();
    ASSERT_OK(validated_->Initialize(
        ParseTextProtoOrDie<CalculatorGraphConfig>(absl::Substitute(
            R"pb(
              input_stream: "in"
              node {
                name: "pass"
                calculator: "ProfiledCalculator"
                input_stream: "in"
                output_stream: "out"
              }
              profiler_config { $0 }
            )pb",
            profiler_config))));
    profiler_ = std::make_shared<ProfilingContext>();
    // The profiler reads the same clock that the tests advance; without it the expected durations
    // of 5 and 10 µs could not hold.
    profiler_->SetClock(clock_);
    profiler_->Initialize(*validated_);
    node_ =
        std::make_unique<test_util::ProfiledNode>(*validated_, 0, profiler_);
  }

  // Adds in@`timestamp` and passes it to out, 10 µs later.
  void PassPacket(int64_t timestamp) {
    // One pass moves the clock by 115 µs. Starting at 1000000, the packet is added at 1000000, the
    // call runs from 1000010 to 1000015, and the clock ends at 1000115.
    const Packet packet = MakePacket<int>(0).At(Timestamp(timestamp));
    // No node id is set, as the packet comes from outside the graph; the trace reports this event
    // under node -1. The same packet is handed to the call below, which lets its time of arrival
    // be matched with this event.
    LogEvent(profiler_.get(), TraceEvent(GraphTrace::PROCESS)
                                  .set_is_finish(true)
                                  .set_input_ts(packet.Timestamp())
                                  .set_packet_ts(packet.Timestamp())
                                  .set_stream_id(&in_)
                                  .set_packet_data_id(&packet));
    clock_->AdvanceUsec(10);
    node_->Call(GraphTrace::PROCESS, Timestamp(timestamp), {{0, packet}},
                [&](CalculatorContext* cc) {
                  // Forwards the packet unchanged, so input and output carry the same timestamp.
                  cc->Outputs().Index(0).AddPacket(packet);
                  clock_->AdvanceUsec(5);
                });
    clock_->AdvanceUsec(100);
  }

  std::string FileName(int index) const {
    // The index follows the prefix directly, giving for example trace_0.binarypb, so any separator
    // has to be part of the prefix.
    return absl::StrCat(prefix_, index, ".binarypb");
  }

  const std::string in_ = "in";
  const std::string dir_ = MakeTempDir();
  // Initialised from dir_, so it must stay declared after it.
  const std::string prefix_ = dir_ + "/trace_";
  std::shared_ptr<test_util::ManualClock> clock_ =
      std::make_shared<test_util::ManualClock>(absl::FromUnixMicros(1000000));
  std::unique_ptr<ValidatedGraphConfig> validated_;
  std::shared_ptr<ProfilingContext> profiler_;
  std::unique_ptr<test_util::ProfiledNode> node_;
};

TEST_F(TraceLogTest, PathNeedsTraceLoggingOn) {
  // The first text leaves tracing off, the second turns tracing on but its log off; both must give
  // the same error. The profiler of the second is the one used after the loop.
  for (const std::string config :
       {"", "trace_enabled: true trace_log_disabled: true"}) {
    Init(config);
    EXPECT_THAT(profiler_->GetTraceLogPath(),
                StatusIs(absl::StatusCode::kInternal,
                         "Trace log writing is disabled, unable to get "
                         "trace_log_path."));
  }
  // With logging disabled a write does nothing and succeeds.
  EXPECT_OK(profiler_->WriteProfile());
  EXPECT_OK(profiler_->Stop());
}

TEST_F(TraceLogTest, PathIsThePrefixAsGiven) {
  Init(absl::StrCat("trace_enabled: true trace_log_path: \"", prefix_, "\""));
  // The prefix comes back bare: the file index and the extension are added only when a file is
  // written.
  ASSERT_OK_AND_ASSIGN(const std::string path, profiler_->GetTraceLogPath());
  EXPECT_EQ(path, prefix_);
}

TEST_F(TraceLogTest, DefaultDirectoryNeedsAJavaVm) {
  // No trace_log_path is given, so the directory has to come from a Java VM, which this test
  // process lacks. Each call that needs the path returns that same error.
  Init("trace_enabled: true");
  ThreadPerTaskExecutor executor;
  const auto no_vm =
      StatusIs(absl::StatusCode::kInternal, "JavaVM not available.");
  EXPECT_THAT(profiler_->GetTraceLogPath(), no_vm);
  EXPECT_THAT(profiler_->Start(&executor), no_vm);
  // Recording is on, but no writer runs.
  EXPECT_EQ(executor.scheduled(), 0);
  EXPECT_THAT(profiler_->WriteProfile(), no_vm);
  EXPECT_THAT(profiler_->Stop(), no_vm);
}

TEST_F(TraceLogTest, TracedRunWritesRotatingFilesOfGraphProfiles) {
  // The file of a write is (write / 2) % 3, from two writes per file and three files. Write 6
  // gives 3 % 3 = 0, which is why the loop below makes seven writes: the last one shows the wrap.
  Init(absl::StrCat(
      "trace_enabled: true enable_profiler: true trace_log_path: \"", prefix_,
      "\" trace_log_interval_usec: -1 trace_log_interval_count: 2 "
      "trace_log_count: 3"));
  ThreadPerTaskExecutor executor;
  ASSERT_OK(profiler_->Start(&executor));
  EXPECT_EQ(executor.scheduled(), 0);  // no period: no writer
  for (int write = 0; write < 7; ++write) {
    PassPacket(write);
    ASSERT_OK(profiler_->WriteProfile());
  }
  // Writes 0 and 1 went to file 0, 2 and 3 to file 1, 4 and 5 to file 2,
  // and write 6 truncated file 0.
  const std::vector<std::vector<int>> writes_of_file = {{6}, {2, 3}, {4, 5}};
  EXPECT_FALSE(FileExists(FileName(3)));
  for (int file = 0; file < 3; ++file) {
    SCOPED_TRACE(FileName(file));
    // Files 1 and 2 merge two writes each. If the second write repeated the configuration, merging
    // would append its node and the node count below would be 2.
    const GraphProfile profile = ReadProfile(FileName(file));
    ASSERT_EQ(profile.graph_trace_size(),
              static_cast<int>(writes_of_file[file].size()));
    // The file's first write carries the configuration and node names.
    ASSERT_EQ(profile.config().node_size(), 1);
    EXPECT_EQ(profile.config().node(0).name(), "pass");
    EXPECT_THAT(profile.graph_trace(0).calculator_name(), ElementsAre("pass"));
    for (int i = 0; i < profile.graph_trace_size(); ++i) {
      const GraphTrace& trace = profile.graph_trace(i);
      const int64_t timestamp = writes_of_file[file][i];
      // Every write's trace holds the added packet and the call of pass.
      ASSERT_EQ(trace.calculator_trace_size(), 2);
      // Node -1 is the event PassPacket logs for adding the packet.
      EXPECT_EQ(trace.calculator_trace(0).node_id(), -1);
      const GraphTrace::CalculatorTrace& call = trace.calculator_trace(1);
      EXPECT_EQ(call.node_id(), 0);
      EXPECT_EQ(call.event_type(), GraphTrace::PROCESS);
      // Trace timestamps are stored relative to the base of their own trace, so the base is added
      // back before comparing.
      EXPECT_EQ(call.input_timestamp() + trace.base_timestamp(), timestamp);
      ASSERT_EQ(call.input_trace_size(), 1);
      ASSERT_EQ(call.output_trace_size(), 1);
      // The 5 µs are those the callback of PassPacket spends; the 10 µs below lie between adding
      // the packet and calling the node.
      EXPECT_EQ(call.finish_time() - call.start_time(), 5);
      EXPECT_EQ(
          call.input_trace(0).finish_time() - call.input_trace(0).start_time(),
          10);
      // The stream id is an index into the names of this same trace, so later writes in a file
      // must carry stream names too.
      EXPECT_EQ(trace.stream_name(call.output_trace(0).stream_id()), "out");
    }
    ASSERT_EQ(profile.calculator_profiles_size(), profile.graph_trace_size());
    EXPECT_EQ(profile.calculator_profiles(0).name(), "pass");
    // A write's profile covers only the calls since the previous write. File 1 begins with write
    // 2, whose total would be 15 if the runtimes of writes 0 and 1 were carried over.
    EXPECT_EQ(profile.calculator_profiles(0).process_runtime().total(), 5);
  }
  EXPECT_OK(profiler_->Stop());
}

TEST_F(TraceLogTest, EmptyWindowWhileTracingWritesNothing) {
  Init(absl::StrCat("trace_enabled: true trace_log_path: \"", prefix_,
                    "\" trace_log_interval_usec: -1"));
  ASSERT_OK(profiler_->Start(nullptr));
  EXPECT_OK(profiler_->WriteProfile());
  EXPECT_FALSE(FileExists(FileName(0)));
  PassPacket(1);
  EXPECT_OK(profiler_->WriteProfile());
  // The skipped write did not count: this one begins file 0.
  const GraphProfile profile = ReadProfile(FileName(0));
  EXPECT_EQ(profile.graph_trace_size(), 1);
  EXPECT_EQ(profile.config().node_size(), 1);
  EXPECT_OK(profiler_->Stop());
}

TEST_F(TraceLogTest, EveryStopWritesOnceMore) {
  Init(absl::StrCat("trace_enabled: true trace_log_path: \"", prefix_,
                    "\" trace_log_interval_usec: -1"));
  ASSERT_OK(profiler_->Start(nullptr));
  // No packet was passed, yet each Stop adds a trace to file 0, unlike WriteProfile during
  // tracing, which skips an empty window.
  EXPECT_OK(profiler_->Stop());
  EXPECT_OK(profiler_->Stop());
  EXPECT_EQ(ReadProfile(FileName(0)).graph_trace_size(), 2);
}

TEST_F(TraceLogTest, TraceLogDisabledRecordsButWritesNothing) {
  Init(
      absl::StrCat("trace_enabled: true trace_log_disabled: true "
                   "trace_log_path: \"",
                   prefix_, "\""));
  ThreadPerTaskExecutor executor;
  ASSERT_OK(profiler_->Start(&executor));
  // The interval is left unset, which would mean 500 ms; it is the disabled log that keeps the
  // writer from being scheduled.
  EXPECT_EQ(executor.scheduled(), 0);
  PassPacket(1);
  // The end index is above zero once an event was stored, which shows that recording goes on
  // without a log.
  EXPECT_GT(profiler_->tracer()->GetTraceBuffer().end().index(), 0u);
  EXPECT_OK(profiler_->WriteProfile());
  EXPECT_OK(profiler_->Stop());
  EXPECT_FALSE(FileExists(FileName(0)));
}

struct UnwritableCase {
  // Becomes part of the test name, so it may hold only characters that GoogleTest accepts there.
  std::string name;
  // Makes the location under `dir` and returns the prefix to use.
  std::function<std::string(const std::string& dir)> make;
};

class UnwritableTraceLogTest
    : public TraceLogTest,
      public ::testing::WithParamInterface<UnwritableCase> {};

TEST_P(UnwritableTraceLogTest, WriteAndStopReturnAnError) {
  const std::string prefix = GetParam().make(dir_);
  Init(absl::StrCat("trace_enabled: true trace_log_path: \"", prefix,
                    "\" trace_log_interval_usec: -1"));
  ASSERT_OK(profiler_->Start(nullptr));
  PassPacket(1);
  // The index 0 shows that the failure belongs to the first write.
  const std::string expected = absl::StrCat(
      "Could not write binary GraphProfile to: ", prefix, "0", ".binarypb");
  EXPECT_THAT(profiler_->WriteProfile(),
              StatusIs(absl::StatusCode::kInternal, HasSubstr(expected)));
  // The write count advanced: the final write goes to the next place.
  EXPECT_THAT(profiler_->Stop(),
              StatusIs(absl::StatusCode::kInternal,
                       HasSubstr("Could not write binary GraphProfile to: ")));
}

// GoogleTest finds this overload by argument type and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const UnwritableCase& test_case, std::ostream* os) {
  *os << test_case.name;
}

INSTANTIATE_TEST_SUITE_P(
    Locations, UnwritableTraceLogTest,
    ::testing::Values(UnwritableCase{"MissingDirectory",
                                     [](const std::string& dir) {
                                       return dir + "/no_such_dir/trace_";
                                     }},
                      UnwritableCase{"UnderARegularFile",
                                     [](const std::string& dir) {
                                       // A regular file stands where the prefix needs a directory,
                                       // so no path below it can be opened.
                                       std::ofstream(dir + "/regular") << "x";
                                       return dir + "/regular/trace_";
                                     }},
                      UnwritableCase{
                          "FileNameIsADirectory",
                          [](const std::string& dir) {
                            // Takes exactly the name that write 0 will use, prefix plus 0 plus
                            // extension. The failure does not depend on permission bits, so it
                            // also occurs for root.
                            CHECK_EQ(mkdir((dir + "/trace_0.binarypb").c_str(),
                                           0700),
                                     0);
                            return dir + "/trace_";
                          }}),
    [](const ::testing::TestParamInfo<UnwritableCase>& info) {
      return info.param.name;
    });

using TraceLogWriterThreadTest = TraceLogTest;

TEST_F(TraceLogWriterThreadTest, PeriodicWriterWritesEachIntervalUntilStop) {
  Init(absl::StrCat("trace_enabled: true trace_log_path: \"", prefix_,
                    "\" trace_log_interval_usec: 1000"));
  // Held by pointer so that the test can join the writer thread before its last read of the file.
  auto executor = std::make_unique<ThreadPerTaskExecutor>();
  ASSERT_OK(profiler_->Start(executor.get()));
  EXPECT_EQ(executor->scheduled(), 1);
  // The clock may move only once the writer sleeps; otherwise its sleep could begin after the
  // advance and never end. The 115 µs of PassPacket stay below the 1000 µs interval and do not
  // wake it.
  clock_->WaitForSleepsStarted(1);
  PassPacket(1);
  // The writer wakes, writes and sleeps again.
  clock_->AdvanceUsec(1000);
  // The second sleep begins after the write, so the file is complete when it is read.
  clock_->WaitForSleepsStarted(2);
  EXPECT_EQ(ReadProfile(FileName(0)).graph_trace_size(), 1);
  // Stop writes on the calling thread and returns although the clock stands still and the writer
  // sleeps on.
  EXPECT_OK(profiler_->Stop());
  EXPECT_EQ(ReadProfile(FileName(0)).graph_trace_size(), 2);
  // A new run before the old writer noticed the stop keeps that writer.
  ASSERT_OK(profiler_->Start(executor.get()));
  EXPECT_EQ(executor->scheduled(), 1);
  EXPECT_OK(profiler_->Stop());
  // Destruction waits for the sleeping writer to end; the writer's thread
  // then touches nothing of the profiler (checked by the sanitizers).
  node_.reset();
  // The reset blocks until the writer ends, and only the clock advance made by this thread wakes
  // the writer, so the two need separate threads. node_ was built with the profiler and goes
  // first, lest a reference it holds keep the profiler alive.
  std::thread destroyer([this] { profiler_.reset(); });
  clock_->AdvanceUsec(1000);
  destroyer.join();
  executor.reset();
  // The three traces are one periodic write and two from Stop; the last waking of the writer adds
  // none.
  EXPECT_EQ(ReadProfile(FileName(0)).graph_trace_size(), 3);
}

TEST_F(TraceLogWriterThreadTest, ProfilerDestroyedWhileTheWriterSleeps) {
  Init(absl::StrCat("trace_enabled: true trace_log_path: \"", prefix_,
                    "\" trace_log_interval_usec: 1000"));
  ThreadPerTaskExecutor executor;
  ASSERT_OK(profiler_->Start(&executor));
  clock_->WaitForSleepsStarted(1);
  // Stop is not called, so destruction alone has to make the writer end. The test passes by
  // finishing.
  node_.reset();
  std::thread destroyer([this] { profiler_.reset(); });
  clock_->AdvanceUsec(1000);
  destroyer.join();
}

TEST_F(TraceLogTest, ConcurrentWritesAreSerialised) {
  Init(absl::StrCat("trace_enabled: true trace_log_path: \"", prefix_,
                    "\" trace_log_interval_usec: -1 trace_log_count: 4"));
  constexpr int kThreads = 8;
  constexpr int kWritesPerThread = 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Start was not called, so these writes have no events to report, yet each still counts and
    // adds a trace.
    threads.emplace_back([this] {
      for (int i = 0; i < kWritesPerThread; ++i) {
        EXPECT_OK(profiler_->WriteProfile());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // 40 writes of 10 per file fill each of the 4 files exactly once.
  for (int file = 0; file < 4; ++file) {
    // A lost write or one put in the wrong file would change a count of 10, and two writes both
    // acting as the first of a file would leave two nodes in its configuration.
    const GraphProfile profile = ReadProfile(FileName(file));
    EXPECT_EQ(profile.graph_trace_size(), 10) << file;
    EXPECT_EQ(profile.config().node_size(), 1) << file;
  }
}
}  // namespace
}  // namespace quorvanta
