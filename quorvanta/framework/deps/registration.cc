/*
 * Turns class names into registry keys and supplies the non-template helpers behind
 * FunctionRegistry and the static registration macros. A name is normalised first, and
 * GetAdjustedName() then derives the short name from that result. The allowlist and the kept
 * tokens live in function-local statics that are never freed, so they can be used during static
 * initialisation.
 */
#include "quorvanta/framework/deps/registration.h"

#include <utility>
#include <vector>

#include "glog/logging.h"

namespace quorvanta {

const absl::flat_hash_set<std::string>& NamespaceAllowlist::TopNamespaces() {
  static const absl::flat_hash_set<std::string>* const namespaces =
      new absl::flat_hash_set<std::string>({"quorvanta"});
  return *namespaces;
}

namespace registration_internal {

std::string GetNormalizedName(absl::string_view name) {
  std::vector<absl::string_view> names = absl::StrSplit(name, kCxxSep);
  // "::a::B" splits into "", "a" and "B", so an empty first piece marks a leading separator;
  // "a::B" gives two pieces and fails the check.
  if (names[0].empty()) {
    return absl::StrJoin(names.begin() + 1, names.end(), kCxxSep);
  }
  CHECK_EQ(1, names.size())
      << "A registered class name must be either fully qualified "
      << "with a leading :: or unqualified, got: " << name << ".";
  return std::string(name);
}

absl::StatusOr<std::string> NormalizeName(absl::string_view name) {
  std::vector<absl::string_view> names = absl::StrSplit(name, kCxxSep);
  if (names[0].empty()) {
    return absl::StrJoin(names.begin() + 1, names.end(), kCxxSep);
  }
  if (names.size() != 1) {
    return absl::InvalidArgumentError(
        absl::StrCat("A registered class name must be either fully qualified "
                     "with a leading :: or unqualified, got: ",
                     name, "."));
  }
  return std::string(name);
}

std::string GetAdjustedName(absl::string_view normalized_name) {
  std::vector<absl::string_view> names =
      absl::StrSplit(normalized_name, kCxxSep);
  // What remains is the namespace: "quorvanta::x::B" leaves "quorvanta::x", which is not listed,
  // so that name stays whole.
  names.pop_back();
  if (NamespaceAllowlist::TopNamespaces().contains(
          absl::StrJoin(names, kCxxSep))) {
    // sizeof counts the terminating null, hence the - 1: for "quorvanta::B" the start is 9 + 2 =
    // 11, giving "B".
    return std::string(normalized_name.substr(normalized_name.rfind(kCxxSep) +
                                              sizeof(kCxxSep) - 1));
  }
  return std::string(normalized_name);
}

void DieOfDuplicateRegistration(absl::string_view name) {
  LOG(FATAL) << "Function with name " << name << " already registered.";
}

absl::Status DuplicateRegistrationError(absl::string_view name) {
  return absl::AlreadyExistsError(
      absl::StrCat("Function with name ", name, " already registered."));
}

bool KeepRegistrationForever(RegistrationToken token) {
  struct KeptTokens {
    quorvanta::Mutex mutex;
    std::vector<RegistrationToken> tokens ABSL_GUARDED_BY(mutex);
  };
  static KeptTokens* const kept = new KeptTokens();
  quorvanta::MutexLock lock(&kept->mutex);
  kept->tokens.push_back(std::move(token));
  // The value lets the registration macro initialise a static bool, which makes the call run at
  // load time.
  return true;
}

}  // namespace registration_internal
}  // namespace quorvanta
