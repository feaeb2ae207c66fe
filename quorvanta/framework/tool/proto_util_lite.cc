/*
 * Edits protobuf messages in their serialised form, addressing a field by a path of field numbers
 * and indices instead of through a generated class. At each level FieldAccess splits the bytes
 * into the values of one field and the bytes of all others; the path functions descend through
 * nested messages this way, and a replacement rebuilds each level on the way back. Values are
 * passed around as bare wire bytes, without their leading tag or length. Separate functions
 * convert them to and from text or FieldData.
 */
#include "quorvanta/framework/tool/proto_util_lite.h"

#include <climits>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "google/protobuf/any.h"
#include "google/protobuf/io/coded_stream.h"
#include "google/protobuf/io/zero_copy_stream_impl_lite.h"
#include "quorvanta/framework/deps/ret_check.h"
#include "quorvanta/framework/deps/status_macros.h"
#include "quorvanta/framework/type_map.h"

namespace quorvanta {
namespace tool {
namespace {

using ::google::protobuf::io::CodedInputStream;
using ::google::protobuf::io::CodedOutputStream;
using ::google::protobuf::io::StringOutputStream;
using WireFormatLite = ProtoUtilLite::WireFormatLite;
using FieldType = ProtoUtilLite::FieldType;
using WireType = WireFormatLite::WireType;
using WireValue = ProtoUtilLite::WireValue;

// The largest field number a tag can carry.
constexpr int kMaxFieldNumber = (1 << 29) - 1;

bool IsValidFieldType(FieldType type) {
  const int number = static_cast<int>(type);
  return number >= 1 && number <= WireFormatLite::MAX_FIELD_TYPE;
}

// The wire type of a valid field type; length-delimited for any other.
WireType WireTypeOf(FieldType type) {
  if (!IsValidFieldType(type)) return WireFormatLite::WIRETYPE_LENGTH_DELIMITED;
  return WireFormatLite::WireTypeForFieldType(type);
}

// The low three bits hold the wire type, which leaves 29 of the 32 bits for the field number.
// Field 1 as a varint gives 8, and field 3 as a length-delimited value gives (3 << 3) | 2 = 26.
uint32_t MakeTag(uint32_t field_number, WireType wire_type) {
  return (field_number << 3) | static_cast<uint32_t>(wire_type);
}

// Reads one value of the field whose tag was just read. A length-delimited
// value is its payload; any other value is copied by skipping it, and its
// copy keeps everything after the tag (for a group, its end tag too).
absl::Status ReadFieldValue(uint32_t tag, CodedInputStream* in,
                            std::string* result) {
  if (WireFormatLite::GetTagWireType(tag) ==
      WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
    uint32_t length = 0;
    RET_CHECK(in->ReadVarint32(&length));
    // A length above INT_MAX becomes negative, which ReadString() refuses.
    RET_CHECK(in->ReadString(result, length));
    return absl::OkStatus();
  }
  // SkipField() writes the tag to its output ahead of the value, so it has to be cut off below.
  // For tag 08 and value 96 01 the copy is 08 96 01 and the result 96 01.
  std::string field_data;
  {
    // The streams trim their unused buffer space when they are destroyed, so field_data has its
    // true length only after this block.
    StringOutputStream sos(&field_data);
    CodedOutputStream cos(&sos);
    RET_CHECK(WireFormatLite::SkipField(in, tag, &cos));
  }
  // Not always 1: from field number 16 on a tag takes more bytes, since 16 << 3 is 128 and a
  // varint byte carries seven bits.
  const size_t tag_size = CodedOutputStream::VarintSize32(tag);
  *result = field_data.substr(tag_size);
  return absl::OkStatus();
}

// Reads the values of a packed field: a byte count, then values of the
// field's own wire type until the count is used up.
absl::Status ReadPackedValues(WireType wire_type, CodedInputStream* in,
                              std::vector<std::string>* field_values) {
  // The bytes 03 96 01 05 of a varint field announce three bytes: 96 01 takes two, 05 takes the
  // last, and two values are appended. A count of zero adds nothing.
  uint32_t data_size = 0;
  RET_CHECK(in->ReadVarint32(&data_size));
  // Packed values have no tags of their own. This one only tells ReadFieldValue() the wire type;
  // its field number is arbitrary, as the tag does not reach the result.
  const uint32_t tag = MakeTag(1, wire_type);
  while (data_size > 0) {
    std::string number;
    const int start = in->CurrentPosition();
    QUORVANTA_RETURN_IF_ERROR(ReadFieldValue(tag, in, &number));
    // A value may not run past the count. With a count of six and 32-bit values, the first leaves
    // two bytes and the second, of four, fails.
    RET_CHECK(number.size() <= data_size);
    // The copy of a varint is re-encoded, so an over-long encoding comes out
    // shorter than the bytes it took; the count is of the bytes taken.
    const uint32_t taken = static_cast<uint32_t>(in->CurrentPosition() - start);
    // Has to hold before the subtraction, which is unsigned and would wrap around to a huge count.
    RET_CHECK(taken <= data_size);
    data_size -= taken;
    field_values->push_back(std::move(number));
  }
  return absl::OkStatus();
}

// Descends `path` in `message`, splitting each level for its field.
// `step_fn` gets the innermost access and the last step's index.
template <typename StepFn>
absl::Status AccessFieldPath(const std::string& message,
                             ProtoUtilLite::FieldNumberPath path,
                             FieldType field_type, StepFn&& step_fn) {
  RET_CHECK(!path.empty());
  constexpr size_t kMaxPathDepth = ProtoUtilLite::kMaxPathDepth;
  // Each step costs one level of recursion, so this limit also bounds the stack depth.
  RET_CHECK(path.size() <= kMaxPathDepth);
  const auto [field_id, index] = path.front();
  path.erase(path.begin());
  RET_CHECK(field_id > 0 && field_id <= kMaxFieldNumber);
  ProtoUtilLite::FieldAccess access(
      static_cast<uint32_t>(field_id),
      path.empty() ? field_type : WireFormatLite::TYPE_MESSAGE);
  QUORVANTA_RETURN_IF_ERROR(access.SetMessage(message));
  std::vector<std::string>& v = *access.mutable_field_values();
  if (!path.empty()) {
    // A step on the way down needs an existing value to enter, so -1 and an index equal to the
    // size are refused. The index of the last step goes unchecked to step_fn, because the callers
    // treat it differently.
    if (index < 0 || static_cast<size_t>(index) >= v.size()) {
      return RetCheckFailSlowPath(QUORVANTA_LOC,
                                  "index >= 0 && index < v.size()");
    }
    return AccessFieldPath(v[index], std::move(path), field_type, step_fn);
  }
  return step_fn(&access, index);
}

// Checks that [index, index + length) lies within `count` values.
absl::Status CheckRange(int32_t index, int length, size_t count) {
  // An index equal to the count is accepted, since an empty range at the end is where values are
  // appended. With three values, index 3 and length 0 pass, while index 2 and length 2 end at 4
  // and fail.
  if (index < 0 || static_cast<size_t>(index) > count) {
    return RetCheckFailSlowPath(QUORVANTA_LOC,
                                "index >= 0 && index <= v.size()");
  }
  // In 64 bits, so that index + length cannot overflow.
  const int64_t end = static_cast<int64_t>(index) + length;
  if (end < 0 || static_cast<uint64_t>(end) > count) {
    return RetCheckFailSlowPath(
        QUORVANTA_LOC, "index + length >= 0 && index + length <= v.size()");
  }
  // Catches a negative length whose end still lies in range, such as index 2 with length -1, which
  // ends at 1.
  RET_CHECK(length >= 0);
  return absl::OkStatus();
}

template <typename T>
absl::Status SyntaxError(absl::string_view text) {
  return absl::InvalidArgumentError(
      absl::StrCat("Syntax error: \"", text,
                   "\" for type: ", QuorvantaTypeStringOrDemangled<T>(), "."));
}

// Parses `text` as a T and writes it with `write`.
template <typename T, typename WriteFn>
absl::Status SerializeAs(absl::string_view text, WriteFn write,
                         std::string* result) {
  T value{};
  QUORVANTA_RETURN_IF_ERROR(ParseValue<T>(text, &value));
  result->clear();
  StringOutputStream sos(result);
  CodedOutputStream cos(&sos);
  write(value, &cos);
  return absl::OkStatus();
}

// Turns text into the wire bytes of one value. The field type selects both the C++ type that
// parses the text and the encoding: "-1" takes ten bytes as int32, whose varint is sign-extended
// to 64 bits, but only the byte 01 as sint32, which uses zigzag.
absl::Status SerializeValue(const std::string& text, FieldType field_type,
                            std::string* result) {
  using W = WireFormatLite;
  switch (static_cast<int>(field_type)) {
    case W::TYPE_DOUBLE:
      return SerializeAs<double>(text, W::WriteDoubleNoTag, result);
    case W::TYPE_FLOAT:
      return SerializeAs<float>(text, W::WriteFloatNoTag, result);
    case W::TYPE_INT64:
      return SerializeAs<int64_t>(text, W::WriteInt64NoTag, result);
    case W::TYPE_UINT64:
      return SerializeAs<uint64_t>(text, W::WriteUInt64NoTag, result);
    case W::TYPE_INT32:
      return SerializeAs<int32_t>(text, W::WriteInt32NoTag, result);
    case W::TYPE_FIXED64:
      return SerializeAs<uint64_t>(text, W::WriteFixed64NoTag, result);
    case W::TYPE_FIXED32:
      return SerializeAs<uint32_t>(text, W::WriteFixed32NoTag, result);
    case W::TYPE_BOOL:
      return SerializeAs<bool>(text, W::WriteBoolNoTag, result);
    case W::TYPE_STRING:
    case W::TYPE_BYTES:
      *result = text;
      return absl::OkStatus();
    case W::TYPE_GROUP:
    case W::TYPE_MESSAGE:
      return absl::UnimplementedError(
          "SerializeValue cannot serialize a Message.");
    case W::TYPE_UINT32:
      return SerializeAs<uint32_t>(text, W::WriteUInt32NoTag, result);
    // The text has to be the number of the enum value; a name does not parse as an integer and
    // gives a syntax error.
    case W::TYPE_ENUM:
      return SerializeAs<int32_t>(text, W::WriteEnumNoTag, result);
    case W::TYPE_SFIXED32:
      return SerializeAs<int32_t>(text, W::WriteSFixed32NoTag, result);
    case W::TYPE_SFIXED64:
      return SerializeAs<int64_t>(text, W::WriteSFixed64NoTag, result);
    case W::TYPE_SINT32:
      return SerializeAs<int32_t>(text, W::WriteSInt32NoTag, result);
    case W::TYPE_SINT64:
      return SerializeAs<int64_t>(text, W::WriteSInt64NoTag, result);
    default:
      return absl::UnimplementedError("SerializeValue unimplemented type.");
  }
}

// Reads exactly one value of protobuf type `kType` from `bytes` into a T.
template <typename T, WireFormatLite::FieldType kType>
absl::Status ReadExactly(const std::string& bytes, T* value) {
  const absl::Status bad = absl::InvalidArgumentError(absl::StrCat(
      "Bad serialized value: ", QuorvantaTypeStringOrDemangled<T>(), "."));
  if (bytes.size() > static_cast<size_t>(INT_MAX)) return bad;
  CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()),
                      static_cast<int>(bytes.size()));
  // The value has to fill the bytes completely. For an int32, 05 gives 5, but 05 00 stops at
  // position 1 of 2 and fails, as do empty bytes.
  if (!WireFormatLite::ReadPrimitive<T, kType>(&in, value) ||
      in.CurrentPosition() != static_cast<int>(bytes.size())) {
    return bad;
  }
  return absl::OkStatus();
}

template <typename T, WireFormatLite::FieldType kType>
absl::Status DeserializeAs(const std::string& bytes, std::string* result) {
  T value{};
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // argument.
  QUORVANTA_RETURN_IF_ERROR((ReadExactly<T, kType>(bytes, &value)));
  *result = FormatValue<T>(value);
  return absl::OkStatus();
}

template <typename T, WireFormatLite::FieldType kType>
absl::Status ReadInto(const std::string& bytes, void (FieldData::*set)(T),
                      FieldData* value) {
  T v{};
  QUORVANTA_RETURN_IF_ERROR((ReadExactly<T, kType>(bytes, &v)));
  (value->*set)(v);
  return absl::OkStatus();
}

// The reverse of SerializeValue(), with the same choice of C++ type for each field type. The bytes
// 96 01 give "150" as int32 and, with zigzag undone, "75" as sint32. Enums come out as numbers.
absl::Status DeserializeValue(const std::string& bytes, FieldType field_type,
                              std::string* result) {
  using W = WireFormatLite;
  switch (static_cast<int>(field_type)) {
    case W::TYPE_DOUBLE:
      return DeserializeAs<double, W::TYPE_DOUBLE>(bytes, result);
    case W::TYPE_FLOAT:
      return DeserializeAs<float, W::TYPE_FLOAT>(bytes, result);
    case W::TYPE_INT64:
      return DeserializeAs<int64_t, W::TYPE_INT64>(bytes, result);
    case W::TYPE_UINT64:
      return DeserializeAs<uint64_t, W::TYPE_UINT64>(bytes, result);
    case W::TYPE_INT32:
      return DeserializeAs<int32_t, W::TYPE_INT32>(bytes, result);
    case W::TYPE_FIXED64:
      return DeserializeAs<uint64_t, W::TYPE_FIXED64>(bytes, result);
    case W::TYPE_FIXED32:
      return DeserializeAs<uint32_t, W::TYPE_FIXED32>(bytes, result);
    case W::TYPE_BOOL:
      return DeserializeAs<bool, W::TYPE_BOOL>(bytes, result);
    case W::TYPE_STRING:
    case W::TYPE_BYTES:
      *result = bytes;
      return absl::OkStatus();
    case W::TYPE_GROUP:
    case W::TYPE_MESSAGE:
      return absl::UnimplementedError(
          "DeserializeValue cannot deserialize a Message.");
    case W::TYPE_UINT32:
      return DeserializeAs<uint32_t, W::TYPE_UINT32>(bytes, result);
    case W::TYPE_ENUM:
      return DeserializeAs<int, W::TYPE_ENUM>(bytes, result);
    case W::TYPE_SFIXED32:
      return DeserializeAs<int32_t, W::TYPE_SFIXED32>(bytes, result);
    case W::TYPE_SFIXED64:
      return DeserializeAs<int64_t, W::TYPE_SFIXED64>(bytes, result);
    case W::TYPE_SINT32:
      return DeserializeAs<int32_t, W::TYPE_SINT32>(bytes, result);
    case W::TYPE_SINT64:
      return DeserializeAs<int64_t, W::TYPE_SINT64>(bytes, result);
    default:
      return absl::UnimplementedError("DeserializeValue unimplemented type.");
  }
}

// Writes `value` with protobuf's no-tag writer `write`.
template <typename T, typename WriteFn>
std::string WriteWith(T value, WriteFn write) {
  std::string result;
  {
    StringOutputStream sos(&result);
    CodedOutputStream cos(&sos);
    write(value, &cos);
  }
  return result;
}

}  // namespace

