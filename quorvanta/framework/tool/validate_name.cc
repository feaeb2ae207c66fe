/*
 * Checks strings such as "VIDEO:2:name_b" and takes them apart or puts them together. The parsers
 * split the text at ':', pick the form by the number of pieces, run the validators on the pieces
 * and gather the outcome in one status. The two that handle an index write their outputs only once
 * that status is known to be OK, while the tag-and-name parser clears its outputs on bad text. The
 * list functions build on these: one parses entry by entry, the other validates tags and names
 * before joining them. No state is kept between calls.
 */
#include "quorvanta/framework/tool/validate_name.h"

#include <cstdint>

#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "quorvanta/framework/deps/ret_check.h"
#include "quorvanta/framework/deps/status_macros.h"

namespace quorvanta {
namespace tool {
namespace {

// True when `text` is non-empty, its first byte satisfies `first` and every
// later byte satisfies `rest`. Bytes are taken as unsigned, so bytes outside
// ASCII simply fail the tests.
bool Matches(absl::string_view text, bool (*first)(unsigned char),
             bool (*rest)(unsigned char)) {
  // The empty test has to come first, because an empty view has no text[0] to read. It is also
  // what makes empty names, tags and numbers invalid.
  if (text.empty() || !first(text[0])) return false;
  for (char c : text.substr(1)) {
    if (!rest(c)) return false;
  }
  return true;
}

bool IsLowerOrUnderscore(unsigned char c) {
  return absl::ascii_islower(c) || c == '_';
}
bool IsNameChar(unsigned char c) {
  return absl::ascii_islower(c) || absl::ascii_isdigit(c) || c == '_';
}
bool IsUpperOrUnderscore(unsigned char c) {
  return absl::ascii_isupper(c) || c == '_';
}
bool IsTagChar(unsigned char c) {
  return absl::ascii_isupper(c) || absl::ascii_isdigit(c) || c == '_';
}
bool IsDigit(unsigned char c) { return absl::ascii_isdigit(c); }
bool IsNonZeroDigit(unsigned char c) { return c >= '1' && c <= '9'; }

// Escapes the text so that quotes, control bytes and bytes outside ASCII stay readable in the
// message. The pattern is only printed, so it has to be kept in step with the predicates the
// caller matched with.
absl::Status DoesNotMatch(absl::string_view what, absl::string_view text,
                          absl::string_view pattern) {
  return absl::InvalidArgumentError(
      absl::StrCat(what, " \"", absl::CEscape(text), "\" does not match \"",
                   pattern, "\"."));
}

// Converts a validated index, which must not exceed kMaxCollectionItemId.
// The return-check texts name the expressions as written here.
absl::Status ConvertIndex(const std::vector<std::string>& v, int* index) {
  int64_t index64;
  // Fails when the digits overflow int64, as twenty nines do. A value such as 3000000000 does not
  // fit an int but still parses here, and the limit check then stops it before the cast.
  RET_CHECK(absl::SimpleAtoi(v[1], &index64));
  RET_CHECK_LE(index64, internal::kMaxCollectionItemId);
  *index = static_cast<int>(index64);
  return absl::OkStatus();
}

}  // namespace

absl::Status ValidateName(absl::string_view name) {
  if (Matches(name, IsLowerOrUnderscore, IsNameChar)) return absl::OkStatus();
  return DoesNotMatch("Name", name, "[a-z_][a-z0-9_]*");
}

absl::Status ValidateTag(absl::string_view tag) {
  if (Matches(tag, IsUpperOrUnderscore, IsTagChar)) return absl::OkStatus();
  return DoesNotMatch("Tag", tag, "[A-Z_][A-Z0-9_]*");
}

absl::Status ValidateNumber(absl::string_view number) {
  // "0" needs its own test because a first digit of zero is otherwise refused: "10" passes, while
  // "00" and "007" fail at their first byte. There is no upper limit here, so "10001" is valid and
  // is left to ConvertIndex.
  if (number == "0" || Matches(number, IsNonZeroDigit, IsDigit)) {
    return absl::OkStatus();
  }
  return DoesNotMatch("Number", number, "(0|[1-9][0-9]*)");
}

absl::Status ParseTagIndexName(absl::string_view tag_index_name,
                               std::string* tag, int* index,
                               std::string* name) {
  RET_CHECK(tag);
  RET_CHECK(index);
  RET_CHECK(name);

  const std::vector<std::string> v = absl::StrSplit(tag_index_name, ':');
  // Update() keeps the first error and ignores later ones, so the pieces can be checked in turn
  // without a later OK hiding a failure.
  absl::Status result;
  std::string the_tag;
  int the_index = -1;
  std::string the_name;
  switch (v.size()) {
    case 1:
      result.Update(ValidateName(v[0]));
      the_name = v[0];
      break;
    case 2:
      result.Update(ValidateTag(v[0]));
      result.Update(ValidateName(v[1]));
      the_tag = v[0];
      the_index = 0;
      the_name = v[1];
      break;
    case 3: {
      result.Update(ValidateTag(v[0]));
      const absl::Status number = ValidateNumber(v[1]);
      // Only plain digits may reach the conversion. SimpleAtoi accepts a sign, so "-1" would
      // become -1, pass the upper limit and look like a bare name's index. A failed conversion
      // returns at once with its own status, even when the tag is bad too.
      if (number.ok()) {
        QUORVANTA_RETURN_IF_ERROR(ConvertIndex(v, &the_index));
      }
      result.Update(number);
      result.Update(ValidateName(v[2]));
      the_tag = v[0];
      the_name = v[2];
      break;
    }
    default:
      // Reached by four pieces or more, as in "A:1:x:y". The text only marks the failure, since
      // the message built below replaces it.
      result = absl::InvalidArgumentError("too many pieces");
  }
  if (!result.ok()) {
    return absl::InvalidArgumentError(absl::StrCat(
        "TAG:index:name is invalid, \"", tag_index_name,
        "\" does not match "
        "\"([A-Z_][A-Z0-9_]*:((0|[1-9][0-9]*):)?)?[a-z_][a-z0-9_]*\" "
        "(examples: \"TAG:name\" \"VIDEO:2:name_b\", \"longer_name\")."));
  }
  *tag = std::move(the_tag);
  *index = the_index;
  *name = std::move(the_name);
  return absl::OkStatus();
}

absl::Status ParseTagIndex(absl::string_view tag_index, std::string* tag,
                           int* index) {
  RET_CHECK(tag);
  RET_CHECK(index);

  const std::vector<std::string> v = absl::StrSplit(tag_index, ':');
  absl::Status result;
  int the_index = 0;
  switch (v.size()) {
    case 1:
      // Unlike in ParseTagIndexName, an empty tag is accepted: "" splits into one empty piece and
      // gives index 0, and ":3" gives the empty tag with index 3.
      if (!v[0].empty()) result.Update(ValidateTag(v[0]));
      break;
    case 2: {
      if (!v[0].empty()) result.Update(ValidateTag(v[0]));
      const absl::Status number = ValidateNumber(v[1]);
      if (number.ok()) {
        QUORVANTA_RETURN_IF_ERROR(ConvertIndex(v, &the_index));
      }
      result.Update(number);
      break;
    }
    default:
      result = absl::InvalidArgumentError("too many pieces");
  }
  if (!result.ok()) {
    return absl::InvalidArgumentError(absl::StrCat(
        "TAG:index is invalid, \"", tag_index,
        "\" does not match \"([A-Z_][A-Z0-9_]*)?(:(0|[1-9][0-9]*))?\" "
        "(examples: \"TAG\" \"VIDEO:2\")."));
  }
  *tag = v[0];
  *index = the_index;
  return absl::OkStatus();
}

absl::Status ParseTagAndName(absl::string_view tag_and_name, std::string* tag,
                             std::string* name) {
  RET_CHECK(tag);
  RET_CHECK(name);

  const std::vector<std::string> v = absl::StrSplit(tag_and_name, ':');
  absl::Status result;
  switch (v.size()) {
    case 1:
      result.Update(ValidateName(v[0]));
      if (result.ok()) {
        tag->clear();
        *name = v[0];
      }
      break;
    case 2:
      result.Update(ValidateTag(v[0]));
      result.Update(ValidateName(v[1]));
      if (result.ok()) {
        *tag = v[0];
        *name = v[1];
      }
      break;
    default:
      result = absl::InvalidArgumentError("too many pieces");
  }
  if (!result.ok()) {
    tag->clear();
    name->clear();
    return absl::InvalidArgumentError(absl::StrCat(
        "\"tag and name\" is invalid, \"", tag_and_name,
        "\" does not match \"([A-Z_][A-Z0-9_]*:)?[a-z_][a-z0-9_]*\" "
        "(examples: \"TAG:name\", \"longer_name\")."));
  }
  return absl::OkStatus();
}

absl::Status GetTagAndNameInfo(
    const google::protobuf::RepeatedPtrField<std::string>& tags_and_names,
    TagAndNameInfo* info) {
  RET_CHECK(info);
  info->tags.clear();
  info->names.clear();
  for (const std::string& tag_and_name : tags_and_names) {
    std::string tag;
    std::string name;
    QUORVANTA_RETURN_IF_ERROR(ParseTagAndName(tag_and_name, &tag, &name));
    // A tag written before a colon has passed ValidateTag and cannot be empty, so an empty tag
    // here means a bare name.
    if (!tag.empty()) info->tags.push_back(tag);
    info->names.push_back(name);
  }
  // Each entry adds a name but only tagged ones add a tag, so unequal counts reveal a mix: "A:a"
  // and "b" give two names and one tag. No tags at all is the untagged form and passes.
  if (!info->tags.empty() && info->names.size() != info->tags.size()) {
    info->tags.clear();
    info->names.clear();
    return absl::InvalidArgumentError(
        absl::StrCat("Each set of names must use exclusively either tags or "
                     "indexes.  Encountered: \"",
                     absl::StrJoin(tags_and_names, "\", \""), "\""));
  }
  return absl::OkStatus();
}

absl::Status SetFromTagAndNameInfo(
    const TagAndNameInfo& info,
    google::protobuf::RepeatedPtrField<std::string>* tags_and_names) {
  RET_CHECK(tags_and_names);
  // Cleared before the checks, so the old entries are gone even when the call fails.
  tags_and_names->Clear();
  if (info.tags.empty()) {
    for (const std::string& name : info.names) {
      QUORVANTA_RETURN_IF_ERROR(ValidateName(name));
      *tags_and_names->Add() = name;
    }
    return absl::OkStatus();
  }
  // Has to precede the loop, which uses the position of a tag to index the names.
  if (info.tags.size() != info.names.size()) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Expected one tag per name, but there are ", info.names.size(),
        " names and ", info.tags.size(), " tags."));
  }
  for (size_t i = 0; i < info.tags.size(); ++i) {
    QUORVANTA_RETURN_IF_ERROR(ValidateTag(info.tags[i]));
    QUORVANTA_RETURN_IF_ERROR(ValidateName(info.names[i]));
    *tags_and_names->Add() = absl::StrCat(info.tags[i], ":", info.names[i]);
  }
  return absl::OkStatus();
}

}  // namespace tool
}  // namespace quorvanta
