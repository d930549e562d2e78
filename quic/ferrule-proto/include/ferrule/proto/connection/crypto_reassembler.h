// The received CRYPTO stream of one encryption level: out-of-order frames in, the bytes in
// order out. Only bytes not yet stored are kept, so retransmissions and overlaps cost
// nothing; the connection bounds how far ahead of the read position data may lie.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "ferrule/proto/bytes.h"

namespace ferrule::proto {

class CryptoReassembler {
 public:
  void insert(uint64_t offset, Bytes data);
  // The next bytes at the read position, if they have arrived.
  std::optional<Bytes> read();
  // Bytes handed out so far.
  uint64_t bytes_read() const { return read_; }

 private:
  std::map<uint64_t, Bytes> chunks_;  // by offset; never overlapping, all at or past read_
  uint64_t read_ = 0;
};

}  // namespace ferrule::proto
