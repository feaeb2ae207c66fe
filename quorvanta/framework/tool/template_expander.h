#ifndef QUORVANTA_FRAMEWORK_TOOL_TEMPLATE_EXPANDER_H_
#define QUORVANTA_FRAMEWORK_TOOL_TEMPLATE_EXPANDER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "quorvanta/framework/calculator.pb.h"
#include "quorvanta/framework/tool/calculator_graph_template.pb.h"
#include "quorvanta/framework/tool/proto_util_lite.h"

namespace quorvanta {

// The text of `value`: the decimal integer when `value` equals its conversion
// to a 64-bit integer, otherwise six significant digits (2.5, 1.23457e+06).
std::string SimpleDtoa(double value);

namespace tool {

// Splits path text such as "3[0]/7[2]" into (field number, index) steps.
// Empty steps are skipped. A step that is not a decimal field number followed
// by a bracketed decimal index makes the whole split fail with an
// InvalidArgument error whose message is the path text.
absl::Status ProtoPathSplit(const std::string& path,
                            ProtoUtilLite::FieldNumberPath* result);

// Whether the text of `path` begins with the text of `base_path`.
bool ProtoPathStartsWith(const std::string& path, const std::string& base_path);

// `field_path` without its leading `base_path`; `field_path` unchanged when
// it does not begin with `base_path`.
std::string ProtoPathRelative(const std::string& field_path,
                              const std::string& base_path);

// Expands graph templates: a CalculatorGraphTemplate's config with its rules
// applied for a TemplateDict of arguments. Rules compute field values from
// expressions, repeat values ("for"), keep them only under a condition ("if")
// and declare parameters with defaults ("param"); they address fields by
// (field number, index) paths in the serialized config, so they reach any
// field, extensions included, without descriptors.
//
// Thread-compatible; one expander may be reused for many expansions.
class TemplateExpander {
 public:
  TemplateExpander() = default;

  // Expands `templ` with `args` into `output`. Problems found while
  // evaluating (unknown names and keys, unparsable values, malformed rules)
  // and structural problems (bad paths, missing values) are collected, all
  // logged at ERROR level, and the first is returned; "ExpandTemplates
  // failed" (Internal) is added when the top level could not be expanded.
  // `output` is written whenever the expansion produced a message, also when
  // an error is returned.
  absl::Status ExpandTemplates(const TemplateDict& args,
                               const CalculatorGraphTemplate& templ,
                               CalculatorGraphConfig* output);

 private:
  std::vector<absl::Status> errors_;
};

// The state of one template expansion: the rules, the environment of
// bindings and the list of errors it records to. Used by TemplateExpander;
// its steps are public so that they can be exercised one by one.
class TemplateExpanderImpl {
 public:
  using FieldType = ProtoUtilLite::FieldType;

  // The deepest nesting of rules and of expressions that is expanded; deeper
  // ones are recorded as InvalidArgument errors and contribute no value.
  static constexpr int kMaxDepth = 200;

  // The most work one expansion does: the bytes of the values and messages
  // it makes, and the steps it takes (rules expanded, expressions evaluated,
  // rules walked). Iterations multiply, so a small template could otherwise
  // make an expansion of any size. Past either limit an InvalidArgument error
  // is recorded once and nothing more is expanded.
  static constexpr int64_t kMaxExpansionBytes = int64_t{1} << 24;
  static constexpr int64_t kMaxExpansionSteps = int64_t{1} << 19;

  // `errors` receives every recorded error; it must outlive this object.
  explicit TemplateExpanderImpl(std::vector<absl::Status>* errors);

  // Expands `templ` with `args` into `output`; false when no message was
  // produced. Errors go to the error list.
  bool ExpandTemplates(const TemplateDict& args,
                       const CalculatorGraphTemplate& templ,
                       CalculatorGraphConfig* output);

  // Expands the rules that are direct children of `base_path`, starting at
  // rule `start`, on `base_message`, and appends the result to `result`.
  // Returns false, after recording the reason, when it failed.
  bool ExpandNestedRules(int start, const std::string& base_path,
                         const std::string& base_message,
                         std::vector<std::string>* result);

  // The indices of the rules from `start` on that lie inside `base_path` and
  // not inside an earlier selected rule.
  std::vector<int> GetNestedRules(int start, const std::string& base_path);

  // The serialized value that `rule` works on within `message`.
  absl::Status GetBaseValue(const std::string& base_path,
                            const TemplateExpression& rule,
                            const std::string& message,
                            std::string* base_value);

  // Appends the values that rule `index` makes of `base_value` to `values`.
  void ExpandTemplateRule(int index, const std::string& base_value,
                          std::vector<std::string>* values);
  void ExpandPeerRules(int index, const std::string& base_value,
                       std::vector<std::string>* values);
  void ExpandIterationRule(int index, const std::string& base_value,
                           std::vector<std::string>* values);
  void ExpandConditionalRule(int index, const std::string& base_value,
                             std::vector<std::string>* values);
  void ExpandDeclaration(int index, const std::string& base_value,
                         std::vector<std::string>* values);
  void ExpandExpressionRule(int index, const std::string& base_value,
                            std::vector<std::string>* values);

  // Replaces the value of `rule` in `message` by `values`.
  absl::Status ReplaceBaseValue(const std::string& base_path,
                                const TemplateExpression& rule,
                                const std::vector<std::string>& values,
                                std::string* message);

  // Expression evaluation. Problems are recorded and give substitute values.
  TemplateArgument EvalExpression(const TemplateExpression& expr);
  // The value of `expr` by its operator, for EvalExpression.
  TemplateArgument EvalOperator(const TemplateExpression& expr);
  TemplateArgument EvalParam(const TemplateExpression& expr);
  TemplateArgument EvalDot(const TemplateExpression& expr);
  std::vector<TemplateArgument> EvalNestedExpressions(
      const TemplateExpression& expr);

  // Conversions between argument values.
  bool IsNum(const TemplateArgument& value);
  double AsNum(const TemplateArgument& value);
  std::string AsString(const TemplateArgument& value);
  bool AsBool(const TemplateArgument& value);
  TemplateArgument AsArgument(double value);
  TemplateArgument AsArgument(const std::string& value);
  TemplateArgument AsArgument(bool value);
  int CompareArgs(const TemplateArgument& a, const TemplateArgument& b);
  TemplateDict AsDict(const TemplateArgument& value);
  std::vector<TemplateArgument> AsList(const TemplateArgument& value);
  absl::Status AsFieldValues(const std::vector<TemplateArgument>& values,
                             FieldType field_type,
                             std::vector<std::string>* field_values);

  // Appends `status` to the error list.
  void RecordError(const absl::Status& status);

  // The current environment.
  const TemplateDict& environment() const { return environment_; }

  // Counts `steps` and `bytes` of work against the limits above; false once
  // a limit has been passed, after recording that once.
  bool Charge(int64_t steps, int64_t bytes);

 private:
  // Counts one level of nesting for as long as it lives.
  class DepthGuard;

  CalculatorGraphTemplate rules_;
  TemplateDict environment_;
  std::vector<absl::Status>* errors_;
  int depth_ = 0;
  int64_t steps_ = 0;
  int64_t bytes_ = 0;
  bool exhausted_ = false;
};

}  // namespace tool
}  // namespace quorvanta

#endif  // QUORVANTA_FRAMEWORK_TOOL_TEMPLATE_EXPANDER_H_
