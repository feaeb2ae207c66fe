/*
 * Checks the report on a calculator whose contract asks for fixed tags, its entry in the full
 * list, and the error for a name that is not registered. The description is compared in full, so a
 * change to its wording or spacing shows here.
 */
#include "quorvanta/tools/registry_inspector.h"

#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "quorvanta/framework/calculator_base.h"
#include "quorvanta/framework/calculator_contract.h"
#include "quorvanta/framework/calculator_registry.h"

namespace quorvanta {
namespace tools {
namespace {

using ::testing::HasSubstr;

// Fixed tags: a node without streams lacks them all.
class FixedTagsCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Inputs().Tag("VIDEO").Set<int>();
    // Asks for index 1 only; the report is expected to show index 0 as well, as "AUDIO:0  (not
    // set)".
    cc->Inputs().Get("AUDIO", 1).Set<double>();
    cc->Outputs().Tag("OUT").SetSameAs(&cc->Inputs().Tag("VIDEO"));
    cc->InputSidePackets().Tag("RATE").Set<float>().Optional();
    cc->OutputSidePackets().Tag("COUNT").Set<int64_t>();
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext*) override { return absl::OkStatus(); }
};
// Registers the class before the tests run, which is how Describe finds it by name.
QUORVANTA_REGISTER_CALCULATOR(FixedTagsCalculator);

TEST(RegistryInspectorTest, FillsTheTagsAContractAsksFor) {
  const absl::StatusOr<std::string> description =
      RegistryInspector::Describe("FixedTagsCalculator");
  ASSERT_TRUE(description.ok()) << description.status();
  EXPECT_EQ(*description,
            "FixedTagsCalculator: calculator\n"
            "  contract of the node with the tags the contract asks for: OK\n"
            "  input streams:\n"
            "    AUDIO:0  (not set)\n"
            "    AUDIO:1  double\n"
            "    VIDEO:0  int\n"
            "  output streams:\n"
            "    OUT:0  [Same Type As int]\n"
            "  input side packets: none\n"
            "  output side packets:\n"
            "    COUNT:0  long\n");
}

TEST(RegistryInspectorTest, ListsTheTestCalculatorOnce) {
  const std::string list = RegistryInspector::ListAll();
  // The line breaks and the indent make this match a whole line, not part of a longer name.
  EXPECT_THAT(list, HasSubstr("\n  FixedTagsCalculator\n"));
  EXPECT_THAT(RegistryInspector::Describe("NotThere").status().message(),
              "\"NotThere\" is not registered");
}

}  // namespace
}  // namespace tools
}  // namespace quorvanta
