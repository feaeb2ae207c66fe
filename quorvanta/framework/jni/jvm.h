#ifndef QUORVANTA_FRAMEWORK_JNI_JVM_H_
#define QUORVANTA_FRAMEWORK_JNI_JVM_H_

#include <jni.h>

namespace quorvanta {
namespace java {
// Registers the process's Java VM, asked of `env`. Once a VM is registered it
// stays: later calls change nothing and return true. Returns false, with
// nothing registered, when `env` cannot give its VM. Thread-safe.
bool SetJavaVM(JNIEnv* env);

// Whether a Java VM is registered. Thread-safe.
bool HasJavaVM();

// The calling thread's JNIEnv, or null. A thread the VM does not know yet is
// attached on its first call and detached again when it exits; a thread that
// was attached already (one Java started) is left attached. A thread whose
// attachment failed gets null from then on. With no VM registered the result
// is null and a later call, once a VM is registered, tries again.
JNIEnv* GetJNIEnv();
}  // namespace java
}  // namespace quorvanta
#endif  // QUORVANTA_FRAMEWORK_JNI_JVM_H_
