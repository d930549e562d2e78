#include "vorn/wire/wire_scan.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/wire_format.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>
#include <bitset>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "vorn/utf8.h"

namespace vorn::wire {
namespace {

namespace pb = google::protobuf;
using pb::internal::WireFormat;
using pb::internal::WireFormatLite;

// What the parser allocates, beyond the bytes of the strings themselves.
constexpr std::size_t kBlock = 16;                        // the allocator's share of each block
constexpr std::size_t kSlot = 16;                         // a list's slot, doubled as the list grows
constexpr std::size_t kString = sizeof(std::string) + kBlock;  // a string object of its own
constexpr std::size_t kUnknown = 2 * sizeof(pb::UnknownField);
// An unknown group is kept as nested sets of unknown fields: every 2 bytes of it may be one.
constexpr std::size_t kGroupByte = kUnknown;
constexpr int kMaxDepth = 100;  // protobuf's own default recursion limit
constexpr std::size_t kMaxFields = 256;

// The size of an empty instance of `type` on the heap. A map's entry is kept as a node of the
// map's table holding its key and value; its prototype (whose value is missing) cannot say.
std::size_t object_size(const pb::Descriptor& type) {
  // Each thread keeps what it has looked up, so that the scans of many threads never meet.
  thread_local std::unordered_map<const pb::Descriptor*, std::size_t> known;
  if (auto it = known.find(&type); it != known.end()) return it->second;
  static std::mutex mutex;
  static std::unordered_map<const pb::Descriptor*, std::size_t> sizes;
  {
    std::lock_guard lock(mutex);
    if (auto it = sizes.find(&type); it != sizes.end()) return known.emplace(&type, it->second).first->second;
  }
  std::size_t size = 4 * kBlock;
  if (type.options().map_entry()) {
    for (int i = 0; i < type.field_count(); ++i) {
      const pb::FieldDescriptor& field = *type.field(i);
      size += field.cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE ? object_size(*field.message_type()) : kString;
    }
  } else {
    const pb::Message* prototype = pb::MessageFactory::generated_factory()->GetPrototype(&type);
    size = (prototype != nullptr ? prototype->SpaceUsedLong() : 256) + kBlock;
  }
  std::lock_guard lock(mutex);
  sizes.emplace(&type, size);
  known.emplace(&type, size);
  return size;
}

// A string field whose text protobuf checks as it parses (a `string` of a proto3 schema): one
// that is not UTF-8 fails the parse, after protobuf has logged a line of its own about it.
bool checks_utf8(const pb::FieldDescriptor& field) {
  return field.type() == pb::FieldDescriptor::TYPE_STRING &&
         field.file()->syntax() == pb::FileDescriptor::SYNTAX_PROTO3;
}

bool fits(const pb::FieldDescriptor& field, WireFormatLite::WireType wire_type) {
  if (wire_type == WireFormat::WireTypeForFieldType(field.type())) return true;
  // Readers take repeated numbers packed or not, whatever the writer chose.
  return field.is_packable() && wire_type == WireFormatLite::WIRETYPE_LENGTH_DELIMITED;
}

bool fail(WireScan& out, std::string problem) {
  out.ok = false;
  out.problem = std::move(problem);
  return false;
}

bool malformed(const pb::Descriptor& type, WireScan& out) {
  return fail(out, "invalid protobuf encoding of " + type.full_name());
}

class Walk {
 public:
  Walk(pb::io::CodedInputStream& in, WireScan& out, std::size_t element_limit)
      : in_(in), out_(out), element_limit_(element_limit) {}

  bool message(const pb::Descriptor& type, int depth) {
    if (depth > kMaxDepth || type.field_count() > static_cast<int>(kMaxFields)) return malformed(type, out_);
    std::bitset<kMaxFields> seen;  // a later occurrence of a singular field reuses what the first made
    for (;;) {
      const std::uint32_t tag = in_.ReadTag();
      // 0 ends the message at its limit or at the end of the input; a literal 0 tag is malformed.
      if (tag == 0) return in_.ConsumedEntireMessage() ? true : malformed(type, out_);
      const int number = WireFormatLite::GetTagFieldNumber(tag);
      const auto wire_type = WireFormatLite::GetTagWireType(tag);
      const pb::FieldDescriptor* field = type.FindFieldByNumber(number);
      if (field == nullptr) {
        out_.saw_unknown = true;
        if (!element()) return false;
        const int start = in_.CurrentPosition();
        if (!WireFormatLite::SkipField(&in_, tag)) return malformed(type, out_);
        const auto length = static_cast<std::size_t>(in_.CurrentPosition() - start);
        out_.decoded_bound += kUnknown;
        if (wire_type == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) out_.decoded_bound += kString + length;
        if (wire_type == WireFormatLite::WIRETYPE_START_GROUP) out_.decoded_bound += kGroupByte * length;
        continue;
      }
      if (!fits(*field, wire_type)) {
        return fail(out_, "field " + field->full_name() + " (" + std::to_string(number) +
                              ") arrived with wire type " + std::to_string(static_cast<int>(wire_type)));
      }
      if (depth == 0 && !seen[field->index()]) out_.top_fields.push_back(number);
      const bool first = !seen[field->index()];
      seen.set(field->index());
      if (!value(type, *field, wire_type, first, depth)) return false;
    }
  }