// Splits a message into the values of a single field and everything else. The constructor checks
// nothing; SetMessage() validates the field number and type. Call SetMessage() first, then read or
// change the values through mutable_field_values(), and call GetMessage() to join the parts again.
ProtoUtilLite::FieldAccess::FieldAccess(uint32_t field_id, FieldType field_type)
    : field_id_(field_id), field_type_(field_type) {}

// Walks the tags of the message. Values of the field are collected, packed
// ones one by one; every other field is copied, tag included, to the
// remaining bytes.
absl::Status ProtoUtilLite::FieldAccess::SetMessage(
    const std::string& message) {
  // Lets one object serve several messages. After an error the object may hold the values read so
  // far, so its content counts only when the status is OK.
  message_.clear();
  field_values_.clear();
  RET_CHECK(field_id_ > 0 && field_id_ <= kMaxFieldNumber);
  RET_CHECK(IsValidFieldType(field_type_));
  RET_CHECK(message.size() <= static_cast<size_t>(INT_MAX));
  const WireType wire_type = WireTypeOf(field_type_);
  CodedInputStream input(reinterpret_cast<const uint8_t*>(message.data()),
                         static_cast<int>(message.size()));
  // The copied bytes are complete in message_ only when `output` is destroyed at the return, so
  // message_ must not be read inside this method.
  StringOutputStream sos(&message_);
  CodedOutputStream output(&sos);
  CodedInputStream* in = &input;
  CodedOutputStream* out = &output;
  for (uint32_t tag = in->ReadTag(); tag != 0; tag = in->ReadTag()) {
    const WireType stored_wire_type = WireFormatLite::GetTagWireType(tag);
    if (WireFormatLite::GetTagFieldNumber(tag) != static_cast<int>(field_id_)) {
      RET_CHECK(WireFormatLite::SkipField(in, tag, out));
      continue;
    }
    // Protobuf allows a repeated number field to arrive packed, unpacked or mixed, and all forms
    // end up in one list. For field 1 as int32, the bytes 08 05 0A 02 06 07 give the values 05, 06
    // and 07. Strings and messages cannot be packed; they are length-delimited themselves and go
    // on below.
    if (wire_type != WireFormatLite::WIRETYPE_LENGTH_DELIMITED &&
        stored_wire_type == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
      QUORVANTA_RETURN_IF_ERROR(
          ReadPackedValues(wire_type, in, &field_values_));
      continue;
    }
    // A value of another wire type would be written back under a tag that
    // does not describe it.
    RET_CHECK(stored_wire_type == wire_type);
    std::string value;
    QUORVANTA_RETURN_IF_ERROR(ReadFieldValue(tag, in, &value));
    field_values_.push_back(std::move(value));
  }
  // ReadTag() also answers 0 for a truncated tag or a zero tag; only the end
  // of the bytes is a proper end of the message.
  RET_CHECK(in->ConsumedEntireMessage());
  return absl::OkStatus();
}

