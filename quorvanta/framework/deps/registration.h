#ifndef QUORVANTA_FRAMEWORK_DEPS_REGISTRATION_H_
#define QUORVANTA_FRAMEWORK_DEPS_REGISTRATION_H_

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/base/attributes.h"
#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "quorvanta/framework/deps/mutex.h"
#include "quorvanta/framework/deps/registration_token.h"

namespace quorvanta {

// The namespaces whose members are also registered under their short names:
// ::quorvanta::FooCalculator is found as quorvanta::FooCalculator and as
// FooCalculator. Created on first use, never destroyed.
class NamespaceAllowlist {
 public:
  static const absl::flat_hash_set<std::string>& TopNamespaces();
};

namespace registration_internal {
// Separator of C++ scopes in registered names.
inline constexpr char kCxxSep[] = "::";
// Separator of scopes in names and namespaces written in configurations.
inline constexpr char kNameSep[] = ".";

// The result type of FunctionRegistry<R, ...>::Invoke: absl::StatusOr<R>, or
// R itself when R already is an absl::StatusOr.
template <typename R>
struct InvokeResult {
  using type = absl::StatusOr<R>;
};
template <typename T>
struct InvokeResult<absl::StatusOr<T>> {
  using type = absl::StatusOr<T>;
};

// "::a::B" -> "a::B"; "B" -> "B". A name with "::" but without a leading "::"
// ("a::B") ends the process.
std::string GetNormalizedName(absl::string_view name);
// GetNormalizedName() that reports a badly qualified name as an
// InvalidArgument error instead of ending the process.
absl::StatusOr<std::string> NormalizeName(absl::string_view name);
// "quorvanta::B" -> "B" for the namespaces of
// NamespaceAllowlist::TopNamespaces(); other names are returned unchanged.
std::string GetAdjustedName(absl::string_view normalized_name);
// Ends the process: `name` is registered twice in one registry.
ABSL_ATTRIBUTE_NORETURN void DieOfDuplicateRegistration(absl::string_view name);
// The AlreadyExists error for `name` registered twice in one registry.
absl::Status DuplicateRegistrationError(absl::string_view name);
// Keeps `token` in a process-wide list that is never destroyed, so the
// registration it could undo stays in place until the process ends. The list
// stays reachable from a static pointer. Returns true. Thread-safe.
bool KeepRegistrationForever(RegistrationToken token);
}  // namespace registration_internal

// A map from name to factory function of signature R(Args...). Names are
// registered normalised ("::a::B" as "a::B"); names in a namespace of
// NamespaceAllowlist also under their short name. Lookups may be relative to
// a dotted namespace (GetQualifiedName).
// Thread-safe: registration and unregistration take the lock exclusively,
// lookups take it shared, and factories are called without the lock, so a
// factory may use registries itself.
template <typename R, typename... Args>
class FunctionRegistry {
 public:
  using Function = std::function<R(Args...)>;
  using ReturnType = typename registration_internal::InvokeResult<R>::type;

  FunctionRegistry() = default;
  FunctionRegistry(const FunctionRegistry&) = delete;
  FunctionRegistry& operator=(const FunctionRegistry&) = delete;

  // Registers `function` under the normalised `name`, and under the short
  // name when `name` is in a namespace of NamespaceAllowlist and the short
  // name is still free. A name that is not either fully qualified with a
  // leading "::" or unqualified, and a name registered before, end the
  // process: use TryRegister() for names that do not come from the program
  // itself. The returned token unregisters the name (and the short name this
  // call added).
  RegistrationToken Register(absl::string_view name, Function function)
      ABSL_LOCKS_EXCLUDED(lock_) {
    std::string normalized = registration_internal::GetNormalizedName(name);
    if (!RegisterNormalized(normalized, std::move(function))) {
      registration_internal::DieOfDuplicateRegistration(name);
    }
    return RegistrationToken([this, normalized]() { Unregister(normalized); });
  }

  // Register() for names from outside the program (a configuration): the
  // same rules, but a badly qualified name is an InvalidArgument error and a
  // name registered before an AlreadyExists error, and the registry is then
  // left unchanged.
  absl::StatusOr<RegistrationToken> TryRegister(absl::string_view name,
                                                Function function)
      ABSL_LOCKS_EXCLUDED(lock_) {
    absl::StatusOr<std::string> normalized =
        registration_internal::NormalizeName(name);
    if (!normalized.ok()) return normalized.status();
    if (!RegisterNormalized(*normalized, std::move(function))) {
      return registration_internal::DuplicateRegistrationError(name);
    }
    return RegistrationToken([this, normalized = *std::move(normalized)]() {
      Unregister(normalized);
    });
  }

