#include "wire_type_check.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format.h>
#include <google/protobuf/wire_format_lite.h>

namespace vorn::wire {
namespace {

namespace pb = google::protobuf;
using pb::internal::WireFormat;
using pb::internal::WireFormatLite;

bool fits(const pb::FieldDescriptor& field, WireFormatLite::WireType wire_type) {
  if (wire_type == WireFormat::WireTypeForFieldType(field.type())) return true;
  // Readers take repeated numbers packed or not, whatever the writer chose.
  return field.is_packable() && wire_type == WireFormatLite::WIRETYPE_LENGTH_DELIMITED;
}

bool malformed(const pb::Descriptor& type, WireTypeCheck& out) {
  out.ok = false;
  out.problem = "invalid protobuf encoding of " + type.full_name();
  return false;
}

bool walk(pb::io::CodedInputStream& in, const pb::Descriptor& type, WireTypeCheck& out) {
  for (;;) {
    const std::uint32_t tag = in.ReadTag();
    // 0 ends the message at its limit or at the end of the input; a literal 0 tag is malformed.
    if (tag == 0) return in.ConsumedEntireMessage() ? true : malformed(type, out);
    const int number = WireFormatLite::GetTagFieldNumber(tag);
    const auto wire_type = WireFormatLite::GetTagWireType(tag);
    const pb::FieldDescriptor* field = type.FindFieldByNumber(number);
    if (field == nullptr) {
      out.saw_unknown = true;
      if (!WireFormatLite::SkipField(&in, tag)) return malformed(type, out);
      continue;
    }
    if (!fits(*field, wire_type)) {
      out.ok = false;
      out.problem = "field " + field->full_name() + " (" + std::to_string(number) +
                    ") arrived with wire type " + std::to_string(static_cast<int>(wire_type));
      return false;
    }
    if (field->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (!WireFormatLite::SkipField(&in, tag)) return malformed(type, out);
      continue;
    }
    // A message, or a map entry (whose key and value are fields 1 and 2 of its own type).
    std::uint32_t length = 0;
    if (!in.ReadVarint32(&length) || length > static_cast<std::uint32_t>(in.BytesUntilLimit())) {
      return malformed(type, out);
    }
    const auto limit = in.PushLimit(static_cast<int>(length));
    if (!walk(in, *field->message_type(), out)) return false;
    in.PopLimit(limit);
  }
}

}  // namespace

WireTypeCheck check_wire_types(std::span<const std::uint8_t> bytes, const pb::Descriptor& type) {
  WireTypeCheck out;
  pb::io::CodedInputStream in(bytes.data(), static_cast<int>(bytes.size()));
  in.PushLimit(static_cast<int>(bytes.size()));
  walk(in, type, out);
  return out;
}

}  // namespace vorn::wire
