#include "quorvanta/framework/deps/registration_token.h"

#include <memory>
#include <utility>

namespace quorvanta {

RegistrationToken::RegistrationToken(std::function<void()> unregisterer)
    : unregister_function_(std::move(unregisterer)) {}

RegistrationToken::RegistrationToken(RegistrationToken&& other)
    : unregister_function_(std::move(other.unregister_function_)) {
  // A moved-from std::function is unspecified; make the source empty.
  other.unregister_function_ = nullptr;
}

RegistrationToken& RegistrationToken::operator=(RegistrationToken&& other) {
  if (this != &other) {
    unregister_function_ = std::move(other.unregister_function_);
    other.unregister_function_ = nullptr;
  }
  return *this;
}

void RegistrationToken::Unregister() {
  if (unregister_function_ == nullptr) return;
  // Cleared before the call so that a function that reaches this token again
  // does not run twice.
  std::function<void()> function = std::move(unregister_function_);
  unregister_function_ = nullptr;
  function();
}

RegistrationToken RegistrationToken::Combine(
    std::vector<RegistrationToken> tokens) {
  // std::function needs a copyable target; the tokens are shared by its
  // copies and unregister themselves only once.
  auto shared =
      std::make_shared<std::vector<RegistrationToken>>(std::move(tokens));
  return RegistrationToken([shared]() {
    for (RegistrationToken& token : *shared) token.Unregister();
  });
}

Unregister::Unregister(RegistrationToken token) : token_(std::move(token)) {}

Unregister::~Unregister() { token_.Unregister(); }

Unregister& Unregister::operator=(Unregister&& other) {
  if (this != &other) {
    token_.Unregister();
    token_ = std::move(other.token_);
  }
  return *this;
}

void Unregister::Reset(RegistrationToken token) {
  token_.Unregister();
  token_ = std::move(token);
}

}  // namespace quorvanta