  // Calls the function registered exactly under `name` with `args` and
  // returns its result. A name that is not registered is a NotFound error
  // "No registered object with name: " + name.
  ReturnType Invoke(absl::string_view name, Args... args)
      ABSL_LOCKS_EXCLUDED(lock_) {
    Function function;
    {
      quorvanta::ReaderMutexLock lock(&lock_);
      auto it = functions_.find(name);
      if (it == functions_.end()) {
        return absl::NotFoundError(
            absl::StrCat("No registered object with name: ", name));
      }
      function = it->second;
    }
    return function(std::forward<Args>(args)...);
  }

  // Invoke(GetQualifiedName(ns, name), args...).
  ReturnType Invoke(absl::string_view ns, absl::string_view name, Args... args)
      ABSL_LOCKS_EXCLUDED(lock_) {
    if (IsOwnQualifiedName(ns, name)) {
      return Invoke(name, std::forward<Args>(args)...);
    }
    return Invoke(GetQualifiedName(ns, name), std::forward<Args>(args)...);
  }

  // Whether a function is registered exactly under `name`.
  bool IsRegistered(absl::string_view name) const ABSL_LOCKS_EXCLUDED(lock_) {
    quorvanta::ReaderMutexLock lock(&lock_);
    return functions_.contains(name);
  }

  // IsRegistered(GetQualifiedName(ns, name)).
  bool IsRegistered(absl::string_view ns, absl::string_view name) const
      ABSL_LOCKS_EXCLUDED(lock_) {
    if (IsOwnQualifiedName(ns, name)) return IsRegistered(name);
    return IsRegistered(GetQualifiedName(ns, name));
  }