// Writes the other fields first and then the values of this one, each under its own tag even if
// they came packed: 08 05 0A 02 06 07 comes back as 08 05 08 06 08 07. Protobuf parsers accept
// fields in any order, and the order within the field is kept.
void ProtoUtilLite::FieldAccess::GetMessage(std::string* result) {
  *result = message_;
  if (field_id_ == 0 || field_id_ > static_cast<uint32_t>(kMaxFieldNumber) ||
      !IsValidFieldType(field_type_)) {
    return;
  }
  const WireType wire_type = WireTypeOf(field_type_);
  const uint32_t tag = MakeTag(field_id_, wire_type);
  std::string fields;
  {
    StringOutputStream sos(&fields);
    CodedOutputStream out(&sos);
    for (const std::string& value : field_values_) {
      out.WriteTag(tag);
      // Only these values lost their length when they were read. The others carry their full
      // encoding, a group up to its end tag, and need just the tag in front.
      if (wire_type == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
        out.WriteVarint32(static_cast<uint32_t>(value.size()));
      }
      out.WriteRaw(value.data(), static_cast<int>(value.size()));
    }
  }
  result->append(fields);
}

// Hands out the list itself, not a copy: changes to it appear in the next GetMessage(), and the
// next SetMessage() empties it. The pointer is valid only as long as the object.
std::vector<ProtoUtilLite::WireValue>*
ProtoUtilLite::FieldAccess::mutable_field_values() {
  return &field_values_;
}

