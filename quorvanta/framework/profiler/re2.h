#ifndef QUORVANTA_FRAMEWORK_PROFILER_RE2_H_
#define QUORVANTA_FRAMEWORK_PROFILER_RE2_H_

#include <regex>
#include <string>

#include "absl/strings/string_view.h"

namespace quorvanta {
// A minimal regular expression over the standard library's ECMAScript
// grammar, compiled once at construction. A pattern that does not compile
// gives an expression for which ok() is false and that matches nothing.
// Copyable; a const object may be used from several threads.
class RE2 {
 public:
  explicit RE2(const std::string& pattern);

  // Whether the pattern compiled.
  bool ok() const { return ok_; }
  // The text of the compile error; empty when ok().
  const std::string& error() const { return error_; }

  // Whether `re` matches the whole of `text`.
  static bool FullMatch(absl::string_view text, const RE2& re);

 private:
  std::regex regex_;
  bool ok_ = true;
  std::string error_;
};
}  // namespace quorvanta
#endif  // QUORVANTA_FRAMEWORK_PROFILER_RE2_H_
