/*
 * Checks how option path text is split, normalised and resolved, largely through tables of input
 * and expected result. The tests follow the route of an entry: the text is split at its separator,
 * each part gets a uniform prefix, and the prefixed path becomes a list of fields, indices and
 * extensions. Resolving field names needs a descriptor from the registry, so the test descriptors
 * are registered before the lookup.
 */
#include "quorvanta/framework/tool/options_syntax_util.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "quorvanta/framework/tool/options_util.h"
#include "quorvanta/framework/tool/testdata/options_test_util.h"

namespace quorvanta {
namespace tool {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

TEST(OptionsSyntaxUtilTest, StrSplitTagsSkipsDoubleColons) {
  // Pairs of colons are consumed from the left, so "a:::b" splits at its third colon into "a::"
  // and "b". An empty text still yields one empty part, and a lone ":" yields two.
  const std::pair<std::string, std::vector<std::string>> kCases[] = {
      {"a::b:c", {"a::b", "c"}},
      {"value:options/limit", {"value", "options/limit"}},
      {"a:b:c", {"a", "b", "c"}},
      {"a:::b", {"a::", "b"}},
      {"Ext::x.Y/v:Ext::x.Y/w", {"Ext::x.Y/v", "Ext::x.Y/w"}},
      {"plain", {"plain"}},
      {"", {""}},
      {":", {"", ""}},
  };
  OptionsSyntaxUtil syntax;
  for (const auto& [text, parts] : kCases) {
    SCOPED_TRACE(text);
    EXPECT_THAT(syntax.StrSplitTags(text), ElementsAreArray(parts));
  }
}

TEST(OptionsSyntaxUtilTest, OptionFieldsTagNormalisesThePrefix) {
  // Either leading word is dropped before the prefix is added, and both go when one follows the
  // other: "OPTIONS/options/x" gives "OPTIONS/x". The word must be a whole step, so "optionsx/y"
  // is kept in full.
  const std::pair<std::string, std::string> kCases[] = {
      {"options/sub/value", "OPTIONS/sub/value"},
      {"OPTIONS/sub/value", "OPTIONS/sub/value"},
      {"sub/value", "OPTIONS/sub/value"},
      {"OPTIONS/options/x", "OPTIONS/x"},
      {"options/x", "OPTIONS/x"},
      {"x", "OPTIONS/x"},
      {"optionsx/y", "OPTIONS/optionsx/y"},
  };
  OptionsSyntaxUtil syntax;
  for (const auto& [text, tag] : kCases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(syntax.OptionFieldsTag(text), tag);
  }
  EXPECT_EQ(OptionsSyntaxUtil("TAG", "opts", ".").OptionFieldsTag("opts.a.b"),
            "TAG.a.b");
}

// Describes a path as "name[index]" or "Ext(type)[index]" per entry.
std::vector<std::string> Describe(const options_field_util::FieldPath& path) {
  std::vector<std::string> result;
  for (const auto& entry : path) {
    std::string name = entry.field_descriptor != nullptr
                           ? entry.field_descriptor->name()
                           : (entry.extension_name.empty()
                                  ? "null"
                                  : "Ext(" + entry.extension_name + ")");
    result.push_back(name + "[" + std::to_string(entry.element_index) + "]");
  }
  return result;
}

TEST(OptionsSyntaxUtilTest, OptionFieldPathResolvesNamesIndicesAndExtensions) {
  test::RegisterTestDescriptors();
  const Descriptor* limit =
      OptionsRegistry::GetProtobufDescriptor("quorvanta.test.LimitOptions");
  ASSERT_NE(limit, nullptr);
  // Index -1 means that the text gave none, while an extension step without one gets 0. The path
  // ends at an unknown name, which stays as a null entry, and after a scalar field such as limit.
  // "-1" counts as a name, not as an index.
  const std::pair<std::string, std::vector<std::string>> kCases[] = {
      {"OPTIONS/limit", {"limit[-1]"}},
      {"options/list/2", {"list[2]"}},
      {"list", {"list[-1]"}},
      {"OPTIONS/inner/value", {"inner[-1]", "value[-1]"}},
      {"OPTIONS/inners/1/numbers/0", {"inners[1]", "numbers[0]"}},
      {"OPTIONS//inner//value/", {"inner[-1]", "value[-1]"}},
      {"OPTIONS/Ext::quorvanta.test.Inner/value",
       {"Ext(quorvanta.test.Inner)[0]", "value[-1]"}},
      {"OPTIONS/ext::quorvanta.test.Inner/label",
       {"Ext(quorvanta.test.Inner)[0]", "label[-1]"}},
      {"OPTIONS/missing/value", {"null[-1]"}},
      {"OPTIONS/limit/value", {"limit[-1]"}},
      {"OPTIONS/-1", {"null[-1]"}},
      {"OPTIONS/3", {}},
  };
  OptionsSyntaxUtil syntax;
  for (const auto& [text, expected] : kCases) {
    SCOPED_TRACE(text);
    EXPECT_THAT(Describe(syntax.OptionFieldPath(text, limit)),
                ElementsAreArray(expected));
  }
  EXPECT_THAT(Describe(syntax.OptionFieldPath("OPTIONS/limit", nullptr)),
              ElementsAre());
}

TEST(OptionsSyntaxUtilTest, ExtensionTypeNamesTheLeadingExtension) {
  EXPECT_EQ(ExtensionType("OPTIONS/Ext::pkg.T/x"), "pkg.T");
  EXPECT_EQ(ExtensionType("OPTIONS/EXT::pkg.T"), "pkg.T");
  EXPECT_EQ(ExtensionType("OPTIONS/x"), "*");
  // Only an extension in the first step counts.
  EXPECT_EQ(ExtensionType("OPTIONS/x/Ext::pkg.T"), "*");
}

}  // namespace
}  // namespace tool
}  // namespace quorvanta
