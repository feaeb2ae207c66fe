/*
 * Asks Java for the storage directory through a chain of JNI lookups and calls, and keeps the
 * first outcome for the whole process. Each step checks for a pending exception and a null result
 * before the next one uses it, and failures come back as a status. Without JNI support, a stub
 * with the same name returns an error, so the caching function is the same in both builds.
 */
#include "quorvanta/framework/profiler/trace_log_directory.h"

#include "absl/status/status.h"

#ifdef QUORVANTA_HAVE_JNI
#include <jni.h>

#include "quorvanta/framework/jni/jni_util.h"
#include "quorvanta/framework/jni/jvm.h"
#endif

namespace quorvanta {
namespace {
#ifdef QUORVANTA_HAVE_JNI
// Clears a pending Java exception; true when there was one.
bool ClearException(JNIEnv* env) {
  // Most JNI functions must not be called while an exception is pending, so this runs after each
  // lookup or call below.
  if (!env->ExceptionCheck()) return false;
  env->ExceptionClear();
  return true;
}

// The host's external storage directory:
// android.os.Environment.getExternalStorageDirectory().getAbsolutePath().
absl::StatusOr<std::string> AskJavaForDirectory() {
  if (!java::HasJavaVM()) return absl::InternalError("JavaVM not available.");
  JNIEnv* env = java::GetJNIEnv();
  if (env == nullptr) return absl::InternalError("JNIEnv not available.");
  // A host without these classes or methods leaves a Java exception pending;
  // it is cleared and reported instead of being left to the caller's thread.
  const absl::Status missing = absl::InternalError(
      "The external storage directory is not available from Java.");
  jclass environment_class = env->FindClass("android/os/Environment");
  if (ClearException(env) || environment_class == nullptr) return missing;
  jmethodID get_directory = env->GetStaticMethodID(
      environment_class, "getExternalStorageDirectory", "()Ljava/io/File;");
  if (ClearException(env) || get_directory == nullptr) {
    // Local references are released on early returns too: on a native thread attached to the VM,
    // they would otherwise last until it detaches.
    env->DeleteLocalRef(environment_class);
    return missing;
  }
  jobject directory =
      env->CallStaticObjectMethod(environment_class, get_directory);
  // DeleteLocalRef is among the few JNI calls allowed with an exception pending, so the release
  // can come before the check.
  env->DeleteLocalRef(environment_class);
  if (ClearException(env) || directory == nullptr) return missing;
  jclass file_class = env->FindClass("java/io/File");
  if (ClearException(env) || file_class == nullptr) {
    env->DeleteLocalRef(directory);
    return missing;
  }
  jmethodID get_path =
      env->GetMethodID(file_class, "getAbsolutePath", "()Ljava/lang/String;");
  // A method ID is not a reference and stays valid while its class is loaded, so the class
  // reference can go first.
  env->DeleteLocalRef(file_class);
  if (ClearException(env) || get_path == nullptr) {
    env->DeleteLocalRef(directory);
    return missing;
  }
  jstring path =
      static_cast<jstring>(env->CallObjectMethod(directory, get_path));
  env->DeleteLocalRef(directory);
  if (ClearException(env) || path == nullptr) return missing;
  std::string text = android::JStringToStdString(env, path);
  env->DeleteLocalRef(path);
  return text;
}
#else
absl::StatusOr<std::string> AskJavaForDirectory() {
  return absl::InternalError("JavaVM not available.");
}
#endif
}  // namespace

absl::StatusOr<std::string> GetDefaultTraceLogDirectory() {
  // Initialization of a local static runs once, and concurrent first callers wait for it. The
  // object is never deleted, so it stays usable during process exit.
  static const absl::StatusOr<std::string>* const directory =
      new absl::StatusOr<std::string>(AskJavaForDirectory());
  return *directory;
}
}  // namespace quorvanta
