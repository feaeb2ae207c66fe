// Runs the serialized field access operations on arbitrary message bytes,
// field types, field numbers and paths, and checks that what they accept is
// consistent: a split message joins into one that splits to the same values,
// a field's values read by count can be written back unchanged, and a value
// read into a FieldData writes back to bytes that read the same.
//
// Input layout (all integers single bytes unless said otherwise):
//   field type (low 5 bits); field number (a byte below 128, or 128 + a 4-byte
//   little-endian number); path depth d (low 3 bits) and d (field number,
//   index) pairs of signed bytes; length (signed); number of values n (low 2
//   bits) and n values, each a length byte and that many bytes; then the
//   message bytes up to the end.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/str_join.h"
#include "absl/strings/string_view.h"
#include "glog/logging.h"
#include "google/protobuf/io/coded_stream.h"
#include "google/protobuf/unknown_field_set.h"
#include "quorvanta/framework/tool/field_data.pb.h"
#include "quorvanta/framework/tool/proto_util_lite.h"

namespace quorvanta {
namespace tool {
namespace {
using FieldType = ProtoUtilLite::FieldType;
using FieldNumberPath = ProtoUtilLite::FieldNumberPath;
using WireValue = ProtoUtilLite::WireValue;
using WireFormatLite = ProtoUtilLite::WireFormatLite;

// Reads the input front to back; reads past the end give zeros.
class Reader {
 public:
  explicit Reader(absl::string_view data) : data_(data) {}
  uint8_t Byte() {
    if (data_.empty()) return 0;
    uint8_t b = static_cast<uint8_t>(data_.front());
    data_.remove_prefix(1);
    return b;
  }
  int8_t SignedByte() { return static_cast<int8_t>(Byte()); }
  uint32_t Word() {
    uint32_t w = 0;
    for (int i = 0; i < 4; ++i) w |= static_cast<uint32_t>(Byte()) << (8 * i);
    return w;
  }
  std::string Bytes(size_t n) {
    n = std::min(n, data_.size());
    std::string s(data_.substr(0, n));
    data_.remove_prefix(n);
    return s;
  }
  std::string Rest() { return Bytes(data_.size()); }

