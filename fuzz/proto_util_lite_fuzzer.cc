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

#include "absl/strings/string_view.h"
#include "glog/logging.h"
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

void CheckSplitAndJoin(uint32_t field_id, FieldType type,
                       const std::string& message) {
  ProtoUtilLite::FieldAccess access(field_id, type);
  if (!access.SetMessage(message).ok()) return;
  const std::vector<WireValue> values = *access.mutable_field_values();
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
