// The base of a stream that changes only what is read from an inner stream (bytes handed on
// first, a cut at a request's end): writing, flushing and shutting down go straight to the
// inner stream, which the wrapper owns.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <span>
#include <utility>

#include "brimlet/io_error.h"
#include "brimlet/proxy/mod.h"

namespace brimlet {

class ForwardingStream : public ProxyStream {
 public:
  asio::awaitable<IoResult<std::size_t>> write(Bytes data) override;
  asio::awaitable<IoResult<void>> flush() override;
  asio::awaitable<IoResult<void>> shutdown() override;
  asio::awaitable<IoResult<std::size_t>> write_vectored(std::span<const Bytes> slices) override;
  bool is_write_vectored() const override { return inner_->is_write_vectored(); }
  bool can_wait_readable() const override { return inner_->can_wait_readable(); }
  // At once while the wrapper holds bytes of its own, else the inner stream's wait.
  asio::awaitable<IoResult<void>> wait_readable() override;

 protected:
  explicit ForwardingStream(ProxyStreamPtr inner) : inner_(std::move(inner)) {}

  // Whether the wrapper holds bytes for its next read, ahead of the inner stream's.
  virtual bool holds_bytes() const = 0;

  ProxyStreamPtr inner_;
};

}  // namespace brimlet
