/*
 * Resolves the host class and its two fields through JNI under the names ClassRegistry gives for
 * them.
 */
#include "quorvanta/framework/jni/serialized_message_ids.h"

#include <string>

#include "quorvanta/framework/jni/class_registry.h"

namespace quorvanta {
namespace android {
SerializedMessageIds::SerializedMessageIds(JNIEnv* env, jobject /*data*/) {
  ClassRegistry& registry = ClassRegistry::GetInstance();
  const char* const own_name = ClassRegistry::kSerializedMessageClassName;
  const std::string class_name = registry.GetClassName(own_name);
  const std::string type_name_field =
      registry.GetFieldName(own_name, "typeName");
  const std::string value_field = registry.GetFieldName(own_name, "value");
  jclass message_class = env->FindClass(class_name.c_str());
  // FindClass() has left an exception pending, under which JNI permits no field lookup.
  if (message_class == nullptr) return;
  type_name_id = env->GetFieldID(message_class, type_name_field.c_str(),
                                 "Ljava/lang/String;");
  // After a failed first lookup the second is skipped for the same reason.
  if (type_name_id != nullptr) {
    value_id = env->GetFieldID(message_class, value_field.c_str(), "[B");
  }
  // Permitted even with an exception pending; the field ids do not depend on this local reference.
  env->DeleteLocalRef(message_class);
}
}  // namespace android
}  // namespace quorvanta
