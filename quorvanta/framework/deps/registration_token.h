#ifndef QUORVANTA_FRAMEWORK_DEPS_REGISTRATION_TOKEN_H_
#define QUORVANTA_FRAMEWORK_DEPS_REGISTRATION_TOKEN_H_

#include <functional>
#include <vector>

namespace quorvanta {
// Undoes one registration, or several combined. Returned by
// FunctionRegistry::Register. Dropping a token leaves the registration in
// place; only Unregister() undoes it. A token is empty after Unregister() and
// after it has been moved from. Not thread-safe; the undo function it runs
// does its own locking.
class RegistrationToken {
 public:
  RegistrationToken() = default;
  explicit RegistrationToken(std::function<void()> unregisterer);
  RegistrationToken(const RegistrationToken&) = delete;
  RegistrationToken& operator=(const RegistrationToken&) = delete;
  RegistrationToken(RegistrationToken&& other);
  RegistrationToken& operator=(RegistrationToken&& other);

  // Runs the undo function if the token holds one, then empties the token, so
  // the function runs at most once.
  void Unregister();

  // Returns a token that unregisters `tokens` in their order in the vector.
  static RegistrationToken Combine(std::vector<RegistrationToken> tokens);

 private:
  std::function<void()> unregister_function_;
};

// Scoped registration: holds a token and unregisters it when destroyed or
// replaced.
class Unregister {
 public:
  Unregister() = default;
  explicit Unregister(RegistrationToken token);
  ~Unregister();
  Unregister(const Unregister&) = delete;
  Unregister& operator=(const Unregister&) = delete;
  Unregister(Unregister&& other) = default;
  // Unregisters the held token, then takes over the other's.
  Unregister& operator=(Unregister&& other);

  // Unregisters the held token and holds `token` instead.
  void Reset(RegistrationToken token = RegistrationToken());

 private:
  RegistrationToken token_;
};
}  // namespace quorvanta
#endif  // QUORVANTA_FRAMEWORK_DEPS_REGISTRATION_TOKEN_H_