  // Every registered name, short names included, in ascending order.
  std::vector<std::string> GetRegisteredNames() const
      ABSL_LOCKS_EXCLUDED(lock_) {
    std::vector<std::string> names;
    {
      quorvanta::ReaderMutexLock lock(&lock_);
      names.reserve(functions_.size());
      for (const auto& entry : functions_) names.push_back(entry.first);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Resolves `name` as written in a configuration whose package is `ns`:
  // - a name with a leading "." is absolute: ".a.b.C" is "a::b::C";
  // - otherwise the dots of the name become "::" ("foo.Bar" is "foo::Bar")
  //   and, for a namespace "a.b", the first registered of "a::b::" + name and
  //   "a::" + name is returned, else the name itself, registered or not.
  std::string GetQualifiedName(absl::string_view ns,
                               absl::string_view name) const
      ABSL_LOCKS_EXCLUDED(lock_) {
    using registration_internal::kCxxSep;
    using registration_internal::kNameSep;
    if (IsOwnQualifiedName(ns, name)) return std::string(name);
    std::vector<absl::string_view> names = absl::StrSplit(name, kNameSep);
    if (names[0].empty()) {
      return absl::StrJoin(names.begin() + 1, names.end(), kCxxSep);
    }
    const std::string cls = absl::StrJoin(names, kCxxSep);
    if (ns.empty()) return cls;
    std::vector<absl::string_view> spaces = absl::StrSplit(ns, kNameSep);
    const size_t separator_length = absl::string_view(kCxxSep).size();
    // Length of the spaces joined by "::". Candidates longer than every
    // registered name cannot match and are not built, so a long package in a
    // configuration costs time linear in its length.
    size_t prefix_length = (spaces.size() - 1) * separator_length;
    for (absl::string_view space : spaces) prefix_length += space.size();
    quorvanta::ReaderMutexLock lock(&lock_);
    while (!spaces.empty()) {
      if (prefix_length + separator_length + cls.size() <= max_name_length_) {
        std::string candidate =
            absl::StrCat(absl::StrJoin(spaces, kCxxSep), kCxxSep, cls);
        if (functions_.contains(candidate)) return candidate;
      }
      prefix_length -= spaces.back().size();
      if (spaces.size() > 1) prefix_length -= separator_length;
      spaces.pop_back();
    }
    return cls;
  }

  // Removes `name` and the short name its registration added.
  void Unregister(absl::string_view name) ABSL_LOCKS_EXCLUDED(lock_) {
    quorvanta::WriterMutexLock lock(&lock_);
    std::string adjusted = registration_internal::GetAdjustedName(name);
    if (adjusted != name) {
      // The short name goes only with the registration that made it: when
      // another registration had taken it first, that one stays.
      auto owner = alias_owners_.find(adjusted);
      if (owner != alias_owners_.end() && owner->second == name) {
        alias_owners_.erase(owner);
        functions_.erase(adjusted);
      }
    }
    functions_.erase(name);
    // `name` may itself be a short name unregistered on its own; it then no
    // longer belongs to the registration that made it.
    alias_owners_.erase(name);
  }

 private:
  // Whether GetQualifiedName(ns, name) is `name` itself, as for a plain name
  // outside any package: the common case, looked up for every node of every
  // configuration.
  static bool IsOwnQualifiedName(absl::string_view ns, absl::string_view name) {
    return ns.empty() &&
           !absl::StrContains(name, registration_internal::kNameSep);
  }

  // Adds `normalized` and its short name, unless `normalized` is taken, in
  // which case nothing changes and false is returned.
  bool RegisterNormalized(const std::string& normalized, Function function)
      ABSL_LOCKS_EXCLUDED(lock_) {
    quorvanta::WriterMutexLock lock(&lock_);
    if (functions_.contains(normalized)) return false;
    std::string adjusted = registration_internal::GetAdjustedName(normalized);
    if (adjusted != normalized && !functions_.contains(adjusted)) {
      functions_.emplace(adjusted, function);
      alias_owners_[adjusted] = normalized;
    }
    functions_.emplace(normalized, std::move(function));
    max_name_length_ = std::max(max_name_length_, normalized.size());
    return true;
  }

  mutable quorvanta::Mutex lock_;
  absl::flat_hash_map<std::string, Function> functions_ ABSL_GUARDED_BY(lock_);
  // Short name -> the full name whose registration added it.
  absl::flat_hash_map<std::string, std::string> alias_owners_
      ABSL_GUARDED_BY(lock_);
  // At least the length of the longest registered name (it never shrinks).
  size_t max_name_length_ ABSL_GUARDED_BY(lock_) = 0;
};

// The process-wide registry of factories of signature R(Args...): one
// FunctionRegistry per instantiation, created on first use and never
// destroyed, so registrations made by static objects stay valid until the
// process ends.
template <typename R, typename... Args>
class GlobalFactoryRegistry {
 public:
  using Functions = FunctionRegistry<R, Args...>;
  using Function = typename Functions::Function;
  using ReturnType = typename Functions::ReturnType;

  GlobalFactoryRegistry() = delete;

  static RegistrationToken Register(absl::string_view name, Function function) {
    return functions()->Register(name, std::move(function));
  }

  static ReturnType CreateByName(absl::string_view name, Args... args) {
    return functions()->Invoke(name, std::forward<Args>(args)...);
  }

  static ReturnType CreateByNameInNamespace(absl::string_view ns,
                                            absl::string_view name,
                                            Args... args) {
    return functions()->Invoke(ns, name, std::forward<Args>(args)...);
  }

  static bool IsRegistered(absl::string_view name) {
    return functions()->IsRegistered(name);
  }

  static bool IsRegistered(absl::string_view ns, absl::string_view name) {
    return functions()->IsRegistered(ns, name);
  }

  static std::vector<std::string> GetRegisteredNames() {
    return functions()->GetRegisteredNames();
  }

  static Functions* functions() {
    static Functions* const functions = new Functions();
    return functions;
  }
};

}  // namespace quorvanta

// Static registration: registers the factory function given after `name`
// (the remaining macro arguments, so a lambda may contain commas) under `name`
// in `RegistryType` (a GlobalFactoryRegistry instantiation) when the program or
// shared library containing this line is loaded. Linking the file is enough.
// The registration is never undone. Use at namespace scope.
//   QUORVANTA_STATIC_REGISTRATION(ExecutorRegistry, "MyExecutor",
//                                 MyExecutor::Create);
#define QUORVANTA_STATIC_REGISTRATION(RegistryType, name, ...)         \
  QUORVANTA_STATIC_REGISTRATION_IMPL_(__COUNTER__, RegistryType, name, \
                                      __VA_ARGS__)

// Static registration of the class `Class` under `name`: the factory returns
// an owning pointer to a new `Class` made from the factory's arguments.
//   QUORVANTA_REGISTER_CLASS(SubgraphRegistry, "MySubgraph", MySubgraph);
#define QUORVANTA_REGISTER_CLASS(RegistryType, name, Class)           \
  QUORVANTA_STATIC_REGISTRATION(                                      \
      RegistryType, name, [](auto&&... quorvanta_registration_args) { \
        return std::make_unique<Class>(                               \
            std::forward<decltype(quorvanta_registration_args)>(      \
                quorvanta_registration_args)...);                     \
      })

// Two levels, so that __COUNTER__ is expanded before it is pasted.
#define QUORVANTA_STATIC_REGISTRATION_IMPL_(counter, RegistryType, name, ...) \
  QUORVANTA_STATIC_REGISTRATION_IMPL2_(counter, RegistryType, name, __VA_ARGS__)
// The token goes into a list that is read by nothing but stays reachable: a
// token held only by an unread static variable may be optimised away with the
// variable, which would leave the token's memory unreachable.
#define QUORVANTA_STATIC_REGISTRATION_IMPL2_(counter, RegistryType, name, ...) \
  static const bool quorvanta_static_registration_##counter                    \
      ABSL_ATTRIBUTE_UNUSED =                                                  \
          ::quorvanta::registration_internal::KeepRegistrationForever(         \
              RegistryType::Register(name, __VA_ARGS__))

#endif  // QUORVANTA_FRAMEWORK_DEPS_REGISTRATION_H_
