// A peer's byte stream through the frame reader and both envelope readings. The first byte
// picks the chunking and the limit; the rest is the stream, and also, whole, a push body.
#include <cstddef>
#include <cstdint>
#include <span>

#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/message_differencer.h>

#include "vorn/wire/codec.h"
#include "vorn/wire/frame.h"
#include "vorn/wire/message_type.h"

namespace {

using namespace vorn::wire;
using google::protobuf::util::MessageDifferencer;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void decode_both_ways(std::span<const std::uint8_t> body) {
  auto strict = decode_envelope(body, DecodeMode::strict);
  auto kept = decode_envelope(body, DecodeMode::keep_unknown);
  // The strict reading accepts a subset of what protobuf itself accepts.
  check(!strict.has_value() || kept.has_value());

  if (strict.has_value()) {
    (void)message_type_to_string(type_number(*strict));
    (void)known_type(*strict);
    auto again = encode(*strict);
    check(again.has_value());
    auto back = decode_envelope(*again, DecodeMode::strict);
    check(back.has_value());
    check(MessageDifferencer::Equals(*back, *strict));
  }
  if (kept.has_value()) {
    auto again = encode(*kept);
    check(again.has_value());
    check(decode_envelope(*again, DecodeMode::keep_unknown).has_value());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Invalid UTF-8 in a string makes protobuf log a line per input; only the outcome matters.
  static const bool quiet = (google::protobuf::SetLogHandler(nullptr), true);
  (void)quiet;
  if (size == 0) return 0;
  const std::uint8_t control = data[0];
  const std::span<const std::uint8_t> stream(data + 1, size - 1);

  const std::size_t chunk = 1 + (control & 0x1F);
  const std::uint32_t limits[] = {kLocalFrameLimit, kApiFrameLimit, 16, 0};
  FrameReader reader(limits[(control >> 5) & 3]);
  bool failed = false;
  for (std::size_t at = 0; at < stream.size() && !failed; at += chunk) {
    reader.feed(stream.subspan(at, std::min(chunk, stream.size() - at)));
    for (;;) {
      auto next = reader.next();
      if (!next.has_value()) {
        check(next.error().kind == WireError::Kind::too_large);
        failed = true;
        break;
      }
      if (!next->has_value()) break;
      check((*next)->size() <= reader.limit());
      decode_both_ways(**next);
    }
  }
  (void)reader.finish();

  decode_both_ways(stream);
  return 0;
}
