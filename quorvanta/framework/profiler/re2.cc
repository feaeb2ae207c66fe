#include "quorvanta/framework/profiler/re2.h"

namespace quorvanta {
RE2::RE2(const std::string& pattern) {
  // The standard library reports a malformed pattern by throwing; a pattern
  // comes from a graph configuration, so it must not end the process.
  try {
    regex_ = std::regex(pattern, std::regex::ECMAScript);
  } catch (const std::regex_error& e) {
    ok_ = false;
    error_ = e.what();
  }
}

bool RE2::FullMatch(absl::string_view text, const RE2& re) {
  if (!re.ok_) return false;
  return std::regex_match(text.begin(), text.end(), re.regex_);
}
}  // namespace quorvanta
