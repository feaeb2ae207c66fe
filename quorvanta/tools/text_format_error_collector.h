#ifndef QUORVANTA_TOOLS_TEXT_FORMAT_ERROR_COLLECTOR_H_
#define QUORVANTA_TOOLS_TEXT_FORMAT_ERROR_COLLECTOR_H_

#include <string>
#include <vector>

#include "google/protobuf/io/tokenizer.h"

namespace quorvanta {
namespace tools {

// Collects the errors and warnings of a text-format parse as
// "FILE:LINE:COLUMN: message" lines, with the line and column counted from 1
// as editors show them. Owned by the caller of the parse; not thread-safe.
class TextFormatErrorCollector : public google::protobuf::io::ErrorCollector {
 public:
  explicit TextFormatErrorCollector(std::string file_name)
      : file_name_(std::move(file_name)) {}

  void AddError(int line, google::protobuf::io::ColumnNumber column,
                const std::string& message) override;
  void AddWarning(int line, google::protobuf::io::ColumnNumber column,
                  const std::string& message) override;

  // The errors in the order reported.
  const std::vector<std::string>& errors() const { return errors_; }
  // The warnings, each with "warning: " after the position.
  const std::vector<std::string>& warnings() const { return warnings_; }

 private:
  std::string Position(int line, google::protobuf::io::ColumnNumber column);

  std::string file_name_;
  std::vector<std::string> errors_;
  std::vector<std::string> warnings_;
};

}  // namespace tools
}  // namespace quorvanta

#endif  // QUORVANTA_TOOLS_TEXT_FORMAT_ERROR_COLLECTOR_H_
