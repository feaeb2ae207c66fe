#ifndef QUORVANTA_FRAMEWORK_JNI_JNI_UTIL_H_
#define QUORVANTA_FRAMEWORK_JNI_JNI_UTIL_H_

#include <jni.h>

#include <string>
#include <vector>

#include "absl/status/status.h"

namespace quorvanta {
namespace android {
// The modified UTF-8 text of `string` (so U+0000 comes out as the bytes C0
// 80). Empty for a null string or when the VM gives no characters.
std::string JStringToStdString(JNIEnv* env, jstring string);

// The texts of the elements of the java.util.List `list`, which are taken to
// be strings (a null element gives an empty text). When a lookup or a call
// fails, Java's exception stays pending and the texts read so far are
// returned.
std::vector<std::string> JavaListToStdStringVector(JNIEnv* env, jobject list);

// A new local reference to an object of the host's framework exception class
// (renamed through ClassRegistry) made with the canonical code of `status` and
// its message bytes. Null, with Java's exception pending, when the class or
// its (int, byte[]) constructor cannot be found or the object not be made.
jthrowable CreateQuorvantaException(JNIEnv* env, absl::Status status);

// Does nothing and returns false for an OK `status`. Otherwise throws the
// exception CreateQuorvantaException() makes and returns true; a Java
// exception is then pending for the calling JNI method (the lookup's own one
// should making the exception fail). An exception that was pending already
// is neither checked nor cleared.
bool ThrowIfError(JNIEnv* env, absl::Status status);
}  // namespace android
}  // namespace quorvanta
#endif  // QUORVANTA_FRAMEWORK_JNI_JNI_UTIL_H_
