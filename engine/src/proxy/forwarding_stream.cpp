/*
 * Passes writes, flushes, shutdown and vectored writes straight to the inner stream. wait_readable
 * returns at once while holds_bytes() reports bytes held here, so those bytes are read before
 * waiting on the inner stream.
 */
#include "brimlet/proxy/forwarding_stream.h"

namespace brimlet {

asio::awaitable<IoResult<std::size_t>> ForwardingStream::write(Bytes data) {
  co_return co_await inner_->write(data);
}

asio::awaitable<IoResult<void>> ForwardingStream::flush() { co_return co_await inner_->flush(); }

asio::awaitable<IoResult<void>> ForwardingStream::shutdown() {
  co_return co_await inner_->shutdown();
}

asio::awaitable<IoResult<std::size_t>> ForwardingStream::write_vectored(
    std::span<const Bytes> slices) {
  co_return co_await inner_->write_vectored(slices);
}

asio::awaitable<IoResult<void>> ForwardingStream::wait_readable() {
  if (holds_bytes()) co_return IoResult<void>();
  co_return co_await inner_->wait_readable();
}

}  // namespace brimlet
