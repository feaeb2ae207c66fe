// The default trace log directory asked of a real Java VM. The directory is
// resolved once per process, and every test runs in a process of its own.
#include <thread>

#include "absl/status/status.h"
#include "gtest/gtest.h"
#include "quorvanta/framework/jni/jvm.h"
#include "quorvanta/framework/jni/test_jvm.h"
#include "quorvanta/framework/profiler/trace_log_directory.h"
#include "quorvanta/testing/status_matchers.h"

// Under LeakSanitizer: the VM keeps its own allocations until the process
// ends; leaks of our code are still reported.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libjvm.so\n";
}

namespace quorvanta {
namespace {
TEST(TraceLogDirectoryJniTest, IsTheHostsExternalStorageDirectory) {
  test_util::RegisterTestJvm();
  ASSERT_OK_AND_ASSIGN(const std::string directory,
                       GetDefaultTraceLogDirectory());
  EXPECT_EQ(directory, "/tmp/quorvanta_external_storage");
}

TEST(TraceLogDirectoryJniTest, FirstAnswerStaysForTheProcess) {
  EXPECT_THAT(GetDefaultTraceLogDirectory(),
              StatusIs(absl::StatusCode::kInternal, "JavaVM not available."));
  test_util::RegisterTestJvm();
  EXPECT_THAT(GetDefaultTraceLogDirectory(),
              StatusIs(absl::StatusCode::kInternal, "JavaVM not available."));
}

TEST(TraceLogDirectoryJniTest, ThreadWithoutAnEnvGetsAnError) {
  test_util::CountingJavaVm& vm = test_util::CountingJavaVm::Get();
  ASSERT_TRUE(java::SetJavaVM(vm.env()));
  vm.set_behaviour(test_util::CountingJavaVm::kFailAttach);
  absl::StatusOr<std::string> directory;
  std::thread thread(
      [&directory] { directory = GetDefaultTraceLogDirectory(); });
  thread.join();
  vm.set_behaviour(test_util::CountingJavaVm::kForward);
  EXPECT_THAT(directory,
              StatusIs(absl::StatusCode::kInternal, "JNIEnv not available."));
}
}  // namespace
}  // namespace quorvanta