// Replaces `length` values, starting at the index in the path's last step, by `values`. Each level
// splits its message, lets the next level rewrite the nested one and joins the parts again, so the
// outer lengths follow the change. The work is done on copies held by `access`, and an error
// returns before `message` is written, which then keeps its old content.
absl::Status ProtoUtilLite::ReplaceFieldRange(
    WireValue* message, FieldNumberPath path, int length, FieldType field_type,
    const std::vector<WireValue>& values) {
  RET_CHECK(!path.empty());
  RET_CHECK(path.size() <= kMaxPathDepth);
  const auto [field_id, index] = path.front();
  path.erase(path.begin());
  RET_CHECK(field_id > 0 && field_id <= kMaxFieldNumber);
  FieldAccess access(static_cast<uint32_t>(field_id),
                     path.empty() ? field_type : WireFormatLite::TYPE_MESSAGE);
  QUORVANTA_RETURN_IF_ERROR(access.SetMessage(*message));
  std::vector<std::string>& v = *access.mutable_field_values();
  if (!path.empty()) {
    if (index < 0 || static_cast<size_t>(index) >= v.size()) {
      return RetCheckFailSlowPath(QUORVANTA_LOC,
                                  "index >= 0 && index < v.size()");
    }
    QUORVANTA_RETURN_IF_ERROR(ReplaceFieldRange(&v[index], std::move(path),
                                                length, field_type, values));
  } else {
    QUORVANTA_RETURN_IF_ERROR(CheckRange(index, length, v.size()));
    // For values a, b, c with index 1 and length 1, replacing by x and y gives a, x, y, c. Length
    // 0 only inserts, and empty `values` only deletes.
    v.erase(v.begin() + index, v.begin() + index + length);
    v.insert(v.begin() + index, values.begin(), values.end());
  }
  message->clear();
  access.GetMessage(message);
  return absl::OkStatus();
}