 private:
  bool element(std::size_t count = 1) {
    out_.elements += count;
    if (out_.elements <= element_limit_) return true;
    return fail(out_, "more than " + std::to_string(element_limit_) + " list elements");
  }

  bool value(const pb::Descriptor& type, const pb::FieldDescriptor& field, WireFormatLite::WireType wire_type,
             bool first, int depth) {
    const bool repeated = field.is_repeated();
    if (repeated && wire_type == WireFormatLite::WIRETYPE_LENGTH_DELIMITED &&
        field.cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE &&
        field.cpp_type() != pb::FieldDescriptor::CPPTYPE_STRING) {
      // Packed numbers: each takes at least one byte.
      std::uint32_t length = 0;
      if (!in_.ReadVarint32(&length) || length > static_cast<std::uint32_t>(in_.BytesUntilLimit())) {
        return malformed(type, out_);
      }
      if (!element(length)) return false;
      out_.decoded_bound += length * kSlot;
      return in_.Skip(static_cast<int>(length)) || malformed(type, out_);
    }
    if (repeated && !element()) return false;
    if (repeated) out_.decoded_bound += kSlot;
    switch (field.cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_MESSAGE: {
        // A message, or a map entry (whose key and value are fields 1 and 2 of its own type).
        std::uint32_t length = 0;
        if (!in_.ReadVarint32(&length) || length > static_cast<std::uint32_t>(in_.BytesUntilLimit())) {
          return malformed(type, out_);
        }
        if (repeated || first) out_.decoded_bound += object_size(*field.message_type());
        const auto limit = in_.PushLimit(static_cast<int>(length));
        if (!message(*field.message_type(), depth + 1)) return false;
        in_.PopLimit(limit);
        return true;
      }
      case pb::FieldDescriptor::CPPTYPE_STRING: {
        std::uint32_t length = 0;
        if (!in_.ReadVarint32(&length) || length > static_cast<std::uint32_t>(in_.BytesUntilLimit())) {
          return malformed(type, out_);
        }
        out_.decoded_bound += length + (repeated || first ? kString : 0);
        if (!checks_utf8(field)) return in_.Skip(static_cast<int>(length)) || malformed(type, out_);
        // The input is one array: the string's bytes lie in it where the stream stands.
        const void* data = nullptr;
        int size = 0;
        if (length > 0 && (!in_.GetDirectBufferPointer(&data, &size) || static_cast<std::uint32_t>(size) < length)) {
          return malformed(type, out_);
        }
        const std::string_view text(static_cast<const char*>(data), length);
        if (!is_valid_utf8(text)) {
          return fail(out_, "field " + field.full_name() + " (" + std::to_string(field.number()) + ") is not UTF-8");
        }
        return in_.Skip(static_cast<int>(length)) || malformed(type, out_);
      }
      default:
        return WireFormatLite::SkipField(&in_, WireFormatLite::MakeTag(field.number(), wire_type)) ||
               malformed(type, out_);
    }
  }

  pb::io::CodedInputStream& in_;
  WireScan& out_;
  const std::size_t element_limit_;
};

}  // namespace

WireScan scan_wire(std::span<const std::uint8_t> bytes, const pb::Descriptor& type, std::size_t element_limit) {
  WireScan out;
  out.decoded_bound = object_size(type);
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    fail(out, "invalid protobuf encoding of " + type.full_name());
    return out;
  }
  pb::io::CodedInputStream in(bytes.data(), static_cast<int>(bytes.size()));
  in.PushLimit(static_cast<int>(bytes.size()));
  Walk(in, out, element_limit).message(type, 0);
  return out;
}

}  // namespace vorn::wire
