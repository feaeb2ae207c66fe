#ifndef QUORVANTA_FRAMEWORK_JNI_CLASS_REGISTRY_H_
#define QUORVANTA_FRAMEWORK_JNI_CLASS_REGISTRY_H_

#include <string>

#include "absl/container/node_hash_map.h"

namespace quorvanta {
namespace android {
// The process's table of Java names that the host renamed (for example by
// shrinking its code). Keys and values are JNI names: a class by its slash-
// separated name, a method as "<class>#<method>", a field as
// "<class>##<field>", keys always with the class's own, unrenamed name.
// Names without an entry are used unchanged.
//
// The singleton is created on first use, safely under concurrent first use,
// and never destroyed. The map has no lock: InstallRenamingMap() must complete
// before any thread looks a name up; lookups may then run on any thread.
class ClassRegistry {
 public:
  static constexpr char kQuorvantaExceptionClassName[] =
      "com/nexoria/quorvanta/framework/QuorvantaException";
  static constexpr char kSerializedMessageClassName[] =
      "com/nexoria/quorvanta/framework/ProtoUtil$SerializedMessage";

  static ClassRegistry& GetInstance();

  ClassRegistry(const ClassRegistry&) = delete;
  ClassRegistry& operator=(const ClassRegistry&) = delete;

  // Replaces every earlier entry by those of `renaming_map`.
  void InstallRenamingMap(
      absl::node_hash_map<std::string, std::string> renaming_map);

  // The renamed class, or `class_name` when it has no entry.
  std::string GetClassName(std::string class_name);
  // The renamed method of the class (by its own name), or `method_name`.
  std::string GetMethodName(std::string class_name, std::string method_name);
  // The renamed field of the class (by its own name), or `field_name`.
  std::string GetFieldName(std::string class_name, std::string field_name);

 private:
  ClassRegistry() = default;

  // Looks `key` up; `fallback` when it has no entry.
  std::string Lookup(const std::string& key, std::string fallback) const;

  absl::node_hash_map<std::string, std::string> renaming_map_;
};
}  // namespace android
}  // namespace quorvanta
#endif  // QUORVANTA_FRAMEWORK_JNI_CLASS_REGISTRY_H_
