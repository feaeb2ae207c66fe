#ifndef QUORVANTA_FRAMEWORK_JNI_SERIALIZED_MESSAGE_IDS_H_
#define QUORVANTA_FRAMEWORK_JNI_SERIALIZED_MESSAGE_IDS_H_

#include <jni.h>

namespace quorvanta {
namespace android {
// The field ids of the host's serialized-message class (renamed through
// ClassRegistry): its type name (a String) and its serialized bytes (a
// byte[]). For the host's own JNI bindings.
struct SerializedMessageIds {
  // Looks the class and its two fields up. When any of them cannot be found
  // the missing ids are null and Java's exception stays pending. `data` is
  // not used.
  SerializedMessageIds(JNIEnv* env, jobject data);

  jfieldID type_name_id = nullptr;
  jfieldID value_id = nullptr;
};
}  // namespace android
}  // namespace quorvanta
#endif  // QUORVANTA_FRAMEWORK_JNI_SERIALIZED_MESSAGE_IDS_H_
