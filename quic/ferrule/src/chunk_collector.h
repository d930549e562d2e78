// Gathers the chunks of an unordered read of a whole stream. The size limit holds for the
// span the chunks cover, whatever order they come in: a chunk far ahead followed by one at
// the start must not slip past the limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "ferrule/proto/connection/streams/assembler.h"

namespace ferrule::detail {

class ChunkCollector {
 public:
  explicit ChunkCollector(size_t limit) : limit_(limit) {}

  // False when the data received would span more than the limit.
  bool push(proto::Chunk chunk);
  // The bytes from the lowest offset received to the end of the highest chunk.
  std::vector<uint8_t> finish() &&;

 private:
  size_t limit_;
  uint64_t start_ = std::numeric_limits<uint64_t>::max();
  uint64_t end_ = 0;
  std::vector<proto::Chunk> chunks_;
};

}  // namespace ferrule::detail
