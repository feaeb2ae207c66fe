#ifndef QUORVANTA_FRAMEWORK_TOOL_OPTIONS_SYNTAX_UTIL_H_
#define QUORVANTA_FRAMEWORK_TOOL_OPTIONS_SYNTAX_UTIL_H_

#include <string>
#include <vector>

#include "absl/strings/string_view.h"
#include "quorvanta/framework/tool/options_field_util.h"
#include "quorvanta/framework/tool/options_registry.h"

namespace quorvanta {
namespace tool {

// The text syntax of option field paths, as written in a node's
// `option_value` entries: "<node path>:<graph path>", each path a list of
// components separated by "/", optionally led by the tag "OPTIONS" or the
// field name "options". A component is a field name, a decimal index that
// selects one value of the preceding field, or "Ext::" (in any case)
// followed by the full name of an options message type.
// Example: "options/limit:OPTIONS/Ext::pkg.LimitOptions/limit".
// Immutable; thread-safe.
class OptionsSyntaxUtil {
 public:
  // Tag "OPTIONS", field name "options", separator "/".
  OptionsSyntaxUtil();
  explicit OptionsSyntaxUtil(const std::string& tag_name);
  OptionsSyntaxUtil(const std::string& tag_name, const std::string& option_name,
                    const std::string& separator);

  // Splits `text` at every ":" that is not part of a "::" pair:
  // "a::b:c" gives "a::b" and "c".
  std::vector<std::string> StrSplitTags(absl::string_view text) const;

  // The normalised path text: a leading tag, then a leading field name, are
  // dropped and the tag is put in front again, so "options/sub/value",
  // "OPTIONS/sub/value" and "sub/value" all give "OPTIONS/sub/value".
  std::string OptionFieldsTag(absl::string_view text) const;

  // The field path of `text` resolved against `descriptor`. Field names are
  // looked up in the current descriptor (null for unknown names), extension
  // steps continue with the named type; the path ends at the first field
  // name met without a current descriptor.
  options_field_util::FieldPath OptionFieldPath(
      absl::string_view text, const Descriptor* descriptor) const;

 private:
  // The components of `text` after a leading tag or field name.
  std::vector<std::string> OptionFieldNames(absl::string_view text) const;

  std::string tag_name_;
  std::string option_name_;
  std::string separator_;
};

}  // namespace tool
}  // namespace quorvanta

#endif  // QUORVANTA_FRAMEWORK_TOOL_OPTIONS_SYNTAX_UTIL_H_
