#include "quorvanta/framework/jni/jvm.h"

#include <pthread.h>

#include "absl/base/const_init.h"
#include "absl/base/thread_annotations.h"
#include "glog/logging.h"
#include "quorvanta/framework/deps/mutex.h"

namespace quorvanta {
namespace java {
namespace {
ABSL_CONST_INIT quorvanta::Mutex vm_mutex(absl::kConstInit);
JavaVM* java_vm ABSL_GUARDED_BY(vm_mutex) = nullptr;

// What this layer knows about one native thread; kept in the thread's
// thread-specific slot from its first GetJNIEnv() until it exits.
struct ThreadAttachment {
  bool attached = false;  // Whether this layer attached the thread.
  JavaVM* vm = nullptr;
  JNIEnv* env = nullptr;  // Null when none could be obtained.
};

pthread_once_t attachment_key_once = PTHREAD_ONCE_INIT;
pthread_key_t attachment_key;

// Runs at the exit of every thread that holds a record: undoes what the
// record says this layer did.
void ReleaseAttachment(void* record) {
  auto* attachment = static_cast<ThreadAttachment*>(record);
  LOG(INFO) << "Exiting thread. Detach thread.";
  if (attachment->attached) attachment->vm->DetachCurrentThread();
  delete attachment;
}

void CreateAttachmentKey() {
  CHECK_EQ(pthread_key_create(&attachment_key, &ReleaseAttachment), 0);
}

// Asks `vm` for the calling thread's env, attaching the thread when the VM
// does not know it.
ThreadAttachment* CreateAttachment(JavaVM* vm) {
  auto* attachment = new ThreadAttachment;
  attachment->vm = vm;
  JNIEnv* env = nullptr;
  switch (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6)) {
    case JNI_OK:
      attachment->env = env;
      break;
    case JNI_EDETACHED:
      LOG(INFO) << "GetEnv: not attached";
      if (vm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr) ==
          JNI_OK) {
        attachment->env = env;
        attachment->attached = true;
      } else {
        LOG(ERROR) << "Failed to attach to java thread.";
      }
      break;
    case JNI_EVERSION:
      LOG(ERROR) << "GetEnv: jni version not supported.";
      break;
    default:
      LOG(ERROR) << "GetEnv: unknown status.";
      break;
  }
  return attachment;
}
}  // namespace

bool SetJavaVM(JNIEnv* env) {
  {
    quorvanta::MutexLock lock(&vm_mutex);
    if (java_vm != nullptr) return true;
  }
  // The JNI call and the log line run without the lock.
  JavaVM* vm = nullptr;
  if (env->GetJavaVM(&vm) != JNI_OK || vm == nullptr) {
    LOG(ERROR) << "Can not get the Java VM instance!";
    return false;
  }
  quorvanta::MutexLock lock(&vm_mutex);
  // A VM registered meanwhile by another thread stays: the first one wins.
  if (java_vm == nullptr) java_vm = vm;
  return true;
}

bool HasJavaVM() {
  quorvanta::MutexLock lock(&vm_mutex);
  return java_vm != nullptr;
}

JNIEnv* GetJNIEnv() {
  pthread_once(&attachment_key_once, &CreateAttachmentKey);
  auto* attachment =
      static_cast<ThreadAttachment*>(pthread_getspecific(attachment_key));
  if (attachment == nullptr) {
    JavaVM* vm = nullptr;
    {
      quorvanta::MutexLock lock(&vm_mutex);
      vm = java_vm;
    }
    // Without a VM there is nothing to remember: a later call may find one.
    if (vm == nullptr) return nullptr;
    attachment = CreateAttachment(vm);
    pthread_setspecific(attachment_key, attachment);
  }
  return attachment->env;
}
}  // namespace java
}  // namespace quorvanta
