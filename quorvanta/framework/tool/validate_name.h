#ifndef QUORVANTA_FRAMEWORK_TOOL_VALIDATE_NAME_H_
#define QUORVANTA_FRAMEWORK_TOOL_VALIDATE_NAME_H_

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "google/protobuf/repeated_ptr_field.h"
#include "quorvanta/framework/collection_item_id.h"

// The grammar of the strings that name a calculator's streams and side
// packets, "TAG:index:name" (for example "VIDEO:2:name_b"):
//   name   [a-z_][a-z0-9_]*     (non-empty)
//   tag    [A-Z_][A-Z0-9_]*     (non-empty)
//   index  (0|[1-9][0-9]*)      at most internal::kMaxCollectionItemId
// Character classes are those of the POSIX locale. Every function here reports
// bad text as a status and never ends the process.

namespace quorvanta {
namespace tool {

// The older flat form of a list of entries: either no tags at all, or exactly
// one tag per name.
struct TagAndNameInfo {
  std::vector<std::string> tags;
  std::vector<std::string> names;
};

// InvalidArgument unless `name` matches [a-z_][a-z0-9_]*.
absl::Status ValidateName(absl::string_view name);
// InvalidArgument unless `tag` matches [A-Z_][A-Z0-9_]*.
absl::Status ValidateTag(absl::string_view tag);
// InvalidArgument unless `number` matches (0|[1-9][0-9]*).
absl::Status ValidateNumber(absl::string_view number);

// Parses "name", "TAG:name" or "TAG:index:name". A bare name gives the empty
// tag and index -1 (meaning "the next free index" to TagMap); "TAG:name" gives
// index 0. On failure returns InvalidArgument (or, for an index above
// internal::kMaxCollectionItemId, an Internal return-check error) and leaves
// the outputs unchanged. Null outputs are a return-check error.
absl::Status ParseTagIndexName(absl::string_view tag_index_name,
                               std::string* tag, int* index, std::string* name);

// Parses "TAG", "TAG:index" or ":index"; the empty text is the empty tag with
// index 0. Errors as for ParseTagIndexName.
absl::Status ParseTagIndex(absl::string_view tag_index, std::string* tag,
                           int* index);

// Parses "name" or "TAG:name". On failure clears both outputs and returns
// InvalidArgument.
absl::Status ParseTagAndName(absl::string_view tag_and_name, std::string* tag,
                             std::string* name);

// Splits entries "name" or "TAG:name" into `info`. Fails, with `info` cleared,
// when some entries have tags and others do not.
absl::Status GetTagAndNameInfo(
    const google::protobuf::RepeatedPtrField<std::string>& tags_and_names,
    TagAndNameInfo* info);

// The reverse of GetTagAndNameInfo: writes "name" or "TAG:name" entries,
// validating each tag and name. Fails when `info` has tags but not one per
// name.
absl::Status SetFromTagAndNameInfo(
    const TagAndNameInfo& info,
    google::protobuf::RepeatedPtrField<std::string>* tags_and_names);

}  // namespace tool
}  // namespace quorvanta

#endif  // QUORVANTA_FRAMEWORK_TOOL_VALIDATE_NAME_H_
