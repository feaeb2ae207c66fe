#ifndef QUORVANTA_FRAMEWORK_JNI_TEST_JVM_H_
#define QUORVANTA_FRAMEWORK_JNI_TEST_JVM_H_

#include <jni.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "glog/logging.h"
#include "quorvanta/framework/deps/mutex.h"
#include "quorvanta/framework/jni/jvm.h"

// Test-only: the Java VM the JNI tests run against, and a view of it that
// counts thread attachments.
namespace quorvanta {
namespace test_util {
inline int KernelThreadId() { return static_cast<int>(syscall(SYS_gettid)); }

// The real VM of the test process with the test classes on its class path.
// Created on first use by the calling thread, which the VM then knows; a
// process can create only one VM, so it lives until the process ends.
struct TestJvm {
  JavaVM* vm = nullptr;
  JNIEnv* env = nullptr;  // The creating thread's.
};

inline const TestJvm& GetTestJvm() {
  static const TestJvm jvm = [] {
    static std::string class_path =
        std::string("-Djava.class.path=") + QUORVANTA_JNI_TEST_CLASSPATH;
    JavaVMOption options[] = {
        {const_cast<char*>(class_path.c_str()), nullptr},
        {const_cast<char*>("-Xrs"), nullptr},
        {const_cast<char*>("-Xmx64m"), nullptr},
        {const_cast<char*>("-XX:+UseSerialGC"), nullptr},
        {const_cast<char*>("-XX:-UsePerfData"), nullptr},
    };
    JavaVMInitArgs args;
    args.version = JNI_VERSION_1_6;
    args.nOptions = sizeof(options) / sizeof(options[0]);
    args.options = options;
    args.ignoreUnrecognized = JNI_FALSE;
    TestJvm created;
    CHECK_EQ(JNI_CreateJavaVM(&created.vm,
                              reinterpret_cast<void**>(&created.env), &args),
             JNI_OK);
    return created;
  }();
  return jvm;
}

// A JavaVM that forwards every call to the test VM and records which threads
// attached and detached through it; and a JNIEnv that hands it out from
// GetJavaVM(), for SetJavaVM(). Thread-safe.
class CountingJavaVm {
 public:
  enum Call { kAttach, kDetach };
  // What the VM does when asked for a thread's env.
  enum Behaviour {
    kForward,        // Whatever the real VM does.
    kFailAttach,     // Attaching fails.
    kRejectVersion,  // GetEnv() reports an unsupported version.
    kUnknownGetEnv,  // GetEnv() gives a result JNI does not define.
  };

  static CountingJavaVm& Get() {
    static CountingJavaVm* const instance = new CountingJavaVm();
    return *instance;
  }

  JavaVM* vm() { return &vm_; }
  // An env of the creating thread whose GetJavaVM() gives vm().
  JNIEnv* env() { return &env_; }

  void set_behaviour(Behaviour behaviour) { behaviour_.store(behaviour); }

  // How often the thread with kernel id `thread_id` made `call`.
  int Count(Call call, int thread_id) {
    quorvanta::MutexLock lock(&mutex_);
    int count = 0;
    for (const auto& [recorded, id] : calls_) {
      if (recorded == call && id == thread_id) ++count;
    }
    return count;
  }

 private:
  CountingJavaVm() {
    const TestJvm& jvm = GetTestJvm();
    real_vm_ = jvm.vm;
    vm_table_ = *real_vm_->functions;
    vm_table_.AttachCurrentThread = &AttachCurrentThread;
    vm_table_.DetachCurrentThread = &DetachCurrentThread;
    vm_table_.GetEnv = &GetEnv;
    vm_.functions = &vm_table_;
    env_table_ = *jvm.env->functions;
    env_table_.GetJavaVM = &GetJavaVM;
    env_.functions = &env_table_;
  }

  void Record(Call call) {
    quorvanta::MutexLock lock(&mutex_);
    calls_.emplace_back(call, KernelThreadId());
  }

  static jint JNICALL AttachCurrentThread(JavaVM*, void** env, void* args) {
    Get().Record(kAttach);
    if (Get().behaviour_.load() == kFailAttach) return JNI_ERR;
    return Get().real_vm_->AttachCurrentThread(env, args);
  }
  static jint JNICALL GetEnv(JavaVM*, void** env, jint version) {
    switch (Get().behaviour_.load()) {
      case kRejectVersion:
        return JNI_EVERSION;
      case kUnknownGetEnv:
        return -77;
      default:
        return Get().real_vm_->GetEnv(env, version);
    }
  }
  static jint JNICALL DetachCurrentThread(JavaVM*) {
    Get().Record(kDetach);
    return Get().real_vm_->DetachCurrentThread();
  }
  static jint JNICALL GetJavaVM(JNIEnv*, JavaVM** vm) {
    *vm = Get().vm();
    return JNI_OK;
  }

  JavaVM* real_vm_ = nullptr;
  std::atomic<Behaviour> behaviour_{kForward};
  JNIInvokeInterface_ vm_table_;
  JavaVM vm_;
  JNINativeInterface_ env_table_;
  JNIEnv env_;
  quorvanta::Mutex mutex_;
  std::vector<std::pair<Call, int>> calls_ ABSL_GUARDED_BY(mutex_);
};

// Registers the counting VM, unless a VM is registered already, and returns
// the calling thread's env.
inline JNIEnv* RegisterTestJvm() {
  if (!java::HasJavaVM()) {
    CHECK(java::SetJavaVM(CountingJavaVm::Get().env()));
  }
  return GetTestJvm().env;
}
}  // namespace test_util
}  // namespace quorvanta
#endif  // QUORVANTA_FRAMEWORK_JNI_TEST_JVM_H_
