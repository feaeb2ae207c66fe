/*
 * Parses the text form of option field paths. One step splits an entry into its colon-separated
 * parts, another puts a path into normal form, and a third turns a path into field steps. That
 * third step walks the components from left to right and carries along the descriptor of the
 * message reached so far, which it gets from field lookups or, for extension steps, from
 * OptionsRegistry.
 */
#include "quorvanta/framework/tool/options_syntax_util.h"

#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"

namespace quorvanta {
namespace tool {
namespace {

constexpr absl::string_view kExtensionPrefix = "Ext::";

// Signs do not count as digits, so "-1" is treated as a field name.
bool IsIndex(absl::string_view component) {
  if (component.empty()) return false;
  for (char c : component) {
    if (!absl::ascii_isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// `text` without a leading `word` that stands alone (followed by nothing or
// by `separator`).
bool StripWord(absl::string_view word, absl::string_view separator,
               absl::string_view* text) {
  // An empty word is refused because it is a prefix of any text and would always match.
  if (word.empty() || !absl::StartsWith(*text, word)) return false;
  absl::string_view rest = text->substr(word.size());
  // Keeps "options_x/limit" whole when the word is "options", since "_x" does not begin with the
  // separator. After a match the separator stays at the front of `text`.
  if (!rest.empty() && !absl::StartsWith(rest, separator)) return false;
  *text = rest;
  return true;
}

}  // namespace

OptionsSyntaxUtil::OptionsSyntaxUtil() : OptionsSyntaxUtil("OPTIONS") {}

OptionsSyntaxUtil::OptionsSyntaxUtil(const std::string& tag_name)
    : OptionsSyntaxUtil(tag_name, "options", "/") {}

OptionsSyntaxUtil::OptionsSyntaxUtil(const std::string& tag_name,
                                     const std::string& option_name,
                                     const std::string& separator)
    : tag_name_(tag_name), option_name_(option_name), separator_(separator) {}

std::vector<std::string> OptionsSyntaxUtil::StrSplitTags(
    absl::string_view text) const {
  std::vector<std::string> result;
  size_t begin = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != ':') {
      ++i;
    } else if (i + 1 < text.size() && text[i + 1] == ':') {
      // Colons are paired from the left, so "a:::b" skips the first two and splits at the third,
      // giving "a::" and "b".
      i += 2;
    } else {
      result.emplace_back(text.substr(begin, i - begin));
      begin = ++i;
    }
  }
  // The remainder is added even when empty: "a:" gives "a" and "", and empty text gives one empty
  // part.
  result.emplace_back(text.substr(begin));
  return result;
}

std::string OptionsSyntaxUtil::OptionFieldsTag(absl::string_view text) const {
  // StrSplit with an empty delimiter would cut the text into single characters, hence the "/" in
  // its place.
  std::vector<absl::string_view> components =
      absl::StrSplit(text, separator_.empty() ? absl::string_view("/")
                                              : absl::string_view(separator_));
  size_t first = 0;
  // The order of the two checks matters: "OPTIONS/options/limit" loses both words, while
  // "options/OPTIONS/limit" loses only the first.
  if (first < components.size() && components[first] == tag_name_) ++first;
  if (first < components.size() && components[first] == option_name_) ++first;
  std::vector<absl::string_view> rest(components.begin() + first,
                                      components.end());
  return absl::StrCat(tag_name_, separator_, absl::StrJoin(rest, separator_));
}

std::vector<std::string> OptionsSyntaxUtil::OptionFieldNames(
    absl::string_view text) const {
  // Drops the tag or the field name, but not both: "OPTIONS/options/limit" leaves "options" and
  // "limit".
  if (!StripWord(tag_name_, separator_, &text)) {
    StripWord(option_name_, separator_, &text);
  }
  // StripWord() leaves "/limit" from "OPTIONS/limit"; without this step the path would start with
  // an empty component.
  if (!separator_.empty() && absl::StartsWith(text, separator_)) {
    text.remove_prefix(separator_.size());
  }
  if (separator_.empty()) return {std::string(text)};
  return absl::StrSplit(text, separator_);
}

options_field_util::FieldPath OptionsSyntaxUtil::OptionFieldPath(
    absl::string_view text, const Descriptor* descriptor) const {
  options_field_util::FieldPath result;
  for (const std::string& component : OptionFieldNames(text)) {
    if (component.empty()) continue;
    if (IsIndex(component)) {
      int32_t index = 0;
      // An index belongs to the step before it, so "sub/2/value" selects element 2 of sub. An
      // index with no step before it, or one too large for int32, is skipped.
      if (!result.empty() && absl::SimpleAtoi(component, &index)) {
        result.back().element_index = index;
      }
      continue;
    }
    if (component.size() >= kExtensionPrefix.size() &&
        absl::EqualsIgnoreCase(
            absl::string_view(component).substr(0, kExtensionPrefix.size()),
            kExtensionPrefix)) {
      std::string type_name = component.substr(kExtensionPrefix.size());
      // The lookup comes before type_name is moved into the result. The step is added even when
      // the type is not registered; the descriptor is then null and the next field name ends the
      // path.
      descriptor = OptionsRegistry::GetProtobufDescriptor(type_name);
      result.push_back({nullptr, 0, std::move(type_name)});
      continue;
    }
    if (descriptor == nullptr) break;
    const FieldDescriptor* field = descriptor->FindFieldByName(component);
    // The -1 stays unless an index component follows. An unknown name still adds a step with a
    // null field, so in "nope/value" the path keeps "nope" and stops at "value".
    result.push_back({field, -1, ""});
    descriptor = field == nullptr ? nullptr : field->message_type();
  }
  return result;
}

}  // namespace tool
}  // namespace quorvanta
