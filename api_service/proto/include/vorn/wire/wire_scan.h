// A walk over the encoding of a schema message that parses nothing: it checks every known
// field's wire type (the service refuses one that does not fit, where protobuf's parser would
// quietly keep it as an unknown field or, inside a map entry, lose it) and every text that
// parsing would check for UTF-8 (which fails the parse after protobuf has logged a line of its
// own), and tells, before any memory is spent on it, what parsing the bytes would build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>

namespace vorn::wire {

struct WireScan {
  bool ok = true;
  bool saw_unknown = false;  // some field number the schema does not know, at any depth
  std::string problem;       // when !ok
  // Elements of repeated fields (map entries included) and unknown fields, at any depth:
  // each one is an object of its own once parsed, however few bytes it took on the wire.
  std::size_t elements = 0;
  // An upper bound of the heap that the parsed message takes, the bytes of its strings
  // included (each object, string and list slot with the allocator's own share).
  std::size_t decoded_bound = 0;
  // The known fields of the outermost message that the bytes carry, each once, in the order
  // they first came.
  std::vector<int> top_fields;
};

// Stops with !ok as soon as more than `element_limit` elements have been seen. Nesting is
// bounded by protobuf's own recursion limit.
WireScan scan_wire(std::span<const std::uint8_t> bytes, const google::protobuf::Descriptor& type,
                   std::size_t element_limit = std::numeric_limits<std::size_t>::max());

}  // namespace vorn::wire