absl::Status ProtoUtilLite::GetFieldRange(const WireValue& message,
                                          FieldNumberPath path, int length,
                                          FieldType field_type,
                                          std::vector<WireValue>* values) {
  return AccessFieldPath(
      message, std::move(path), field_type,
      [&](FieldAccess* access, int32_t index) -> absl::Status {
        const std::vector<std::string>& v = *access->mutable_field_values();
        QUORVANTA_RETURN_IF_ERROR(CheckRange(index, length, v.size()));
        // The range goes in front of anything `values` already holds: reading b, c into a list
        // with z gives b, c, z.
        values->insert(values->begin(), v.begin() + index,
                       v.begin() + index + length);
        return absl::OkStatus();
      });
}

// Counts the values of the last field, whatever index its step has. Packed values count one by
// one. An absent field gives 0, whereas an absent message on the way to it is an error.
absl::Status ProtoUtilLite::GetFieldCount(const WireValue& message,
                                          FieldNumberPath path,
                                          FieldType field_type, int* count) {
  return AccessFieldPath(
      message, std::move(path), field_type, [&](FieldAccess* access, int32_t) {
        *count = static_cast<int>(access->mutable_field_values()->size());
        return absl::OkStatus();
      });
}

// Appends one value per text, in order. An error stops the loop, and the values converted before
// it stay in `values`; Deserialize() does the same with its texts.
absl::Status ProtoUtilLite::Serialize(const std::vector<std::string>& texts,
                                      FieldType field_type,
                                      std::vector<WireValue>* values) {
  values->reserve(values->size() + texts.size());
  for (const std::string& text : texts) {
    std::string value;
    QUORVANTA_RETURN_IF_ERROR(SerializeValue(text, field_type, &value));
    values->push_back(std::move(value));
  }
  return absl::OkStatus();
}

