/*
 * Moves strings, lists of strings and error statuses across the JNI boundary. Java text is copied
 * into std::string, and the list conversion reuses the string conversion for each element. In the
 * other direction ThrowIfError() lets CreateQuorvantaException() build the Java object, with its
 * class and constructor names taken from ClassRegistry, and then throws it. Failed JNI calls are
 * not cleared here, so their exceptions reach the caller.
 */
#include "quorvanta/framework/jni/jni_util.h"

#include <utility>

#include "absl/strings/string_view.h"
#include "quorvanta/framework/jni/class_registry.h"

namespace quorvanta {
namespace android {
std::string JStringToStdString(JNIEnv* env, jstring string) {
  // JNI leaves a null string undefined; a null Java string reads as empty.
  if (string == nullptr) return "";
  const char* chars = env->GetStringUTFChars(string, nullptr);
  if (chars == nullptr) return "";
  // The text is copied because the VM's buffer may not be used after it is released.
  std::string text(chars);
  env->ReleaseStringUTFChars(string, chars);
  return text;
}

std::vector<std::string> JavaListToStdStringVector(JNIEnv* env, jobject list) {
  std::vector<std::string> texts;
  jclass list_class = env->FindClass("java/util/List");
  if (list_class == nullptr) return texts;
  jmethodID size_method = env->GetMethodID(list_class, "size", "()I");
  const jint size =
      size_method == nullptr ? 0 : env->CallIntMethod(list, size_method);
  // If size() threw, its result means nothing, so the exception is checked before the number is
  // used.
  if (size_method != nullptr && !env->ExceptionCheck()) {
    texts.reserve(size);
    for (jint i = 0; i < size; ++i) {
      jmethodID get_method =
          env->GetMethodID(list_class, "get", "(I)Ljava/lang/Object;");
      if (get_method == nullptr) break;
      jobject element = env->CallObjectMethod(list, get_method, i);
      if (env->ExceptionCheck()) break;
      texts.push_back(JStringToStdString(env, static_cast<jstring>(element)));
      // Without this, each element would hold a local reference until the native method returns,
      // and a long list could exhaust the table.
      env->DeleteLocalRef(element);
    }
  }
  env->DeleteLocalRef(list_class);
  return texts;
}

jthrowable CreateQuorvantaException(JNIEnv* env, absl::Status status) {
  ClassRegistry& registry = ClassRegistry::GetInstance();
  const std::string class_name =
      registry.GetClassName(ClassRegistry::kQuorvantaExceptionClassName);
  // The method key uses the class's own name, not the renamed one in class_name, because the
  // registry's keys are unrenamed.
  const std::string constructor_name = registry.GetMethodName(
      ClassRegistry::kQuorvantaExceptionClassName, "<init>");
  jclass exception_class = env->FindClass(class_name.c_str());
  if (exception_class == nullptr) return nullptr;
  jthrowable exception = nullptr;
  jmethodID constructor =
      env->GetMethodID(exception_class, constructor_name.c_str(), "(I[B)V");
  // A view into `status`, which is a by-value parameter and so lives until the bytes are copied.
  const absl::string_view message = status.message();
  jbyteArray bytes =
      constructor == nullptr
          ? nullptr
          : env->NewByteArray(static_cast<jsize>(message.size()));
  if (bytes != nullptr) {
    env->SetByteArrayRegion(bytes, 0, static_cast<jsize>(message.size()),
                            reinterpret_cast<const jbyte*>(message.data()));
    exception = static_cast<jthrowable>(env->NewObject(
        exception_class, constructor, static_cast<jint>(status.code()), bytes));
    env->DeleteLocalRef(bytes);
  }
  env->DeleteLocalRef(exception_class);
  return exception;
}

bool ThrowIfError(JNIEnv* env, absl::Status status) {
  if (status.ok()) return false;
  jthrowable exception = CreateQuorvantaException(env, std::move(status));
  // Null means that creation failed and left its own exception pending, so there is nothing to
  // throw, yet the result is still true.
  if (exception != nullptr) {
    env->Throw(exception);
    env->DeleteLocalRef(exception);
  }
  return true;
}
}  // namespace android
}  // namespace quorvanta
