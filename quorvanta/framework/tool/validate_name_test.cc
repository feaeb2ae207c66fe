/*
 * Tests the name grammar in two ways: with tables of chosen texts and their expected results, and
 * with a sweep over all short strings that compares the parsers with regular expressions. Bad text
 * should give InvalidArgument, often with the exact message, while null outputs and indexes above
 * 10000 should give the Internal status of a return check. Outputs often hold old values before a
 * call, so that a test can tell whether they were overwritten, cleared or left alone. The list
 * tests also read back what was written and compare it with the input.
 */
#include "quorvanta/framework/tool/validate_name.h"

#include <regex>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "google/protobuf/repeated_ptr_field.h"
#include "gtest/gtest.h"
#include "quorvanta/testing/status_matchers.h"

namespace quorvanta {
namespace tool {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr absl::StatusCode kOk = absl::StatusCode::kOk;
constexpr absl::StatusCode kInvalid = absl::StatusCode::kInvalidArgument;
// The code of a failed return check, which sets a null output or an index over the limit apart
// from text that breaks the grammar.
constexpr absl::StatusCode kInternal = absl::StatusCode::kInternal;

// Lets a test write a repeated field as a braced list; the strings are copied in the given order.
google::protobuf::RepeatedPtrField<std::string> Entries(
    const std::vector<std::string>& entries) {
  return google::protobuf::RepeatedPtrField<std::string>(entries.begin(),
                                                         entries.end());
}

struct ValidatorCase {
  // A std::string rather than a char pointer, so that a case can hold a zero byte inside the text.
  std::string text;
  bool valid;
};

TEST(ValidateNameTest, NamesTagsAndNumbers) {
  // The valid cases cover each kind of first and later character, and the invalid ones break one
  // position or the other. The case with the zero byte passes its length of 3, since the literal
  // would otherwise be cut to "a" and count as valid.
  const ValidatorCase kNames[] = {
      {"a", true},
      {"_", true},
      {"longer_name", true},
      {"a0_9", true},
      {"_x1", true},
      {"", false},
      {"Name", false},
      {"nAme", false},
      {"0a", false},
      {"a-b", false},
      {"a b", false},
      {"a:b", false},
      {"caf\xc3\xa9", false},
      {"\xff", false},
      {std::string("a\0b", 3), false},
  };
  for (const ValidatorCase& c : kNames) {
    SCOPED_TRACE(c.text);
    if (c.valid) {
      EXPECT_OK(ValidateName(c.text));
    } else {
      // The expected message escapes the text with CEscape just as the validator does, so the
      // cases with bytes outside ASCII and the zero byte compare equal.
      EXPECT_THAT(
          ValidateName(c.text),
          StatusIs(kInvalid, absl::StrCat("Name \"", absl::CEscape(c.text),
                                          "\" does not match "
                                          "\"[a-z_][a-z0-9_]*\".")));
    }
  }
  const ValidatorCase kTags[] = {
      {"A", true},   {"_", true},    {"VIDEO_2", true},
      {"", false},   {"tag", false}, {"Tag", false},
      {"2A", false}, {"A-B", false}, {"\xc3\x89", false},
  };
  for (const ValidatorCase& c : kTags) {
    SCOPED_TRACE(c.text);
    if (c.valid) {
      EXPECT_OK(ValidateTag(c.text));
    } else {
      EXPECT_THAT(
          ValidateTag(c.text),
          StatusIs(kInvalid, absl::StrCat("Tag \"", absl::CEscape(c.text),
                                          "\" does not match "
                                          "\"[A-Z_][A-Z0-9_]*\".")));
    }
  }
  // "10001" is valid although it is over the index limit, because the validator checks only the
  // form. The signed and space-led cases matter because SimpleAtoi would accept them, so this
  // check alone keeps them out of an index.
  const ValidatorCase kNumbers[] = {
      {"0", true},   {"7", true},   {"10", true},   {"10001", true},
      {"", false},   {"00", false}, {"007", false}, {"-1", false},
      {"+1", false}, {"1a", false}, {" 1", false},  {"\xd9\xa3", false},
  };
  for (const ValidatorCase& c : kNumbers) {
    SCOPED_TRACE(c.text);
    if (c.valid) {
      EXPECT_OK(ValidateNumber(c.text));
    } else {
      EXPECT_THAT(
          ValidateNumber(c.text),
          StatusIs(kInvalid, absl::StrCat("Number \"", absl::CEscape(c.text),
                                          "\" does not match "
                                          "\"(0|[1-9][0-9]*)\".")));
    }
  }
}

// Covers a quote, a backslash and a newline in one input; each must show up in the message as an
// escape sequence.
TEST(ValidateNameTest, MessagesEscapeTheInput) {
  EXPECT_THAT(ValidateName("a\"b\\c\n"),
              StatusIs(kInvalid,
                       "Name \"a\\\"b\\\\c\\n\" does not match "
                       "\"[a-z_][a-z0-9_]*\"."));
}

// Builds the whole message ParseTagIndexName gives for bad text, whichever piece was at fault. The
// text goes in unescaped, as it does in the parser.
std::string TagIndexNameError(const std::string& text) {
  return absl::StrCat(
      "TAG:index:name is invalid, \"", text,
      "\" does not match "
      "\"([A-Z_][A-Z0-9_]*:((0|[1-9][0-9]*):)?)?[a-z_][a-z0-9_]*\" "
      "(examples: \"TAG:name\" \"VIDEO:2:name_b\", \"longer_name\").");
}

TEST(ParseTagIndexNameTest, ParsesEveryForm) {
  struct Case {
    std::string text;
    std::string tag;
    int index;
    std::string name;
  };
  // The index tells the forms apart: -1 for a bare name, 0 for "TAG:name" and the written number
  // otherwise, so "TAG:name" and "TAG:0:name" parse alike. 10000 is the largest index accepted.
  const Case kCases[] = {
      {"longer_name", "", -1, "longer_name"},   {"TAG:name", "TAG", 0, "name"},
      {"VIDEO:2:name_b", "VIDEO", 2, "name_b"}, {"A:0:x", "A", 0, "x"},
      {"A:10000:x", "A", 10000, "x"},           {"_:_", "_", 0, "_"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    // Old values that match no expected result, so a parser that forgot to set an output, such as
    // the empty tag of a bare name, would fail the comparison.
    std::string tag = "old_tag";
    int index = 77;
    std::string name = "old_name";
    ASSERT_OK(ParseTagIndexName(c.text, &tag, &index, &name));
    EXPECT_EQ(tag, c.tag);
    EXPECT_EQ(index, c.index);
    EXPECT_EQ(name, c.name);
  }
}

TEST(ParseTagIndexNameTest, RejectsBadTextAndLeavesTheOutputs) {
  struct Case {
    std::string text;
    absl::StatusCode code;
  };
  // The colon-only cases split into two, three and four empty pieces, which takes them through
  // different branches of the switch. The last two cases have the right form but an index that is
  // too large, hence the other status code.
  const Case kCases[] = {
      {"", kInvalid},
      {":", kInvalid},
      {"::", kInvalid},
      {":::", kInvalid},
      {"Name", kInvalid},
      {"tag:name", kInvalid},
      {"TAG:Name", kInvalid},
      {"TAG:", kInvalid},
      {":name", kInvalid},
      {"A:007:x", kInvalid},
      {"A:00:x", kInvalid},
      {"A:-1:x", kInvalid},
      {"A::x", kInvalid},
      {"A:1:", kInvalid},
      {"a:1:x", kInvalid},
      {"A:B:C:d", kInvalid},
      {"A:1:x:y", kInvalid},
      {"A:1:x:", kInvalid},
      {"A:1:caf\xc3\xa9", kInvalid},
      {"\xc3\x89:name", kInvalid},
      {"A:\xd9\xa3:x", kInvalid},
      {"A: 1:x", kInvalid},
      {std::string("A:1:x\0", 6), kInvalid},
      {"A:10001:x", kInternal},
      {"A:99999999999999999999:x", kInternal},
  };
  for (const Case& c : kCases) {
    // Escaped because some of the texts hold bytes that would not print well in a failure trace.
    SCOPED_TRACE(absl::CEscape(c.text));
    std::string tag = "old_tag";
    int index = 77;
    std::string name = "old_name";
    absl::Status status = ParseTagIndexName(c.text, &tag, &index, &name);
    if (c.code == kInvalid) {
      EXPECT_THAT(status, StatusIs(kInvalid, TagIndexNameError(c.text)));
    } else {
      // Only the start is compared, since the rest of the message depends on which check failed
      // and where.
      EXPECT_THAT(status,
                  StatusIs(kInternal, StartsWith("; RET_CHECK failure (")));
    }
    // Checked after both kinds of failure, because the outputs must also survive the early return
    // for an index that is too large.
    EXPECT_EQ(tag, "old_tag");
    EXPECT_EQ(index, 77);
    EXPECT_EQ(name, "old_name");
  }
}

TEST(ParseTagIndexNameTest, IndexLimitAndConversionAreReturnChecks) {
  std::string tag, name;
  int index;
  // The end of the message shows which check fired. 10001 converts without trouble and is stopped
  // by the limit; the twenty nines below overflow int64, so the conversion itself fails first. The
  // compared text is the source expression, so renaming a variable in ConvertIndex breaks this
  // test.
  EXPECT_THAT(
      ParseTagIndexName("A:10001:x", &tag, &index, &name),
      StatusIs(kInternal,
               EndsWith(") (index64)<=(internal::kMaxCollectionItemId)")));
  EXPECT_THAT(
      ParseTagIndexName("A:99999999999999999999:x", &tag, &index, &name),
      StatusIs(kInternal, EndsWith(") absl::SimpleAtoi(v[1], &index64)")));
}

TEST(ParseTagIndexNameTest, NullOutputsAreReturnChecks) {
  std::string tag, name;
  int index;
  // The text is valid in these calls, so the null output is the only possible cause of failure,
  // and the end of the message must name that parameter.
  EXPECT_THAT(ParseTagIndexName("a", nullptr, &index, &name),
              StatusIs(kInternal, EndsWith(") tag")));
  EXPECT_THAT(ParseTagIndexName("a", &tag, nullptr, &name),
              StatusIs(kInternal, EndsWith(") index")));
  EXPECT_THAT(ParseTagIndexName("a", &tag, &index, nullptr),
              StatusIs(kInternal, EndsWith(") name")));
  EXPECT_THAT(ParseTagIndex("A", nullptr, &index),
              StatusIs(kInternal, EndsWith(") tag")));
  EXPECT_THAT(ParseTagIndex("A", &tag, nullptr),
              StatusIs(kInternal, EndsWith(") index")));
  EXPECT_THAT(ParseTagAndName("a", nullptr, &name),
              StatusIs(kInternal, EndsWith(") tag")));
  EXPECT_THAT(ParseTagAndName("a", &tag, nullptr),
              StatusIs(kInternal, EndsWith(") name")));
  EXPECT_THAT(GetTagAndNameInfo(Entries({"a"}), nullptr),
              StatusIs(kInternal, EndsWith(") info")));
}

TEST(ParseTagIndexTest, ParsesOrRejectsEveryForm) {
  struct Valid {
    std::string text;
    std::string tag;
    int index;
  };
  // Both parts may be missing: "" gives the empty tag with index 0 and ":3" the empty tag with
  // index 3.
  const Valid kValid[] = {
      {"", "", 0},   {"TAG", "TAG", 0},       {"VIDEO:2", "VIDEO", 2},
      {":3", "", 3}, {"A:10000", "A", 10000},
  };
  for (const Valid& c : kValid) {
    SCOPED_TRACE(c.text);
    std::string tag = "OLD";
    int index = 77;
    ASSERT_OK(ParseTagIndex(c.text, &tag, &index));
    EXPECT_EQ(tag, c.tag);
    EXPECT_EQ(index, c.index);
  }
  // ":" fails although the empty tag is allowed, because the colon promises a number and the
  // second piece is empty. "A:1:b" and "::" fail for having three pieces.
  const std::string kInvalidTexts[] = {
      "tag", "A:", ":", "A:007", "A:x", "A:1:b", "::", "\xc3\x89", "a:1",
  };
  for (const std::string& text : kInvalidTexts) {
    SCOPED_TRACE(text);
    std::string tag = "OLD";
    int index = 77;
    EXPECT_THAT(
        ParseTagIndex(text, &tag, &index),
        StatusIs(kInvalid,
                 absl::StrCat("TAG:index is invalid, \"", text,
                              "\" does not match "
                              "\"([A-Z_][A-Z0-9_]*)?(:(0|[1-9][0-9]*))?\" "
                              "(examples: \"TAG\" \"VIDEO:2\").")));
    EXPECT_EQ(tag, "OLD");
    EXPECT_EQ(index, 77);
  }
  std::string tag = "OLD";
  int index = 77;
  // An index over the limit leaves the function by a different return than bad text, so the
  // unchanged outputs are checked for it separately.
  EXPECT_THAT(ParseTagIndex("A:10001", &tag, &index),
              StatusIs(kInternal, EndsWith(") (index64)<=(internal::"
                                           "kMaxCollectionItemId)")));
  EXPECT_EQ(tag, "OLD");
  EXPECT_EQ(index, 77);
}

TEST(ParseTagAndNameTest, ParsesOrClearsTheOutputs) {
  struct Case {
    std::string text;
    bool valid;
    std::string tag;
    std::string name;
  };
  // Invalid cases expect empty outputs, as this parser clears them where the other two leave them
  // alone. "A:0:x" is invalid here because this form has no place for an index.
  const Case kCases[] = {
      {"longer_name", true, "", "longer_name"},
      {"TAG:name", true, "TAG", "name"},
      {"", false, "", ""},
      {"A:0:x", false, "", ""},
      {"tag:name", false, "", ""},
      {"TAG:Name", false, "", ""},
      {"A:b:c", false, "", ""},
      {"caf\xc3\xa9", false, "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    std::string tag = "OLD";
    std::string name = "old";
    absl::Status status = ParseTagAndName(c.text, &tag, &name);
    if (c.valid) {
      ASSERT_OK(status);
    } else {
      EXPECT_THAT(
          status,
          StatusIs(kInvalid,
                   absl::StrCat("\"tag and name\" is invalid, \"", c.text,
                                "\" does not match "
                                "\"([A-Z_][A-Z0-9_]*:)?[a-z_][a-z0-9_]*\" "
                                "(examples: \"TAG:name\", \"longer_name\").")));
    }
    // Runs for valid and invalid cases alike; for the invalid ones it proves that the old values
    // were cleared.
    EXPECT_EQ(tag, c.tag);
    EXPECT_EQ(name, c.name);
  }
}

// Every string over a small alphabet up to a length, checked against the
// grammar written as a regular expression: a parse succeeds exactly when the
// text matches (and the index is within the limit), and never ends the process.
TEST(ParseTagIndexNameTest, AgreesWithTheGrammarOnAllShortStrings) {
  // Group 1 is the whole prefix up to the name, group 2 the tag, group 3 the index digits and
  // group 4 the name. The checks below rely on these numbers, so a new capturing group would shift
  // them.
  const std::regex kTagIndexName(
      "(([A-Z_][A-Z0-9_]*):(?:(0|[1-9][0-9]*):)?)?([a-z_][a-z0-9_]*)");
  const std::regex kTagIndex("([A-Z_][A-Z0-9_]*)?(?::(0|[1-9][0-9]*))?");
  // One byte for each class the grammar tells apart: upper case, lower case, zero, another digit,
  // underscore, the separator and a byte outside ASCII.
  const std::string kAlphabet = {'A', 'a', '0', '1', '_', ':', '\xe9'};
  std::vector<std::string> texts = {""};
  // Each round extends the strings of the previous length, which lie between begin and end, by
  // every byte of the alphabet. Five rounds give 1 + 7 + 49 + 343 + 2401 + 16807 = 19608 texts,
  // the empty one included.
  for (size_t begin = 0, length = 0; length < 5; ++length) {
    // Fixed before the inner loop, which appends to the same vector; otherwise the new strings
    // would be extended in the same round and the loop would not end.
    const size_t end = texts.size();
    for (size_t i = begin; i < end; ++i) {
      for (char c : kAlphabet) texts.push_back(texts[i] + c);
    }
    begin = end;
  }
  // Five bytes are too few to hold a tag, a colon and a five-digit index, so texts at and just
  // over the limit are added by hand.
  texts.push_back("A:10000:a");
  texts.push_back("A:10001:a");
  texts.push_back("A:10001");
  for (const std::string& text : texts) {
    SCOPED_TRACE(absl::CEscape(text));
    std::smatch match;
    std::string tag, name;
    int index = 0;
    const absl::Status parsed = ParseTagIndexName(text, &tag, &index, &name);
    if (std::regex_match(text, match, kTagIndexName)) {
      // The group is unmatched when the text has no index, and testing that first keeps stol from
      // throwing on an empty string.
      const bool too_big =
          match[3].matched && std::stol(match[3].str()) > 10000;
      if (too_big) {
        EXPECT_THAT(parsed, StatusIs(kInternal));
      } else {
        ASSERT_OK(parsed);
        EXPECT_EQ(tag, match[2].str());
        // Three outcomes: the written index if there is one, 0 if only a tag precedes the name,
        // and -1 for a bare name.
        EXPECT_EQ(index, match[3].matched   ? std::stoi(match[3].str())
                         : match[1].matched ? 0
                                            : -1);
        EXPECT_EQ(name, match[4].str());
      }
    } else {
      EXPECT_THAT(parsed, StatusIs(kInvalid));
    }

    // The same text goes to the second parser, whose grammar differs: "A:1" is valid here but not
    // above, since "1" is no name. The variables are reused, which is fine because success
    // overwrites both.
    const absl::Status parsed_tag_index = ParseTagIndex(text, &tag, &index);
    if (std::regex_match(text, match, kTagIndex)) {
      if (match[2].matched && std::stol(match[2].str()) > 10000) {
        EXPECT_THAT(parsed_tag_index, StatusIs(kInternal));
      } else {
        ASSERT_OK(parsed_tag_index);
        EXPECT_EQ(tag, match[1].str());
        EXPECT_EQ(index, match[2].matched ? std::stoi(match[2].str()) : 0);
      }
    } else {
      EXPECT_THAT(parsed_tag_index, StatusIs(kInvalid));
    }
  }
}

TEST(TagAndNameInfoTest, GetTagAndNameInfo) {
  TagAndNameInfo info;
  ASSERT_OK(GetTagAndNameInfo(Entries({"a", "b"}), &info));
  EXPECT_THAT(info.tags, IsEmpty());
  EXPECT_THAT(info.names, ElementsAre("a", "b"));

  // The same info is used again, so the names from the first call must be gone. The tags come out
  // as "B", "A", which shows that the order of the entries is kept and not sorted.
  ASSERT_OK(GetTagAndNameInfo(Entries({"B:b", "A:a"}), &info));
  EXPECT_THAT(info.tags, ElementsAre("B", "A"));
  EXPECT_THAT(info.names, ElementsAre("b", "a"));

  EXPECT_THAT(GetTagAndNameInfo(Entries({"A:a", "b"}), &info),
              StatusIs(kInvalid,
                       "Each set of names must use exclusively either tags or "
                       "indexes.  Encountered: \"A:a\", \"b\""));
  EXPECT_THAT(info.tags, IsEmpty());
  EXPECT_THAT(info.names, IsEmpty());

  // "A:0:b" fails in ParseTagAndName because of its three pieces, so the error is about that entry
  // and not about mixing tagged and bare names.
  EXPECT_THAT(GetTagAndNameInfo(Entries({"a", "A:0:b"}), &info),
              StatusIs(kInvalid, StartsWith("\"tag and name\" is invalid, "
                                            "\"A:0:b\"")));
}

TEST(TagAndNameInfoTest, SetFromTagAndNameInfo) {
  struct Case {
    const char* label;
    TagAndNameInfo info;
    absl::StatusCode code;
    std::vector<std::string> entries;
    std::string message;
  };
  // In the bad name and bad tag cases the first entry is valid, so the loop has to go past it to
  // find the fault. The expected entries are left empty in the failing cases and are not compared.
  const Case kCases[] = {
      {"names", {{}, {"a", "b"}}, kOk, {"a", "b"}, ""},
      {"tags", {{"B", "A"}, {"b", "a"}}, kOk, {"B:b", "A:a"}, ""},
      {"empty", {{}, {}}, kOk, {}, ""},
      {"bad name",
       {{}, {"a", "Bad"}},
       kInvalid,
       {},
       "Name \"Bad\" does not match \"[a-z_][a-z0-9_]*\"."},
      {"bad tag",
       {{"A", "b"}, {"a", "c"}},
       kInvalid,
       {},
       "Tag \"b\" does not match \"[A-Z_][A-Z0-9_]*\"."},
      {"count mismatch",
       {{"A"}, {"a", "b"}},
       kInvalid,
       {},
       "Expected one tag per name, but there are 2 names and 1 tags."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    // The old entry must be missing from the result, which proves that the list is replaced and
    // not appended to.
    google::protobuf::RepeatedPtrField<std::string> entries =
        Entries({"stale"});
    absl::Status status = SetFromTagAndNameInfo(c.info, &entries);
    if (c.code == kOk) {
      ASSERT_OK(status);
      EXPECT_THAT(entries, ::testing::ElementsAreArray(c.entries));
      // Reading the entries back must give the same tags and names, so the two functions are shown
      // to be inverses for valid input, including the empty list.
      TagAndNameInfo round_trip;
      ASSERT_OK(GetTagAndNameInfo(entries, &round_trip));
      EXPECT_EQ(round_trip.tags, c.info.tags);
      EXPECT_EQ(round_trip.names, c.info.names);
    } else {
      EXPECT_THAT(status, StatusIs(c.code, c.message));
    }
  }
}

}  // namespace
}  // namespace tool
}  // namespace quorvanta