absl::Status ProtoUtilLite::Deserialize(const std::vector<WireValue>& values,
                                        FieldType field_type,
                                        std::vector<std::string>* texts) {
  texts->reserve(texts->size() + values.size());
  for (const std::string& value : values) {
    std::string text;
    QUORVANTA_RETURN_IF_ERROR(DeserializeValue(value, field_type, &text));
    texts->push_back(std::move(text));
  }
  return absl::OkStatus();
}

// The member of FieldData that WriteValue() reads for a field type, or
// VALUE_NOT_SET for the types it does not write.
FieldData::ValueCase MemberFor(int field_type) {
  using W = WireFormatLite;
  switch (field_type) {
    case W::TYPE_DOUBLE:
      return FieldData::kDoubleValue;
    case W::TYPE_FLOAT:
      return FieldData::kFloatValue;
    case W::TYPE_INT64:
    case W::TYPE_SINT64:
      return FieldData::kInt64Value;
    case W::TYPE_UINT64:
      return FieldData::kUint64Value;
    case W::TYPE_INT32:
    case W::TYPE_SINT32:
      return FieldData::kInt32Value;
    case W::TYPE_BOOL:
      return FieldData::kBoolValue;
    case W::TYPE_UINT32:
      return FieldData::kUint32Value;
    case W::TYPE_ENUM:
      return FieldData::kEnumValue;
    case W::TYPE_STRING:
      return FieldData::kStringValue;
    case W::TYPE_MESSAGE:
      return FieldData::kMessageValue;
    // Covers bytes, groups and the fixed-width integers. WriteValue() skips its kind check for
    // these, so they reach its Unimplemented error and not InvalidArgument.
    default:
      return FieldData::VALUE_NOT_SET;
  }
}

