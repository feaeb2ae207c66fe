#ifndef QUORVANTA_FRAMEWORK_TOOL_PROTO_UTIL_LITE_H_
#define QUORVANTA_FRAMEWORK_TOOL_PROTO_UTIL_LITE_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "google/protobuf/wire_format_lite.h"
#include "quorvanta/framework/tool/field_data.pb.h"

namespace quorvanta {
namespace tool {

// Reads and replaces field values of serialized protobuf messages without
// message descriptors. A message is a byte string; a field is addressed by its
// field number and a nested field by a path of (field number, index) steps.
// The caller supplies the protobuf field type of every field it touches.
//
// Everything here works on values and is thread-compatible. Every operation
// reports malformed input (bad paths, truncated or corrupt bytes, values that
// do not parse) as a status and never ends the process.
class ProtoUtilLite {
 public:
  using WireFormatLite = ::google::protobuf::internal::WireFormatLite;

  // One field value without its tag: the payload of a string, bytes or
  // message value (no length prefix), or the varint or fixed-width encoding
  // of any other value.
  using WireValue = std::string;

  // Protobuf's field type numbering, TYPE_DOUBLE (1) to TYPE_SINT64 (18).
  // Values outside that range are accepted everywhere and reported as errors.
  using FieldType = WireFormatLite::FieldType;

  // (field number, index) steps, outermost first. Every step but the last
  // selects one value of a message field; the last names the field whose
  // values are read or replaced, and its index is where a range starts.
  using FieldNumberPath = std::vector<std::pair<int32_t, int32_t>>;

  // The deepest field path the operations descend; protobuf does not parse
  // messages nested deeper than this either.
  static constexpr int kMaxPathDepth = 100;

  // Splits a serialized message into the values of one field and everything
  // else, and joins them again.
  class FieldAccess {
   public:
    FieldAccess(uint32_t field_id, FieldType field_type);

    // Splits `message`: the values of the field go to field_values(), all
    // other fields, tags included, to the remaining bytes. Values stored
    // packed are read as separate values. Fails, with an Internal error that
    // names the failed condition, on bytes that are not a well-formed
    // message, on a value whose wire type does not fit the field type, on a
    // field type outside 1 to 18 and on a field number outside 1 to
    // 536870911.
    absl::Status SetMessage(const std::string& message);

    // Writes the remaining bytes followed by every field value, each with
    // its tag (and length, for length-delimited types), never packed.
    // Values of a field whose number or type SetMessage() rejected are not
    // written.
    void GetMessage(std::string* result);

    // The field's values, in message order.
    std::vector<WireValue>* mutable_field_values();

   private:
    uint32_t field_id_;
    FieldType field_type_;
    std::string message_;
    std::vector<WireValue> field_values_;
  };

  // Replaces `length` values of the field at `path`, starting at the index of
  // the last step, by `values`. Inner steps must name existing values; the
  // range must lie within the field's values. On failure (an Internal error
  // naming the failed condition) `message` is unchanged. The edited field,
  // and every field on the way down, moves to the end of its message.
  static absl::Status ReplaceFieldRange(WireValue* message,
                                        FieldNumberPath path, int length,
                                        FieldType field_type,
                                        const std::vector<WireValue>& values);

  // Inserts the `length` values of the field at `path`, starting at the index
  // of the last step, at the front of `values`. Fails like
  // ReplaceFieldRange().
  static absl::Status GetFieldRange(const WireValue& message,
                                    FieldNumberPath path, int length,
                                    FieldType field_type,
                                    std::vector<WireValue>* values);

  // Sets `count` to the number of values of the field at `path`; the index of
  // the last step is not used.
  static absl::Status GetFieldCount(const WireValue& message,
                                    FieldNumberPath path, FieldType field_type,
                                    int* count);

  // Converts texts to field values of `field_type`. Strings and bytes are
  // taken as they are. Fails with InvalidArgument on a text that does not
  // parse, and with Unimplemented for groups, messages and types outside 1
  // to 18. The first failing text stops the conversion.
  static absl::Status Serialize(const std::vector<std::string>& texts,
                                FieldType field_type,
                                std::vector<WireValue>* values);

  // Converts field values of `field_type` to texts (FormatValue()). Fails with
  // InvalidArgument on a value that is not exactly one encoded value of that
  // type, and with Unimplemented like Serialize().
  static absl::Status Deserialize(const std::vector<WireValue>& values,
                                  FieldType field_type,
                                  std::vector<std::string>* texts);

  // Writes the member of `value` that `field_type` reads (int32_value for
  // int32 and sint32, int64_value for int64 and sint64, string_value for
  // string, message_value.value for message, and so on) as a field value.
  // Fixed-width integers, bytes, groups and types outside 1 to 18 are
  // Unimplemented "Cannot write type: <number>"; a value whose set member is
  // not the one `field_type` reads is InvalidArgument.
  static absl::Status WriteValue(const FieldData& value, FieldType field_type,
                                 WireValue* bytes);

  // Clears `value` and sets the member that WriteValue() writes for
  // `field_type` from `bytes`. A message gets the type URL of `message_type`.
  // An unreadable number is InvalidArgument "Bad serialized value: <type>.";
  // the types WriteValue() does not write are Unimplemented "Cannot read
  // type: <number>".
  static absl::Status ReadValue(absl::string_view bytes, FieldType field_type,
                                absl::string_view message_type,
                                FieldData* value);

  // The type URL of a message type: protobuf's standard Any type-URL prefix
  // followed by `type_name`.
  static std::string TypeUrl(absl::string_view type_name);

  // `type_url` without the standard prefix; unchanged when it has none.
  static std::string ParseTypeUrl(absl::string_view type_url);
};

// Parses `text` as a T: 32/64-bit signed and unsigned integers, float,
// double, bool (the words of absl::SimpleAtob) or string (copied). A text that
// does not parse is InvalidArgument "Syntax error: \"<text>\" for type: <T>."
template <typename T>
absl::Status ParseValue(absl::string_view text, T* result);

// The text of `value`, with bool as 0 or 1 and floating point with six
// significant digits.
template <typename T>
std::string FormatValue(T value);

}  // namespace tool
}  // namespace quorvanta

#endif  // QUORVANTA_FRAMEWORK_TOOL_PROTO_UTIL_LITE_H_
