/*
 * Expands a graph template into a graph config by editing the serialized config according to the
 * template's rules. ExpandNestedRules picks the outermost rules under a path, reads the value each
 * one addresses, lets ExpandTemplateRule turn it into zero or more new values, and writes those
 * back. Loops, conditions and parameter declarations pass control on to the rules below them,
 * while other rules evaluate an expression against the environment of parameters. Errors are
 * collected in a list and evaluation usually goes on with a neutral value. Nesting depth, step
 * count and byte count are shared by the whole recursion and bound it.
 */
#include "quorvanta/framework/tool/template_expander.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "glog/logging.h"
#include "quorvanta/framework/deps/ret_check.h"
#include "quorvanta/framework/deps/status_macros.h"

namespace quorvanta {

// Whole numbers go through int64_t because StrCat prints a double with six significant digits:
// 1234567.0 would become "1.23457e+06", while this returns "1234567". NaN fails both range
// comparisons and goes straight to StrCat.
std::string SimpleDtoa(double value) {
  // Only values within the range of int64_t may be converted to it.
  if (value >= -9223372036854775808.0 && value < 9223372036854775808.0) {
    const int64_t integer = static_cast<int64_t>(value);
    // Converting back detects a fraction: 2.5 becomes 2, which is not equal to 2.5, so it is
    // printed as a double instead.
    if (static_cast<double>(integer) == value) return absl::StrCat(integer);
  }
  return absl::StrCat(value);
}

namespace tool {
namespace {

using FieldNumberPath = ProtoUtilLite::FieldNumberPath;

// The environment is a TemplateDict: lookups take the first entry with a key,
// bindings change the last one (or append one), unbinding removes the last.
const TemplateArgument* GetItem(const TemplateDict& dict,
                                const std::string& key) {
  // The returned pointer refers into dict and is valid only while that entry stays in place, so
  // callers copy the value before the dict changes.
  for (const TemplateDict::Parameter& parameter : dict.arg()) {
    if (parameter.key() == key) return &parameter.value();
  }
  return nullptr;
}

// For a key that occurs once, this changes the same entry that GetItem finds. A new key goes to
// the end.
void SetItem(TemplateDict* dict, const std::string& key,
             const TemplateArgument& value) {
  for (int i = dict->arg_size() - 1; i >= 0; --i) {
    if (dict->arg(i).key() == key) {
      *dict->mutable_arg(i)->mutable_value() = value;
      return;
    }
  }
  TemplateDict::Parameter* parameter = dict->add_arg();
  parameter->set_key(key);
  *parameter->mutable_value() = value;
}

// A key that is not present is ignored. Entries after the removed one move down by one and keep
// their order.
void RemoveItem(TemplateDict* dict, const std::string& key) {
  for (int i = dict->arg_size() - 1; i >= 0; --i) {
    if (dict->arg(i).key() == key) {
      dict->mutable_arg()->DeleteSubrange(i, 1);
      return;
    }
  }
}

// The number of operands each operator reads; operators not listed read any
// number.
int OperandCount(const std::string& op) {
  // The table is allocated once and not destroyed, so it stays usable during program exit. The
  // entry for "." serves only the error message of EvalDot, since EvalOperator handles that
  // operator before it looks up a count.
  static const auto* const kCounts =
      new std::vector<std::pair<std::string, int>>{
          {"paren", 1}, {"+", 2},      {"-", 2},         {"*", 2},
          {"/", 2},     {">", 2},      {"<", 2},         {">=", 2},
          {"<=", 2},    {"==", 2},     {"!=", 2},        {"min", 2},
          {"max", 2},   {"concat", 2}, {"lowercase", 1}, {"uppercase", 1},
          {"size", 1},  {"&&", 2},     {"||", 2},        {"!", 1},
          {".", 2}};
  for (const auto& [name, count] : *kCounts) {
    if (name == op) return count;
  }
  // Zero means no minimum, so the check in EvalOperator passes for "dict", "list" and unlisted
  // operators whatever number they are given.
  return 0;
}

absl::Status TooFewOperands(const std::string& op, int count) {
  return absl::InvalidArgumentError(
      absl::StrCat("Operator \"", op, "\" requires ", OperandCount(op),
                   " operands, got: ", count));
}

}  // namespace

// Turns a path such as "/5[2]/7[0]" into the pairs (5, 2) and (7, 0). An empty path succeeds with
// no steps. The result is assigned only after every step has parsed, so it is unchanged on
// failure.
absl::Status ProtoPathSplit(const std::string& path, FieldNumberPath* result) {
  FieldNumberPath steps;
  for (absl::string_view step : absl::StrSplit(path, '/', absl::SkipEmpty())) {
    // Splitting "5[2]" at either bracket gives "5", "2" and an empty piece. A step without
    // brackets gives a single piece, which the size check rejects before pieces[1] is read.
    const std::vector<absl::string_view> pieces =
        absl::StrSplit(step, absl::ByAnyChar("[]"));
    int32_t field_number = 0;
    int32_t index = 0;
    if (pieces.size() < 2 || !absl::SimpleAtoi(pieces[0], &field_number) ||
        !absl::SimpleAtoi(pieces[1], &index)) {
      return absl::InvalidArgumentError(path);
    }
    steps.emplace_back(field_number, index);
  }
  *result = std::move(steps);
  return absl::OkStatus();
}

// This is a plain text comparison. Since a step ends with a bracket, "/1[1]" is not taken for a
// prefix of "/1[10]". An empty base path matches every path.
bool ProtoPathStartsWith(const std::string& path,
                         const std::string& base_path) {
  return absl::StartsWith(path, base_path);
}

// For "/1[0]/2[3]" below "/1[0]" this returns "/2[3]"; ProtoPathSplit skips the leading slash. A
// path outside the base is returned whole.
std::string ProtoPathRelative(const std::string& field_path,
                              const std::string& base_path) {
  if (!ProtoPathStartsWith(field_path, base_path)) return field_path;
  return field_path.substr(base_path.size());
}

absl::Status TemplateExpander::ExpandTemplates(
    const TemplateDict& args, const CalculatorGraphTemplate& templ,
    CalculatorGraphConfig* output) {
  // Errors from an earlier call are dropped, so one expander can be used repeatedly.
  errors_.clear();
  TemplateExpanderImpl impl(&errors_);
  // The returned bool is not needed, because the implementation records an error whenever it
  // returns false. The reverse does not hold: it can return true with errors recorded, and the
  // call then still fails.
  impl.ExpandTemplates(args, templ, output);
  for (const absl::Status& error : errors_) LOG(ERROR) << error;
  // The first error is returned since later ones may only follow from it; the general
  // "ExpandTemplates failed" is recorded last.
  return errors_.empty() ? absl::OkStatus() : errors_.front();
}

// Counts the current nesting level for as long as it is in scope, so each early return restores
// the count. Rules and expressions increment the same counter, which limits their combined depth.
// Copying is disabled because a copy would decrement the counter a second time.
class TemplateExpanderImpl::DepthGuard {
 public:
  explicit DepthGuard(int* depth) : depth_(depth) { ++*depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
  ~DepthGuard() { --*depth_; }
  // The guard has already counted its own level, so exactly kMaxDepth levels are accepted and the
  // next one is refused.
  bool exceeded() const { return *depth_ > kMaxDepth; }

 private:
  int* depth_;
};

TemplateExpanderImpl::TemplateExpanderImpl(std::vector<absl::Status>* errors)
    : errors_(errors) {}

bool TemplateExpanderImpl::ExpandTemplates(const TemplateDict& args,
                                           const CalculatorGraphTemplate& templ,
                                           CalculatorGraphConfig* output) {
  std::string config;
  bool success = templ.config().SerializeToString(&config);
  // The config is already held as bytes, so the copy keeps only the rules. The environment is
  // copied too, because loops and declarations change it. Step and byte totals are not reset here;
  // TemplateExpander creates a new implementation object for each call, which gives each expansion
  // its own budget.
  rules_ = templ;
  rules_.clear_config();
  environment_ = args;
  std::vector<std::string> result;
  // An empty base path is a prefix of every rule path, so this starts at the top level. On success
  // exactly one message is appended, which is what makes result.front() below valid.
  if (success) success = ExpandNestedRules(0, "", config, &result);
  if (success) success = output->ParseFromString(result.front());
  if (!success) RecordError(absl::InternalError("ExpandTemplates failed"));
  return success;
}

// The selected rules are edited on a copy of the base message. Every rule
// reads its base value before any edit; the edits are then applied from the
// last rule to the first, so that the indices in earlier rules' paths still
// address the values those rules read.
bool TemplateExpanderImpl::ExpandNestedRules(int start,
                                             const std::string& base_path,
                                             const std::string& base_message,
                                             std::vector<std::string>* result) {
  // If the budget runs out while the rules are collected, this list is cut short; the Charge call
  // that follows then returns false and the partial list is not used.
  const std::vector<int> rules = GetNestedRules(start, base_path);
  // Past the limits the expansion fails without a further error.
  if (!Charge(1, base_message.size())) return false;
  std::string output = base_message;
  // Entry i holds the new values for rules[i], so the two lists must be filled in step.
  std::vector<std::vector<std::string>> edits;
  absl::Status status;
  for (int index : rules) {
    std::string base_value;
    if (!Charge(1, output.size())) return false;
    status = GetBaseValue(base_path, rules_.rule(index), output, &base_value);
    if (!status.ok()) break;
    std::vector<std::string> values;
    // A failure inside the rule is recorded and not returned, so the remaining rules still run and
    // can report their own errors.
    ExpandTemplateRule(index, base_value, &values);
    edits.push_back(std::move(values));
  }
  if (status.ok()) {
    // Suppose rules address items 0 and 1 of a repeated field and the first one yields three
    // values. Applied first, it would move the old item 1 to position 3; applied last, it finds
    // both positions unchanged.
    for (int i = static_cast<int>(edits.size()) - 1; i >= 0; --i) {
      // Charges the current message plus all new values, an upper estimate of the size after the
      // edit, before the edit is made.
      int64_t size = output.size();
      for (const std::string& value : edits[i]) size += value.size();
      if (!Charge(1, size)) return false;
      status =
          ReplaceBaseValue(base_path, rules_.rule(rules[i]), edits[i], &output);
      if (!status.ok()) break;
    }
  }
  if (!status.ok()) {
    RecordError(status);
    return false;
  }
  result->push_back(std::move(output));
  return true;
}

// Relies on the rules being ordered so that those below a path directly follow it; the scan stops
// at the first rule outside base_path. For the paths "/1[0]", "/1[0]", "/1[0]/2[0]" and "/1[1]"
// under an empty base it returns rules 0 and 3. The two skipped ones are reached from rule 0
// through ExpandPeerRules.
std::vector<int> TemplateExpanderImpl::GetNestedRules(
    int start, const std::string& base_path) {
  std::vector<int> result;
  // Null stands for no rule taken yet. An empty string could not, because an empty path is a valid
  // prefix and would make every rule look nested.
  const std::string* last_path = nullptr;
  for (int i = std::max(start, 0); i < rules_.rule_size(); ++i) {
    const std::string& path = rules_.rule(i).path();
    if (!ProtoPathStartsWith(path, base_path)) break;
    if (!Charge(1, 0)) break;
    if (last_path == nullptr || !ProtoPathStartsWith(path, *last_path)) {
      result.push_back(i);
      last_path = &path;
    }
  }
  return result;
}

// Finds the value a rule starts from: the whole message for a rule without a path, the value
// carried by the rule itself when it inserts a field, and otherwise the one field the path
// addresses in the message.
absl::Status TemplateExpanderImpl::GetBaseValue(const std::string& base_path,
                                                const TemplateExpression& rule,
                                                const std::string& message,
                                                std::string* base_value) {
  if (!rule.has_path()) {
    *base_value = message;
    return absl::OkStatus();
  }
  if (rule.has_field_value()) {
    *base_value = rule.field_value();
    return absl::OkStatus();
  }
  FieldNumberPath field_path;
  QUORVANTA_RETURN_IF_ERROR(
      ProtoPathSplit(ProtoPathRelative(rule.path(), base_path), &field_path));
  std::vector<std::string> values;
  QUORVANTA_RETURN_IF_ERROR(ProtoUtilLite::GetFieldRange(
      message, field_path, 1, static_cast<FieldType>(rule.field_type()),
      &values));
  *base_value = values.front();
  return absl::OkStatus();
}

// Appends zero or more values for one rule. Peer and nested rules come back through here, so every
// link of such a chain adds a nesting level. An operator other than the three control words is
// evaluated as an expression.
void TemplateExpanderImpl::ExpandTemplateRule(
    int index, const std::string& base_value,
    std::vector<std::string>* values) {
  DepthGuard guard(&depth_);
  if (guard.exceeded()) {
    RecordError(absl::InvalidArgumentError(
        absl::StrCat("Template rules are nested more than ", kMaxDepth,
                     " deep at rule ", index, ".")));
    return;
  }
  if (!Charge(1, 0)) return;
  const std::string& op = rules_.rule(index).op();
  if (op == "for") {
    ExpandIterationRule(index, base_value, values);
  } else if (op == "if") {
    ExpandConditionalRule(index, base_value, values);
  } else if (op == "param") {
    ExpandDeclaration(index, base_value, values);
  } else {
    ExpandExpressionRule(index, base_value, values);
  }
}

// Adjacent rules with the same path form a chain, so a "for" followed by an "if" on that path
// tests the condition once per element. The last rule of the chain applies the rules nested below
// the path to the base value. Its return value can be ignored: on failure it adds no value and the
// error is already recorded.
void TemplateExpanderImpl::ExpandPeerRules(int index,
                                           const std::string& base_value,
                                           std::vector<std::string>* values) {
  const std::string& path = rules_.rule(index).path();
  if (index + 1 < rules_.rule_size() && rules_.rule(index + 1).path() == path) {
    ExpandTemplateRule(index + 1, base_value, values);
  } else {
    ExpandNestedRules(index + 1, path, base_value, values);
  }
}

void TemplateExpanderImpl::ExpandIterationRule(
    int index, const std::string& base_value,
    std::vector<std::string>* values) {
  const TemplateExpression& rule = rules_.rule(index);
  if (rule.arg_size() < 2) {
    RecordError(absl::InvalidArgumentError(
        "Iteration rule must specify a variable name and a list."));
    return;
  }
  const std::string& name = rule.arg(0).param();
  // The list is evaluated once, before the loop variable is bound, and held as a copy, so later
  // changes to the environment do not affect the iteration.
  const std::vector<TemplateArgument> elements =
      AsList(EvalExpression(rule.arg(1)));
  // Bindings change the last entry of a name, so that entry is restored.
  std::optional<TemplateArgument> saved;
  bool bound = false;
  for (int i = environment_.arg_size() - 1; i >= 0; --i) {
    if (environment_.arg(i).key() == name) {
      saved = environment_.arg(i).value();
      break;
    }
  }
  // With x = 7 before the loop and the elements 1 and 2, x is 1, then 2, and then 7 again. If x
  // did not exist, the entry added for the loop is removed afterwards. An empty list binds nothing
  // and adds no values.
  for (const TemplateArgument& element : elements) {
    SetItem(&environment_, name, element);
    bound = true;
    ExpandPeerRules(index, base_value, values);
  }
  if (saved.has_value()) {
    SetItem(&environment_, name, *saved);
  } else if (bound) {
    RemoveItem(&environment_, name);
  }
}

void TemplateExpanderImpl::ExpandConditionalRule(
    int index, const std::string& base_value,
    std::vector<std::string>* values) {
  const TemplateExpression& rule = rules_.rule(index);
  if (rule.arg_size() < 1) {
    RecordError(absl::InvalidArgumentError(
        "Conditional rule must specify a condition."));
    return;
  }
  // A false condition adds no values. For a rule on an existing field, ReplaceBaseValue then
  // replaces that field with nothing.
  if (AsBool(EvalExpression(rule.arg(0)))) {
    ExpandPeerRules(index, base_value, values);
  }
}

void TemplateExpanderImpl::ExpandDeclaration(int index,
                                             const std::string& base_value,
                                             std::vector<std::string>* values) {
  const TemplateExpression& rule = rules_.rule(index);
  // The error does not stop the expansion: the rules below are still visited so that their errors
  // are collected as well.
  if (rule.arg_size() < 1 || rule.arg_size() > 2) {
    RecordError(absl::InvalidArgumentError(
        "Param declaration must specify a parameter name and may specify a "
        "single default value."));
  }
  if (rule.arg_size() == 2) {
    const std::string& name = rule.arg(0).param();
    // A default applies only when the name has no value, so arguments passed by the caller take
    // precedence, and the default expression is not evaluated for them. The new binding is not
    // removed here, so rules processed later see it too.
    if (GetItem(environment_, name) == nullptr) {
      SetItem(&environment_, name, EvalExpression(rule.arg(1)));
    }
  }
  ExpandPeerRules(index, base_value, values);
}

// A value that converts to no field value (a list) leaves the field as it
// was: the base value is kept, and a rule that inserts adds nothing.
void TemplateExpanderImpl::ExpandExpressionRule(
    int index, const std::string& base_value,
    std::vector<std::string>* values) {
  const TemplateExpression& rule = rules_.rule(index);
  std::vector<std::string> field_values;
  // One value goes in, so the first converted value is the only one used below. A failed
  // conversion adds nothing, and the recorded error makes the whole expansion fail.
  const absl::Status status =
      AsFieldValues({EvalExpression(rule)},
                    static_cast<FieldType>(rule.field_type()), &field_values);
  if (!status.ok()) {
    RecordError(status);
    return;
  }
  if (!field_values.empty()) {
    // The size is charged before the value is stored, so a loop that repeats a large value stops
    // at the limit.
    if (!Charge(0, field_values.front().size())) return;
    values->push_back(std::move(field_values.front()));
  } else if (!rule.has_field_value()) {
    if (!Charge(0, base_value.size())) return;
    values->push_back(base_value);
  }
}

// Writes back what GetBaseValue read, using the same three cases. The path is interpreted relative
// to base_path because message is the submessage at that path.
absl::Status TemplateExpanderImpl::ReplaceBaseValue(
    const std::string& base_path, const TemplateExpression& rule,
    const std::vector<std::string>& values, std::string* message) {
  if (!rule.has_path()) {
    // With no value the message stays as it was.
    if (!values.empty()) *message = values.front();
    return absl::OkStatus();
  }
  FieldNumberPath field_path;
  RET_CHECK_OK(
      ProtoPathSplit(ProtoPathRelative(rule.path(), base_path), &field_path));
  const FieldType field_type = static_cast<FieldType>(rule.field_type());
  // Exactly one existing occurrence is replaced: no values delete it, and three values leave three
  // in its place.
  if (!rule.has_field_value()) {
    return ProtoUtilLite::ReplaceFieldRange(message, field_path, 1, field_type,
                                            values);
  }
  int count = 0;
  QUORVANTA_RETURN_IF_ERROR(
      ProtoUtilLite::GetFieldCount(*message, field_path, field_type, &count));
  // A rule that carries its own field value adds the field, so a field that is already present,
  // perhaps from another rule, is a conflict. Without new values there is nothing to add and no
  // conflict.
  if (!values.empty() && count > 0) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Multiple values specified for non-repeated field: ", rule.path()));
  }
  // GetFieldCount succeeded, so the path has a last step.
  field_path.back().second = 0;
  // A range of length 0 removes nothing, so the values are inserted at the start of the field.
  return ProtoUtilLite::ReplaceFieldRange(message, field_path, 0, field_type,
                                          values);
}

TemplateArgument TemplateExpanderImpl::EvalExpression(
    const TemplateExpression& expr) {
  DepthGuard guard(&depth_);
  if (guard.exceeded()) {
    RecordError(absl::InvalidArgumentError(absl::StrCat(
        "Template expressions are nested more than ", kMaxDepth, " deep.")));
    // An empty argument has no number, string or dict set, so the conversions below read it as 0,
    // "", false or an empty list.
    return TemplateArgument();
  }
  // The step is charged before the work and the size of the value after it, since the size is
  // unknown until then.
  if (!Charge(1, 0)) return TemplateArgument();
  TemplateArgument value = EvalOperator(expr);
  // Values are counted as they are made; past the limit an empty list stops
  // them from growing further.
  if (!Charge(0, value.ByteSizeLong())) return TemplateArgument();
  return value;
}

TemplateArgument TemplateExpanderImpl::EvalOperator(
    const TemplateExpression& expr) {
  const std::string& op = expr.op();
  // The order of these three tests matters. A literal keeps its text in param and must not be
  // looked up as a name, and "." reads its second operand as a field name, so neither may fall
  // through to the parameter lookup.
  if (op == "literal") return AsArgument(expr.param());
  if (op == ".") return EvalDot(expr);
  if (expr.has_param()) return EvalParam(expr);

  // All operands are evaluated before the operator is chosen. An error in the right operand of
  // "&&" or "||" is therefore recorded even when the left one decides the result.
  std::vector<TemplateArgument> args = EvalNestedExpressions(expr);
  const int needed = OperandCount(op);
  if (static_cast<int>(args.size()) < needed) {
    RecordError(TooFewOperands(op, static_cast<int>(args.size())));
    // Padding with empty arguments keeps args[0] and args[1] in range for the operators below, so
    // evaluation can continue after the recorded error.
    args.resize(needed);
  }
  if (op == "paren") return args[0];
  // Text that parses as a number counts as one: "2" + "3" gives 5, while "a" + "3" gives "a3". The
  // "concat" operator treats both sides as text and gives "23" for the first pair.
  if (op == "+") {
    if (IsNum(args[0]) && IsNum(args[1])) {
      return AsArgument(AsNum(args[0]) + AsNum(args[1]));
    }
    return AsArgument(AsString(args[0]) + AsString(args[1]));
  }
  if (op == "-") return AsArgument(AsNum(args[0]) - AsNum(args[1]));
  if (op == "*") return AsArgument(AsNum(args[0]) * AsNum(args[1]));
  if (op == "/") return AsArgument(AsNum(args[0]) / AsNum(args[1]));
  if (op == ">") return AsArgument(CompareArgs(args[0], args[1]) > 0);
  if (op == "<") return AsArgument(CompareArgs(args[0], args[1]) < 0);
  if (op == ">=") return AsArgument(CompareArgs(args[0], args[1]) >= 0);
  if (op == "<=") return AsArgument(CompareArgs(args[0], args[1]) <= 0);
  if (op == "==") return AsArgument(CompareArgs(args[0], args[1]) == 0);
  if (op == "!=") return AsArgument(CompareArgs(args[0], args[1]) != 0);
  if (op == "min") return AsArgument(std::min(AsNum(args[0]), AsNum(args[1])));
  if (op == "max") return AsArgument(std::max(AsNum(args[0]), AsNum(args[1])));
  if (op == "concat") return AsArgument(AsString(args[0]) + AsString(args[1]));
  if (op == "lowercase") {
    return AsArgument(absl::AsciiStrToLower(AsString(args[0])));
  }
  if (op == "uppercase") {
    return AsArgument(absl::AsciiStrToUpper(AsString(args[0])));
  }
  // The conversion to bool does short-circuit: if the left side is false, a right side that is not
  // a valid bool is not converted and causes no error.
  if (op == "&&") return AsArgument(AsBool(args[0]) && AsBool(args[1]));
  if (op == "||") return AsArgument(AsBool(args[0]) || AsBool(args[1]));
  if (op == "!") return AsArgument(!AsBool(args[0]));
  if (op == "dict") {
    TemplateArgument result;
    if (args.size() % 2 != 0) {
      RecordError(absl::InvalidArgumentError(absl::StrCat(
          "Dict requires an even number of arguments, got: ", args.size())));
      return result;
    }
    // Creating the dict before the loop makes a call without operands return an empty dict, not an
    // unset value. The operands "a", 1, "b", 2 give a = 1 and b = 2.
    TemplateDict* dict = result.mutable_dict();
    for (size_t i = 0; i < args.size(); i += 2) {
      TemplateDict::Parameter* parameter = dict->add_arg();
      parameter->set_key(AsString(args[i]));
      *parameter->mutable_value() = std::move(args[i + 1]);
    }
    return result;
  }
  if (op == "list") {
    TemplateArgument result;
    // An empty list is identical to an unset argument, since only elements mark a list.
    for (TemplateArgument& arg : args) *result.add_element() = std::move(arg);
    return result;
  }
  if (op == "size") {
    const TemplateArgument& a = args[0];
    if (a.has_dict())
      return AsArgument(static_cast<double>(a.dict().arg_size()));
    // A string or number has size 0, not its length. The results are written as double because an
    // int would convert equally well to the double and bool overloads of AsArgument and the call
    // would not compile.
    if (a.has_str() || a.has_num()) return AsArgument(0.0);
    return AsArgument(static_cast<double>(a.element_size()));
  }
  // An operator that matched nothing above yields an empty argument. At the top of a rule it
  // converts to no field value, so the base value is kept.
  return TemplateArgument();
}

// An unknown name is recorded as an error and read as 0, so the rest of the expression is still
// evaluated.
TemplateArgument TemplateExpanderImpl::EvalParam(
    const TemplateExpression& expr) {
  const TemplateArgument* value = GetItem(environment_, expr.param());
  if (value == nullptr) {
    RecordError(absl::NotFoundError(absl::StrCat("param: ", expr.param())));
    return AsArgument(0.0);
  }
  return *value;
}

TemplateArgument TemplateExpanderImpl::EvalDot(const TemplateExpression& expr) {
  if (expr.arg_size() < 2) {
    RecordError(TooFewOperands(".", expr.arg_size()));
    return AsArgument(0.0);
  }
  // A left operand that is not a dict becomes an empty one, so it ends in the not-found error
  // below. The local copy keeps the looked-up value alive until it is copied into the result.
  const TemplateDict dict = AsDict(EvalExpression(expr.arg(0)));
  // The key is the text of the second operand's param, which is not evaluated as a variable.
  const std::string& key = expr.arg(1).param();
  const TemplateArgument* value = GetItem(dict, key);
  if (value == nullptr) {
    RecordError(absl::NotFoundError(absl::StrCat("param field: ", key)));
    return AsArgument(0.0);
  }
  return *value;
}

std::vector<TemplateArgument> TemplateExpanderImpl::EvalNestedExpressions(
    const TemplateExpression& expr) {
  std::vector<TemplateArgument> result;
  result.reserve(expr.arg_size());
  for (const TemplateExpression& arg : expr.arg()) {
    result.push_back(EvalExpression(arg));
  }
  return result;
}

// Also true for strings that parse completely as a number, such as "1e3", but not for "3px".
bool TemplateExpanderImpl::IsNum(const TemplateArgument& value) {
  double number = 0;
  return value.has_num() ||
         (value.has_str() && absl::SimpleAtod(value.str(), &number));
}

// Dicts, lists and unset values count as 0 without an error; only a string that does not parse is
// recorded.
double TemplateExpanderImpl::AsNum(const TemplateArgument& value) {
  if (value.has_num()) return value.num();
  if (value.has_str()) {
    double number = 0;
    if (absl::SimpleAtod(value.str(), &number)) return number;
    RecordError(absl::InvalidArgumentError(value.str()));
  }
  return 0;
}

// Dicts and lists become an empty string without an error, so joining one to a text adds nothing.
std::string TemplateExpanderImpl::AsString(const TemplateArgument& value) {
  if (value.has_num()) return absl::StrCat(value.num());
  if (value.has_str()) return value.str();
  return "";
}

// The number 2 is true, but the string "2" is not an accepted spelling of a bool: it records an
// error and gives false. Strings such as "true", "yes" and "0" are accepted.
bool TemplateExpanderImpl::AsBool(const TemplateArgument& value) {
  if (value.has_num()) return value.num() != 0;
  if (value.has_str()) {
    bool result = false;
    if (absl::SimpleAtob(value.str(), &result)) return result;
    RecordError(absl::InvalidArgumentError(value.str()));
  }
  return false;
}

TemplateArgument TemplateExpanderImpl::AsArgument(double value) {
  TemplateArgument result;
  result.set_num(value);
  return result;
}

TemplateArgument TemplateExpanderImpl::AsArgument(const std::string& value) {
  TemplateArgument result;
  result.set_str(value);
  return result;
}

// A bool is stored as the number 1 or 0. A plain string literal would also select this overload,
// because a pointer converts to bool ahead of std::string, so text has to be passed as a
// std::string.
TemplateArgument TemplateExpanderImpl::AsArgument(bool value) {
  return AsArgument(value ? 1.0 : 0.0);
}

// Compares as numbers only if both sides are numeric: "10" is greater than "9", but "10" is less
// than "9a" because that pair is compared as text. The result is -1, 0 or 1.
int TemplateExpanderImpl::CompareArgs(const TemplateArgument& a,
                                      const TemplateArgument& b) {
  if (IsNum(a) && IsNum(b)) {
    // Two infinities of the same sign subtract to NaN, which is how they come out as equal below.
    const double difference = AsNum(a) - AsNum(b);
    // A difference that is not a number compares as equal.
    return difference < 0 ? -1 : difference > 0 ? 1 : 0;
  }
  const int order = AsString(a).compare(AsString(b));
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

TemplateDict TemplateExpanderImpl::AsDict(const TemplateArgument& value) {
  return value.has_dict() ? value.dict() : TemplateDict();
}

std::vector<TemplateArgument> TemplateExpanderImpl::AsList(
    const TemplateArgument& value) {
  std::vector<TemplateArgument> result;
  // A list is recognized by having no number, string or dict set. Any of those gives an empty
  // result, so a "for" over a plain value runs zero times.
  if (value.param_value_case() != TemplateArgument::PARAM_VALUE_NOT_SET) {
    return result;
  }
  result.assign(value.element().begin(), value.element().end());
  return result;
}

// A dict becomes the bytes of its own message. Numbers go through SimpleDtoa so that 3.0 reaches
// an integer field as "3". Lists and unset values are skipped, and values converted before an
// error stay in the output.
absl::Status TemplateExpanderImpl::AsFieldValues(
    const std::vector<TemplateArgument>& values, FieldType field_type,
    std::vector<std::string>* field_values) {
  for (const TemplateArgument& value : values) {
    if (value.has_dict()) {
      field_values->push_back(value.dict().SerializeAsString());
    } else if (value.has_num()) {
      QUORVANTA_RETURN_IF_ERROR(ProtoUtilLite::Serialize(
          {SimpleDtoa(value.num())}, field_type, field_values));
    } else if (value.has_str()) {
      QUORVANTA_RETURN_IF_ERROR(
          ProtoUtilLite::Serialize({value.str()}, field_type, field_values));
    }
  }
  return absl::OkStatus();
}

// Adds to running totals that do not go down during an expansion. Reaching a limit exactly is
// still accepted; the first charge beyond it records one error, and later charges are refused at
// the top without another. If both limits are passed at once, only the byte error is recorded.
bool TemplateExpanderImpl::Charge(int64_t steps, int64_t bytes) {
  if (exhausted_) return false;
  steps_ += steps;
  bytes_ += bytes;
  if (bytes_ > kMaxExpansionBytes) {
    RecordError(absl::InvalidArgumentError(
        absl::StrCat("Template expansion makes more than ", kMaxExpansionBytes,
                     " bytes of values.")));
    exhausted_ = true;
  } else if (steps_ > kMaxExpansionSteps) {
    RecordError(absl::InvalidArgumentError(absl::StrCat(
        "Template expansion takes more than ", kMaxExpansionSteps, " steps.")));
    exhausted_ = true;
  }
  return !exhausted_;
}

// Recording does not stop the expansion by itself, but one recorded error is enough to make
// TemplateExpander return a failure.
void TemplateExpanderImpl::RecordError(const absl::Status& status) {
  errors_->push_back(status);
}

}  // namespace tool
}  // namespace quorvanta
