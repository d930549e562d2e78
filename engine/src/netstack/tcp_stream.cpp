#include "brimlet/netstack/tcp_stream.h"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <algorithm>
#include <string>

#include "lwip/priv/tcp_priv.h"
#include "netstack/stack_lock.h"
#include "netstack/tcp_conn.h"

namespace brimlet::netstack {

namespace {

// lwIP takes 16-bit lengths for writes and window updates.
constexpr std::size_t kMaxChunk = 0xFFFF;

// Polls every 2 s (lwIP counts in halves of a second) so that a write that found no memory
// tries again even when no acknowledgement comes.
constexpr u8_t kPollInterval = 4;

IoError closed_for_sending() { return IoError::other("connection closed for sending"); }

// Writes queue their data without a push (lwIP would mark the last segment of every write,
// and a relay writes one small chunk at a time); the send that ends a run of writes pushes
// its last segment, so that a run goes out as full segments with one push at its end, as a
// socket's send does. Under the stack lock.
void push_and_output(tcp_pcb* pcb) {
  tcp_seg* last = pcb->unsent;
  while (last != nullptr && last->next != nullptr) last = last->next;
  if (last != nullptr && last->len > 0 && !(TCPH_FLAGS(last->tcphdr) & (TCP_SYN | TCP_FIN))) {
    TCPH_SET_FLAG(last->tcphdr, TCP_PSH);
  }
  tcp_output(pcb);
}

IoError io_error(const StackError& e) { return IoError::other(e.text); }

err_t on_recv(void* arg, tcp_pcb* pcb, pbuf* p, err_t err) {
  auto* c = static_cast<TcpConn*>(arg);
  if (p == nullptr) {
    c->rx_eof = true;
    c->readable.notify_one();
    if (c->tx_shut) {
      // Both directions are done: lwIP keeps the pcb in its closing states and frees it
      // later without a word, so it must not be touched again.
      c->detach();
      c->writable.notify_one();
    }
    return ERR_OK;
  }
  if (err != ERR_OK) {
    tcp_recved(pcb, p->tot_len);
    pbuf_free(p);
    return ERR_OK;
  }
  c->rx.push_back(p);
  c->readable.notify_one();
  return ERR_OK;
}

err_t on_sent(void* arg, tcp_pcb*, u16_t) {
  static_cast<TcpConn*>(arg)->writable.notify_one();
  return ERR_OK;
}

err_t on_poll(void* arg, tcp_pcb*) {
  static_cast<TcpConn*>(arg)->writable.notify_one();
  return ERR_OK;
}

// The pcb is already freed when this runs.
void on_err(void* arg, err_t err) {
  auto* c = static_cast<TcpConn*>(arg);
  c->pcb = nullptr;
  c->detach();
  c->fail(tcp_error(err));
}

}  // namespace

StackError tcp_error(err_t err) {
  switch (err) {
    case ERR_RST:
      return {StackError::Kind::kReset, "connection reset"};
    case ERR_ABRT:
      return {StackError::Kind::kAborted, "connection aborted"};
    case ERR_CLSD:
      return {StackError::Kind::kClosed, "connection closed"};
    case ERR_MEM:
    case ERR_BUF:
      return {StackError::Kind::kNoMemory, "out of memory"};
    case ERR_CONN:
      return {StackError::Kind::kClosed, "not connected"};
    default:
      return {StackError::Kind::kStack, "lwIP error " + std::to_string(static_cast<int>(err))};
  }
}

TcpConn::~TcpConn() { free_received(); }

void TcpConn::free_received() {
  for (pbuf* p : rx) pbuf_free(p);
  rx.clear();
  rx_offset = 0;
}

void TcpConn::attach(tcp_pcb* p, ConnRegistry* reg) {
  pcb = p;
  registry = reg;
  tcp_arg(p, this);
  tcp_recv(p, on_recv);
  tcp_sent(p, on_sent);
  tcp_err(p, on_err);
  tcp_poll(p, on_poll, kPollInterval);
  // The application already coalesced what it wrote; holding small writes back only adds
  // latency to what we relay.
  tcp_nagle_disable(p);
  registry->add(this);
}

void TcpConn::detach() {
  if (pcb != nullptr) {
    tcp_arg(pcb, nullptr);
    tcp_recv(pcb, nullptr);
    tcp_sent(pcb, nullptr);
    tcp_err(pcb, nullptr);
    tcp_poll(pcb, nullptr, 0);
    pcb = nullptr;
  }
  if (registry != nullptr) {
    registry->remove(this);
    registry = nullptr;
  }
}

std::size_t TcpConn::take(std::uint8_t* buf, std::size_t len) {
  std::size_t n = 0;
  while (n < len && !rx.empty()) {
    pbuf* p = rx.front();
    std::size_t want = std::min<std::size_t>(len - n, p->tot_len - rx_offset);
    u16_t got = pbuf_copy_partial(p, buf + n, static_cast<u16_t>(want), static_cast<u16_t>(rx_offset));
    n += got;
    rx_offset += got;
    if (rx_offset >= p->tot_len) {
      rx.pop_front();
      pbuf_free(p);
      rx_offset = 0;
    }
  }
  if (pcb != nullptr) {
    for (std::size_t left = n; left > 0;) {
      std::size_t chunk = std::min(left, kMaxChunk);
      tcp_recved(pcb, static_cast<u16_t>(chunk));
      left -= chunk;
    }
  }
  return n;
}

void TcpConn::fail(StackError e) {
  if (!error) error = std::move(e);
  readable.notify_one();
  writable.notify_one();
}

TcpStream::TcpStream(std::unique_ptr<TcpConn> conn, asio::ip::tcp::endpoint local,
                     asio::ip::tcp::endpoint remote)
    : conn_(std::move(conn)), local_(std::move(local)), remote_(std::move(remote)) {}

TcpStream::~TcpStream() {
  StackLock lock;
  if (tcp_pcb* p = conn_->pcb) {
    conn_->detach();
    // With bytes received and not read this resets the connection, as closing a socket does.
    if (tcp_close(p) != ERR_OK) tcp_abort(p);
  } else {
    conn_->detach();
  }
  // A posted send may hold the state past this lock: it must find nothing of lwIP's in it.
  conn_->free_received();
  conn_.reset();
}

asio::awaitable<IoResult<std::size_t>> TcpStream::read(MutableBytes buf) {
  if (buf.empty()) co_return std::size_t{0};
  for (;;) {
    if (std::optional<IoResult<std::size_t>> n = try_read(buf)) co_return std::move(*n);
    co_await conn_->readable.wait();
  }
}

std::optional<IoResult<std::size_t>> TcpStream::try_read(MutableBytes buf) {
  if (buf.empty()) return IoResult<std::size_t>(std::size_t{0});
  StackLock lock;
  std::size_t n = conn_->take(buf.data(), buf.size());
  if (n > 0) return IoResult<std::size_t>(n);
  if (conn_->rx_eof) return IoResult<std::size_t>(std::size_t{0});
  if (conn_->error) return IoResult<std::size_t>(vorn::err(io_error(*conn_->error)));
  return std::nullopt;
}

asio::awaitable<IoResult<void>> TcpStream::wait_readable() {
  for (;;) {
    {
      StackLock lock;
      if (!conn_->rx.empty() || conn_->rx_eof || conn_->error) co_return IoResult<void>();
    }
    co_await conn_->readable.wait();
  }
}

asio::awaitable<IoResult<std::size_t>> TcpStream::write(Bytes data) {
  if (data.empty()) co_return std::size_t{0};
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  for (;;) {
    {
      StackLock lock;
      if (conn_->tx_shut) co_return vorn::err(closed_for_sending());
      if (conn_->error) co_return vorn::err(io_error(*conn_->error));
      tcp_pcb* p = conn_->pcb;
      if (p == nullptr) co_return vorn::err(closed_for_sending());
      std::size_t room = tcp_sndbuf(p);
      if (tcp_sndqueuelen(p) >= TCP_SND_QUEUELEN) room = 0;
      std::size_t n = std::min({data.size(), room, kMaxChunk});
      if (n > 0) {
        err_t e = tcp_write(p, data.data(), static_cast<u16_t>(n), TCP_WRITE_FLAG_COPY | TCP_WRITE_FLAG_MORE);
        if (e == ERR_OK) {
          if (!conn_->output_posted) {
            conn_->output_posted = true;
            post_output(ex);
          }
          co_return n;
        }
        if (e != ERR_MEM) co_return vorn::err(io_error(tcp_error(e)));
      }
    }
    co_await conn_->writable.wait();
  }
}

// A relay writes chunk after chunk as they come in; sending after each one would put every
// chunk in a segment of its own and run lwIP's output once per chunk. The send runs once the
// writer's turn ends, and takes everything queued by then.
void TcpStream::post_output(const asio::any_io_executor& ex) {
  asio::post(ex, [conn = conn_] {
    StackLock lock;
    conn->output_posted = false;
    if (conn->pcb != nullptr) push_and_output(conn->pcb);
  });
}

asio::awaitable<IoResult<void>> TcpStream::flush() {
  StackLock lock;
  if (conn_->error && conn_->error->kind != StackError::Kind::kClosed) {
    co_return vorn::err(io_error(*conn_->error));
  }
  if (conn_->pcb != nullptr) push_and_output(conn_->pcb);
  co_return IoResult<void>();
}

asio::awaitable<IoResult<void>> TcpStream::shutdown() {
  StackLock lock;
  if (conn_->tx_shut) co_return IoResult<void>();
  if (conn_->error) co_return vorn::err(io_error(*conn_->error));
  tcp_pcb* p = conn_->pcb;
  if (p == nullptr) co_return vorn::err(closed_for_sending());
  // A FIN that finds no memory is queued by lwIP and sent from its timer.
  err_t e = tcp_shutdown(p, 0, 1);
  if (e != ERR_OK) co_return vorn::err(io_error(tcp_error(e)));
  conn_->tx_shut = true;
  if (conn_->rx_eof) {
    // Both directions are done; lwIP finishes the close on its own (and reports it through
    // the error callback, which must find nothing of ours).
    conn_->detach();
  }
  co_return IoResult<void>();
}

}  // namespace brimlet::netstack