// Encodes the member of `value` that belongs to the field type. Nothing is converted between
// kinds: an int32 value is refused for a string field and for an int64 field alike. `bytes` is
// written only on success.
absl::Status ProtoUtilLite::WriteValue(const FieldData& value,
                                       FieldType field_type, WireValue* bytes) {
  using W = WireFormatLite;
  const FieldData::ValueCase member = MemberFor(static_cast<int>(field_type));
  // Any other member would write the default value of the one read.
  if (member != FieldData::VALUE_NOT_SET && value.value_case() != member) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Cannot write type: ", static_cast<int>(field_type),
        " from a value of kind: ", static_cast<int>(value.value_case())));
  }
  switch (static_cast<int>(field_type)) {
    case W::TYPE_DOUBLE:
      *bytes = WriteWith(value.double_value(), W::WriteDoubleNoTag);
      return absl::OkStatus();
    case W::TYPE_FLOAT:
      *bytes = WriteWith(value.float_value(), W::WriteFloatNoTag);
      return absl::OkStatus();
    case W::TYPE_INT64:
      *bytes = WriteWith(value.int64_value(), W::WriteInt64NoTag);
      return absl::OkStatus();
    case W::TYPE_UINT64:
      *bytes = WriteWith(value.uint64_value(), W::WriteUInt64NoTag);
      return absl::OkStatus();
    case W::TYPE_INT32:
      *bytes = WriteWith(value.int32_value(), W::WriteInt32NoTag);
      return absl::OkStatus();
    case W::TYPE_BOOL:
      *bytes = WriteWith(value.bool_value(), W::WriteBoolNoTag);
      return absl::OkStatus();
    case W::TYPE_UINT32:
      *bytes = WriteWith(value.uint32_value(), W::WriteUInt32NoTag);
      return absl::OkStatus();
    case W::TYPE_ENUM:
      *bytes = WriteWith(value.enum_value(), W::WriteEnumNoTag);
      return absl::OkStatus();
    // Reads the same member as int32 but writes zigzag: -1 becomes 01, and 1 becomes 02.
    case W::TYPE_SINT32:
      *bytes = WriteWith(value.int32_value(), W::WriteSInt32NoTag);
      return absl::OkStatus();
    case W::TYPE_SINT64:
      *bytes = WriteWith(value.int64_value(), W::WriteSInt64NoTag);
      return absl::OkStatus();
    case W::TYPE_STRING:
      *bytes = value.string_value();
      return absl::OkStatus();
    case W::TYPE_MESSAGE:
      *bytes = value.message_value().value();
      return absl::OkStatus();
    default:
      return absl::UnimplementedError(
          absl::StrCat("Cannot write type: ", static_cast<int>(field_type)));
  }
}

// The reverse of WriteValue() for the same field types. `message_type` matters only for messages,
// whose bytes do not tell their type. `bytes` must not point into `value`, which is cleared before
// they are copied.
absl::Status ProtoUtilLite::ReadValue(absl::string_view bytes,
                                      FieldType field_type,
                                      absl::string_view message_type,
                                      FieldData* value) {
  using W = WireFormatLite;
  value->Clear();
  const std::string data(bytes);
  switch (static_cast<int>(field_type)) {
    case W::TYPE_DOUBLE:
      return ReadInto<double, W::TYPE_DOUBLE>(
          data, &FieldData::set_double_value, value);
    case W::TYPE_FLOAT:
      return ReadInto<float, W::TYPE_FLOAT>(data, &FieldData::set_float_value,
                                            value);
    case W::TYPE_INT64:
      return ReadInto<int64_t, W::TYPE_INT64>(data, &FieldData::set_int64_value,
                                              value);
    case W::TYPE_UINT64:
      return ReadInto<uint64_t, W::TYPE_UINT64>(
          data, &FieldData::set_uint64_value, value);
    case W::TYPE_INT32:
      return ReadInto<int32_t, W::TYPE_INT32>(data, &FieldData::set_int32_value,
                                              value);
    case W::TYPE_BOOL:
      return ReadInto<bool, W::TYPE_BOOL>(data, &FieldData::set_bool_value,
                                          value);
    case W::TYPE_UINT32:
      return ReadInto<uint32_t, W::TYPE_UINT32>(
          data, &FieldData::set_uint32_value, value);
    case W::TYPE_ENUM:
      return ReadInto<int, W::TYPE_ENUM>(data, &FieldData::set_enum_value,
                                         value);
    case W::TYPE_SINT32:
      return ReadInto<int32_t, W::TYPE_SINT32>(
          data, &FieldData::set_int32_value, value);
    case W::TYPE_SINT64:
      return ReadInto<int64_t, W::TYPE_SINT64>(
          data, &FieldData::set_int64_value, value);
    case W::TYPE_STRING:
      value->set_string_value(data);
      return absl::OkStatus();
    case W::TYPE_MESSAGE:
      value->mutable_message_value()->set_value(data);
      value->mutable_message_value()->set_type_url(TypeUrl(message_type));
      return absl::OkStatus();
    default:
      return absl::UnimplementedError(
          absl::StrCat("Cannot read type: ", static_cast<int>(field_type)));
  }
}

