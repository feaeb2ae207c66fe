/*
 * Puts the position in front of each parser message and appends the result to the error or the
 * warning list, so the order of reports is kept within each list but not between the two.
 */
#include "quorvanta/tools/text_format_error_collector.h"

#include "absl/strings/str_cat.h"

namespace quorvanta {
namespace tools {

std::string TextFormatErrorCollector::Position(
    int line, google::protobuf::io::ColumnNumber column) {
  // The parser counts from 0 and reports -1 when it knows no position.
  if (line < 0) return file_name_;
  return absl::StrCat(file_name_, ":", line + 1, ":", column + 1);
}

void TextFormatErrorCollector::AddError(
    int line, google::protobuf::io::ColumnNumber column,
    const std::string& message) {
  errors_.push_back(absl::StrCat(Position(line, column), ": ", message));
}

void TextFormatErrorCollector::AddWarning(
    int line, google::protobuf::io::ColumnNumber column,
    const std::string& message) {
  warnings_.push_back(
      absl::StrCat(Position(line, column), ": warning: ", message));
}

}  // namespace tools
}  // namespace quorvanta
