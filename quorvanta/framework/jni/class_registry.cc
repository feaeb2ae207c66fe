/*
 * Translates Java names through one process-wide map and gives back the requested name when there
 * is no entry. The three getters differ only in the key they build; each ends in Lookup(), which
 * reads the map that InstallRenamingMap() last put in place.
 */
#include "quorvanta/framework/jni/class_registry.h"

#include <utility>

#include "absl/strings/str_format.h"

namespace quorvanta {
namespace android {
ClassRegistry& ClassRegistry::GetInstance() {
  static ClassRegistry* const instance = new ClassRegistry();
  return *instance;
}

void ClassRegistry::InstallRenamingMap(
    absl::node_hash_map<std::string, std::string> renaming_map) {
  renaming_map_ = std::move(renaming_map);
}

std::string ClassRegistry::GetClassName(std::string class_name) {
  // The fallback is a separate copy, so the key that Lookup() holds by reference stays intact when
  // the fallback is moved out.
  return Lookup(class_name, class_name);
}

std::string ClassRegistry::GetMethodName(std::string class_name,
                                         std::string method_name) {
  // The key must be built before the name is moved into the fallback: "a/B" and "size" give
  // "a/B#size".
  const std::string key = absl::StrFormat("%s#%s", class_name, method_name);
  return Lookup(key, std::move(method_name));
}

std::string ClassRegistry::GetFieldName(std::string class_name,
                                        std::string field_name) {
  const std::string key = absl::StrFormat("%s##%s", class_name, field_name);
  return Lookup(key, std::move(field_name));
}

std::string ClassRegistry::Lookup(const std::string& key,
                                  std::string fallback) const {
  auto it = renaming_map_.find(key);
  return it == renaming_map_.end() ? std::move(fallback) : it->second;
}
}  // namespace android
}  // namespace quorvanta