std::string ProtoUtilLite::TypeUrl(absl::string_view type_name) {
  return absl::StrCat(::google::protobuf::internal::kTypeGoogleApisComPrefix,
                      type_name);
}

std::string ProtoUtilLite::ParseTypeUrl(absl::string_view type_url) {
  // A text without this prefix is returned as it is, so a bare type name passes through and an
  // empty URL gives an empty name.
  absl::string_view prefix(
      ::google::protobuf::internal::kTypeGoogleApisComPrefix);
  if (absl::StartsWith(type_url, prefix)) type_url.remove_prefix(prefix.size());
  return std::string(type_url);
}

// The conversion is chosen at compile time from T. An integer has to fit its type: "3000000000"
// fails as int32_t but passes as uint32_t. A string takes any text. `result` may have changed even
// when an error is returned.
template <typename T>
absl::Status ParseValue(absl::string_view text, T* result) {
  bool ok = false;
  if constexpr (std::is_same_v<T, std::string>) {
    *result = std::string(text);
    ok = true;
  } else if constexpr (std::is_same_v<T, bool>) {
    ok = absl::SimpleAtob(text, result);
  } else if constexpr (std::is_same_v<T, float>) {
    ok = absl::SimpleAtof(text, result);
  } else if constexpr (std::is_same_v<T, double>) {
    ok = absl::SimpleAtod(text, result);
  } else {
    ok = absl::SimpleAtoi(text, result);
  }
  return ok ? absl::OkStatus() : SyntaxError<T>(text);
}

// A bool becomes "1" or "0", which ParseValue() reads back. StrCat() gives a float or double six
// significant digits, so 1234567.0 comes out as 1.23457e+06.
template <typename T>
std::string FormatValue(T value) {
  if constexpr (std::is_same_v<T, bool>) {
    return value ? "1" : "0";
  } else {
    return absl::StrCat(value);
  }
}

// The template bodies are in this source file, so other source files can link only against the
// types listed here, and a new type needs its own line. FormatValue() has none for std::string.
template absl::Status ParseValue<int32_t>(absl::string_view, int32_t*);
template absl::Status ParseValue<int64_t>(absl::string_view, int64_t*);
template absl::Status ParseValue<uint32_t>(absl::string_view, uint32_t*);
template absl::Status ParseValue<uint64_t>(absl::string_view, uint64_t*);
template absl::Status ParseValue<float>(absl::string_view, float*);
template absl::Status ParseValue<double>(absl::string_view, double*);
template absl::Status ParseValue<bool>(absl::string_view, bool*);
template absl::Status ParseValue<std::string>(absl::string_view, std::string*);
template std::string FormatValue<int32_t>(int32_t);
template std::string FormatValue<int64_t>(int64_t);
template std::string FormatValue<uint32_t>(uint32_t);
template std::string FormatValue<uint64_t>(uint64_t);
template std::string FormatValue<float>(float);
template std::string FormatValue<double>(double);
template std::string FormatValue<bool>(bool);

}  // namespace tool
}  // namespace quorvanta