 private:
  absl::string_view data_;
};

// The values of field `field_id` in `message` as protobuf's own parser of
// unknown fields reads them, in the form FieldAccess keeps them: the payload
// of a length-delimited value, the value bytes of a fixed-width one and, for
// varints, the number (compared after decoding, as the bytes may be an
// over-long encoding). Packed values are split. False when the parser rejects
// the message or a value does not suit `type`.
bool ReferenceValues(uint32_t field_id, FieldType type,
                     const std::string& message,
                     std::vector<std::string>* values) {
  google::protobuf::UnknownFieldSet fields;
  if (!fields.ParseFromString(message)) return false;
  const auto wire_type = WireFormatLite::WireTypeForFieldType(type);
  auto add_scalars = [&](google::protobuf::io::CodedInputStream* in) {
    uint64_t varint = 0;
    uint32_t fixed32 = 0;
    uint64_t fixed64 = 0;
    switch (wire_type) {
      case WireFormatLite::WIRETYPE_VARINT:
        if (!in->ReadVarint64(&varint)) return false;
        values->push_back(std::to_string(varint));
        return true;
      case WireFormatLite::WIRETYPE_FIXED32:
        if (!in->ReadLittleEndian32(&fixed32)) return false;
        values->push_back(std::string(reinterpret_cast<char*>(&fixed32), 4));
        return true;
      case WireFormatLite::WIRETYPE_FIXED64:
        if (!in->ReadLittleEndian64(&fixed64)) return false;
        values->push_back(std::string(reinterpret_cast<char*>(&fixed64), 8));
        return true;
      default:
        return false;
    }
  };
  for (int i = 0; i < fields.field_count(); ++i) {
    const google::protobuf::UnknownField& field = fields.field(i);
    if (static_cast<uint32_t>(field.number()) != field_id) continue;
    switch (field.type()) {
      case google::protobuf::UnknownField::TYPE_VARINT:
        if (wire_type != WireFormatLite::WIRETYPE_VARINT) return false;
        values->push_back(std::to_string(field.varint()));
        break;
      case google::protobuf::UnknownField::TYPE_FIXED32: {
        if (wire_type != WireFormatLite::WIRETYPE_FIXED32) return false;
        const uint32_t v = field.fixed32();
        values->push_back(std::string(reinterpret_cast<const char*>(&v), 4));
        break;
      }
      case google::protobuf::UnknownField::TYPE_FIXED64: {
        if (wire_type != WireFormatLite::WIRETYPE_FIXED64) return false;
        const uint64_t v = field.fixed64();
        values->push_back(std::string(reinterpret_cast<const char*>(&v), 8));
        break;
      }
      case google::protobuf::UnknownField::TYPE_LENGTH_DELIMITED: {
        if (wire_type == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
          values->push_back(field.length_delimited());
          break;
        }
        const std::string& packed = field.length_delimited();
        google::protobuf::io::CodedInputStream in(
            reinterpret_cast<const uint8_t*>(packed.data()),
            static_cast<int>(packed.size()));
        while (in.BytesUntilLimit() > 0) {
          if (!add_scalars(&in)) return false;
        }
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

// A value kept by FieldAccess in the form ReferenceValues() gives.
std::string Normalized(FieldType type, const WireValue& value) {
  if (WireFormatLite::WireTypeForFieldType(type) !=
      WireFormatLite::WIRETYPE_VARINT) {
    return value;
  }
  google::protobuf::io::CodedInputStream in(
      reinterpret_cast<const uint8_t*>(value.data()),
      static_cast<int>(value.size()));
  uint64_t varint = 0;
  CHECK(in.ReadVarint64(&varint)) << "a kept varint does not read";
  CHECK_EQ(in.BytesUntilLimit(), 0) << "a kept varint has trailing bytes";
  return std::to_string(varint);
}

void CheckSplitAndJoin(uint32_t field_id, FieldType type,
                       const std::string& message) {
  ProtoUtilLite::FieldAccess access(field_id, type);
  if (!access.SetMessage(message).ok()) return;
  const std::vector<WireValue> values = *access.mutable_field_values();
  // Compared for the types whose values the reference reads the same way.
  std::vector<std::string> expected;
  if (type >= 1 && type <= 18 && type != WireFormatLite::TYPE_GROUP &&
      ReferenceValues(field_id, type, message, &expected)) {
    std::vector<std::string> normalized;
    for (const WireValue& value : values) {
      normalized.push_back(Normalized(type, value));
    }
    CHECK(normalized == expected)
        << "field " << field_id << " type " << type << ": kept "
        << absl::CEscape(absl::StrJoin(normalized, "|")) << ", expected "
        << absl::CEscape(absl::StrJoin(expected, "|"));
  }
  std::string joined;
  access.GetMessage(&joined);
  ProtoUtilLite::FieldAccess again(field_id, type);
  absl::Status status = again.SetMessage(joined);
  CHECK(status.ok()) << status;
  CHECK(*again.mutable_field_values() == values);
}

void CheckCountRangeAndReplace(const std::string& message, FieldNumberPath path,
                               FieldType type) {
  int count = -1;
  if (!ProtoUtilLite::GetFieldCount(message, path, type, &count).ok()) return;
  CHECK_GE(count, 0);
  path.back().second = 0;
  std::vector<WireValue> values;
  absl::Status status =
      ProtoUtilLite::GetFieldRange(message, path, count, type, &values);
  CHECK(status.ok()) << status;
  CHECK_EQ(values.size(), static_cast<size_t>(count));
  WireValue edited = message;
  status = ProtoUtilLite::ReplaceFieldRange(&edited, path, count, type, values);
  CHECK(status.ok()) << status;
  int count_after = -1;
  status = ProtoUtilLite::GetFieldCount(edited, path, type, &count_after);
  CHECK(status.ok()) << status;
  CHECK_EQ(count_after, count);
  std::vector<WireValue> values_after;
  status =
      ProtoUtilLite::GetFieldRange(edited, path, count, type, &values_after);
  CHECK(status.ok()) << status;
  CHECK(values_after == values);
}

void CheckReadAndWrite(const std::vector<WireValue>& values, FieldType type) {
  for (const WireValue& value : values) {
    FieldData data;
    if (!ProtoUtilLite::ReadValue(value, type, "quorvanta.Fuzzed", &data)
             .ok()) {
      continue;
    }
    WireValue written;
    absl::Status status = ProtoUtilLite::WriteValue(data, type, &written);
    CHECK(status.ok()) << status;
    FieldData reread;
    status =
        ProtoUtilLite::ReadValue(written, type, "quorvanta.Fuzzed", &reread);
    CHECK(status.ok()) << status;
    CHECK_EQ(reread.SerializeAsString(), data.SerializeAsString());
  }
  std::vector<std::string> texts;
  if (ProtoUtilLite::Deserialize(values, type, &texts).ok()) {
    CHECK_EQ(texts.size(), values.size());
    std::vector<WireValue> reserialized;
    absl::Status status = ProtoUtilLite::Serialize(texts, type, &reserialized);
    if (type == WireFormatLite::TYPE_STRING ||
        type == WireFormatLite::TYPE_BYTES) {
      CHECK(status.ok()) << status;
      CHECK(reserialized == values);
    }
  }
}
}  // namespace
}  // namespace tool
}  // namespace quorvanta

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvanta::tool;  // NOLINT
  Reader in(absl::string_view(reinterpret_cast<const char*>(data), size));
  // The enum's values span 1 to 18, so 0 to 31 are the values it can hold.
  const auto type = static_cast<FieldType>(in.Byte() & 31);
  uint32_t field_id = in.Byte();
  if (field_id >= 128) field_id = in.Word();
  FieldNumberPath path;
  const int depth = in.Byte() & 7;
  for (int i = 0; i < depth; ++i) {
    const int32_t number = in.SignedByte();
    const int32_t index = in.SignedByte();
    path.emplace_back(number, index);
  }
  const int length = in.SignedByte();
  const int num_values = in.Byte() & 3;
  std::vector<WireValue> values;
  for (int i = 0; i < num_values; ++i) values.push_back(in.Bytes(in.Byte()));
  const std::string message = in.Rest();

  CheckSplitAndJoin(field_id, type, message);

  FieldNumberPath full_path = path;
  full_path.emplace_back(static_cast<int32_t>(field_id),
                         path.empty() ? 0 : path.back().second);
  CheckCountRangeAndReplace(message, full_path, type);
  if (!path.empty()) CheckCountRangeAndReplace(message, path, type);

  std::vector<WireValue> range;
  (void)ProtoUtilLite::GetFieldRange(message, full_path, length, type, &range);
  // Any bytes are one value of a length-delimited type, so for those types
  // the replacement changes the count by exactly the difference.
  const bool length_delimited = type == WireFormatLite::TYPE_STRING ||
                                type == WireFormatLite::TYPE_BYTES ||
                                type == WireFormatLite::TYPE_MESSAGE;
  WireValue edited = message;
  int count_before = 0;
  if (ProtoUtilLite::ReplaceFieldRange(&edited, full_path, length, type, values)
          .ok() &&
      length_delimited &&
      ProtoUtilLite::GetFieldCount(message, full_path, type, &count_before)
          .ok()) {
    int count_after = -1;
    absl::Status status =
        ProtoUtilLite::GetFieldCount(edited, full_path, type, &count_after);
    CHECK(status.ok()) << status;
    CHECK_EQ(count_after,
             count_before - length + static_cast<int>(values.size()));
  }

  CheckReadAndWrite(values, type);
  return 0;
}
