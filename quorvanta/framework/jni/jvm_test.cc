/*
 * Checks VM registration and GetJNIEnv() against a real Java VM, seen through CountingJavaVm,
 * which forwards to it and records attach and detach calls by kernel thread id. The registration
 * test needs a process without a VM for its first half; the others call RegisterTestJvm() first.
 * What happens at thread exit is checked after join(), because the detach and its log line come
 * from the destructor of the thread-specific slot, which runs once the thread's function has
 * returned. Filtering counts by thread id keeps other threads and earlier tests out of them.
 */
#include "quorvanta/framework/jni/jvm.h"

#include <memory>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "quorvanta/framework/deps/notification.h"
#include "quorvanta/framework/jni/test_jvm.h"
#include "quorvanta/testing/captured_log.h"

// Under LeakSanitizer: the VM keeps its own allocations until the process
// ends; leaks of our code are still reported.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer finds this hook by its fixed C name and drops leaks whose allocation stack has a
  // frame in a matching module.
  return "leak:libjvm.so\n";
}

namespace quorvanta {
namespace {
using ::quorvanta::test_util::CapturedLog;
using ::quorvanta::test_util::CountingJavaVm;
using ::quorvanta::test_util::GetTestJvm;
using ::quorvanta::test_util::KernelThreadId;
using ::quorvanta::test_util::RegisterTestJvm;

// Either the error code or the null VM alone would make SetJavaVM() return false.
jint JNICALL FailGetJavaVM(JNIEnv*, JavaVM** vm) {
  *vm = nullptr;
  return JNI_ERR;
}

// Registration is once per process, so this test only sees the unregistered
// process when it runs first (as it does under ctest, one test per process).
TEST(JavaVmRegistrationTest, OnlyAWorkingQueryRegistersAndTheFirstVmStays) {
  // The other entries stay null, so this env supports no JNI call but GetJavaVM(), the one
  // SetJavaVM() makes.
  JNINativeInterface_ failing_table{};
  failing_table.GetJavaVM = &FailGetJavaVM;
  JNIEnv failing_env;
  failing_env.functions = &failing_table;
  // The first Get() in a process creates the real VM on this thread but registers nothing, so the
  // check below still sees an unregistered process.
  CountingJavaVm& counting = CountingJavaVm::Get();

  if (!java::HasJavaVM()) {
    // A thread that asks before any VM is registered gets null, and asks
    // again once one is.
    quorvanta::Notification asked, registered;
    // Starts non-null so that the null expected below can only come from GetJNIEnv().
    JNIEnv* before = &failing_env;
    JNIEnv* after = nullptr;
    std::thread asker([&] {
      before = java::GetJNIEnv();
      // The two notifications force the order ask, register, ask again on one thread. Had the
      // first null been stored in the thread's slot, the second call would return it too.
      asked.Notify();
      registered.WaitForNotification();
      after = java::GetJNIEnv();
    });
    asked.WaitForNotification();
    {
      CapturedLog log;
      // A refused query must leave no VM behind, or the working registration below would return
      // early without taking its own.
      EXPECT_FALSE(java::SetJavaVM(&failing_env));
      EXPECT_FALSE(java::HasJavaVM());
      EXPECT_EQ(
          log.Count(google::GLOG_ERROR, "Can not get the Java VM instance!"),
          1);
    }
    EXPECT_TRUE(java::SetJavaVM(counting.env()));
    registered.Notify();
    asker.join();
    EXPECT_EQ(before, nullptr);
    EXPECT_NE(after, nullptr);
  }

  CapturedLog log;
  EXPECT_TRUE(java::SetJavaVM(&failing_env));  // Not even asked.
  EXPECT_TRUE(java::HasJavaVM());
  EXPECT_EQ(log.Count(google::GLOG_ERROR, ""), 0);
  int thread_id = 0;
  // A new thread has no record yet, so its call goes to the registered VM. One attach counted
  // under its id shows that this is still the counting VM.
  std::thread([&] {
    thread_id = KernelThreadId();
    java::GetJNIEnv();
  }).join();
  EXPECT_EQ(counting.Count(CountingJavaVm::kAttach, thread_id), 1);
}

TEST(GetJNIEnvTest, TheVmsOwnThreadGetsItsEnvWithoutAttaching) {
  RegisterTestJvm();
  CapturedLog log;
  // The thread that created the VM is known to it, so GetEnv() answers JNI_OK and the attach
  // branch is not reached.
  EXPECT_EQ(java::GetJNIEnv(), GetTestJvm().env);
  EXPECT_EQ(log.Count(google::GLOG_INFO, "GetEnv: not attached"), 0);
  EXPECT_EQ(
      CountingJavaVm::Get().Count(CountingJavaVm::kAttach, KernelThreadId()),
      0);
}

// What one native thread saw of its attachment.
struct NativeThreadRun {
  int thread_id = 0;
  JNIEnv* first = nullptr;
  JNIEnv* second = nullptr;
  bool env_works = false;
  int attaches_while_running = 0;
  int detaches_while_running = 0;
};

// The parameter is the number of native threads started together.
class GetJNIEnvThreadsTest : public ::testing::TestWithParam<int> {};

TEST_P(GetJNIEnvThreadsTest, NativeThreadsAreAttachedOnceAndDetachedAtExit) {
  RegisterTestJvm();
  CountingJavaVm& counting = CountingJavaVm::Get();
  CapturedLog log;
  std::vector<NativeThreadRun> runs(GetParam());
  std::vector<std::thread> threads;
  for (NativeThreadRun& run : runs) {
    // The vector is sized before the first thread starts and does not grow, so the captured
    // reference stays valid. Each thread writes only its own element, which needs no lock.
    threads.emplace_back([&run, &counting] {
      run.thread_id = KernelThreadId();
      run.first = java::GetJNIEnv();
      // Answered from the record the first call stored, which is why the attach count stays at 1.
      run.second = java::GetJNIEnv();
      if (run.first != nullptr) {
        // A real JNI call shows that the env is usable, which a non-null pointer alone would not.
        jclass string_class = run.first->FindClass("java/lang/String");
        run.env_works = string_class != nullptr;
        run.first->DeleteLocalRef(string_class);
      }
      // Read before the thread's function returns, so the detach count must still be 0 here; it
      // becomes 1 by the time join() is done.
      run.attaches_while_running =
          counting.Count(CountingJavaVm::kAttach, run.thread_id);
      run.detaches_while_running =
          counting.Count(CountingJavaVm::kDetach, run.thread_id);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const NativeThreadRun& run : runs) {
    SCOPED_TRACE(run.thread_id);
    EXPECT_NE(run.first, nullptr);
    EXPECT_EQ(run.first, run.second);
    EXPECT_TRUE(run.env_works);
    EXPECT_EQ(run.attaches_while_running, 1);
    EXPECT_EQ(run.detaches_while_running, 0);
    EXPECT_EQ(counting.Count(CountingJavaVm::kDetach, run.thread_id), 1);
    EXPECT_EQ(
        log.Count(google::GLOG_INFO, "GetEnv: not attached", run.thread_id), 1);
    EXPECT_EQ(log.Count(google::GLOG_INFO, "Exiting thread. Detach thread.",
                        run.thread_id),
              1);
  }
}

// With more than one thread, first calls can overlap and so exercise the shared key and the
// separate records together.
INSTANTIATE_TEST_SUITE_P(ThreadCounts, GetJNIEnvThreadsTest,
                         ::testing::Values(1, 2, 7, 16));

TEST(GetJNIEnvTest, AThreadAttachedBeforeIsNotDetachedAtExit) {
  RegisterTestJvm();
  CountingJavaVm& counting = CountingJavaVm::Get();
  CapturedLog log;
  int thread_id = 0;
  JNIEnv* own = nullptr;
  JNIEnv* got = nullptr;
  std::thread([&] {
    thread_id = KernelThreadId();
    // Attaching through the real VM bypasses the counting table, so an attach or detach recorded
    // for this thread would have come from GetJNIEnv() or the exit handler.
    JavaVM* real_vm = GetTestJvm().vm;
    // A failed assertion leaves only the lambda; `got` then stays null and the check after the
    // join fails as well.
    ASSERT_EQ(
        real_vm->AttachCurrentThread(reinterpret_cast<void**>(&own), nullptr),
        JNI_OK);
    got = java::GetJNIEnv();
    // The thread's owner detaches it; this layer must not do so again.
    real_vm->DetachCurrentThread();
  }).join();
  EXPECT_NE(got, nullptr);
  EXPECT_EQ(got, own);
  EXPECT_EQ(counting.Count(CountingJavaVm::kAttach, thread_id), 0);
  EXPECT_EQ(counting.Count(CountingJavaVm::kDetach, thread_id), 0);
  EXPECT_EQ(log.Count(google::GLOG_INFO, "GetEnv: not attached", thread_id), 0);
  // A record is kept even when nothing was attached, and its release logs before it looks at
  // `attached`. Hence one log line beside a detach count of 0.
  EXPECT_EQ(
      log.Count(google::GLOG_INFO, "Exiting thread. Detach thread.", thread_id),
      1);
}

TEST(GetJNIEnvTest, AFailedAttachmentGivesNullForTheRestOfTheThread) {
  RegisterTestJvm();
  struct Case {
    CountingJavaVm::Behaviour behaviour;
    const char* error;
    int attaches;
  };
  // A failing attach is recorded before it returns its error, hence 1. The other two cases fail in
  // GetEnv(), before an attach is tried, hence 0.
  const Case kCases[] = {
      {CountingJavaVm::kFailAttach, "Failed to attach to java thread.", 1},
      {CountingJavaVm::kRejectVersion, "GetEnv: jni version not supported.", 0},
      {CountingJavaVm::kUnknownGetEnv, "GetEnv: unknown status.", 0},
  };
  CountingJavaVm& counting = CountingJavaVm::Get();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.error);
    CapturedLog log;
    int thread_id = 0;
    JNIEnv* first = GetTestJvm().env;
    JNIEnv* later = first;
    counting.set_behaviour(c.behaviour);
    std::thread([&] {
      thread_id = KernelThreadId();
      first = java::GetJNIEnv();
      // From here the VM would attach the thread, so a null from the next call must come from the
      // record of the first failure.
      counting.set_behaviour(CountingJavaVm::kForward);
      later = java::GetJNIEnv();
    }).join();
    counting.set_behaviour(CountingJavaVm::kForward);
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(later, nullptr);
    EXPECT_EQ(log.Count(google::GLOG_ERROR, c.error, thread_id), 1);
    EXPECT_EQ(counting.Count(CountingJavaVm::kAttach, thread_id), c.attaches);
    EXPECT_EQ(counting.Count(CountingJavaVm::kDetach, thread_id), 0);
    EXPECT_EQ(log.Count(google::GLOG_INFO, "Exiting thread. Detach thread.",
                        thread_id),
              1);
  }
}
}  // namespace
}  // namespace quorvanta
