// Stand-ins for the dispatcher in the TUN inbound's tests: a stream dispatch that records what
// reaches it, and a datagram dispatcher whose associations go to a loopback UDP echo server.
#pragma once

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "brimlet/datagram_dispatcher.h"
#include "brimlet/proxy/tun.h"
#include "vorn/async/notify.h"
#include "vorn/async/task.h"

namespace brimlet::testing {

// Keeps each dispatched connection open until the test ends.
struct RecordingDispatch {
  std::vector<Session> sessions;
  std::vector<ProxyStreamPtr> streams;
  vorn::async::Notify dispatched;

  tun::StreamDispatch function() {
    return [this](ProxyStreamPtr stream, Session session) -> asio::awaitable<void> {
      sessions.push_back(std::move(session));
      streams.push_back(std::move(stream));
      dispatched.notify_one();
      co_return;
    };
  }
};

// Echoes every datagram back to its sender, on 127.0.0.1.
class UdpEchoServer {
 public:
  explicit UdpEchoServer(const asio::any_io_executor& ex)
      : socket_(ex, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    task_ = vorn::async::AbortOnDrop(vorn::async::spawn(ex, serve(&socket_), "echo").abort_handle());
  }
  asio::ip::udp::endpoint endpoint() const { return socket_.local_endpoint(); }

 private:
  static asio::awaitable<void> serve(asio::ip::udp::socket* s) {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      asio::ip::udp::endpoint from;
      std::size_t n = co_await s->async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
      co_await s->async_send_to(asio::buffer(buf.data(), n), from, asio::use_awaitable);
    }
  }
  asio::ip::udp::socket socket_;
  vorn::async::AbortOnDrop task_;
};

// Opens associations whose datagrams, wherever addressed, go to one echo server; replies are
// reported as coming from the session's destination, as the domain association reports them.
class EchoDatagramDispatcher final : public DatagramDispatcher {
 public:
  // Sends to this port fail.
  static constexpr std::uint16_t kUnreachablePort = 9;

  EchoDatagramDispatcher(asio::any_io_executor ex, asio::ip::udp::endpoint echo)
      : ex_(std::move(ex)), echo_(echo) {}

  asio::awaitable<IoResult<DispatchedDatagram>> dispatch_datagram(Session session) override {
    sessions.push_back(session);
    dispatched.notify_one();
    if (failures > 0) {
      --failures;
      co_return vorn::err(IoError::other("去往 test: no route"));
    }
    asio::ip::udp::socket s(ex_, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    s.connect(echo_);
    co_return DispatchedDatagram{"test", std::make_unique<Association>(std::move(s), session.destination, this),
                                 ""};
  }

  std::vector<Session> sessions;
  vorn::async::Notify dispatched;
  int failures = 0;          // dispatches to fail before the next succeeds
  std::atomic<int> closed{0};  // send halves closed (sessions that ended)
  vorn::async::Notify closing;
  std::vector<std::pair<std::vector<std::uint8_t>, SocksAddr>> sent;  // what sessions sent, and to whom

 private:
  struct Shared {
    asio::ip::udp::socket socket;
  };
  class Recv final : public OutboundDatagramRecvHalf {
   public:
    Recv(std::shared_ptr<Shared> s, SocksAddr from) : s_(std::move(s)), from_(std::move(from)) {}
    asio::awaitable<IoResult<Received>> recv_from(MutableBytes buf) override {
      auto [ec, n] = co_await s_->socket.async_receive(asio::buffer(buf.data(), buf.size()),
                                                       asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return vorn::err(IoError::from_code(ec));
      co_return Received{n, from_};
    }

   private:
    std::shared_ptr<Shared> s_;
    SocksAddr from_;
  };
  class Send final : public OutboundDatagramSendHalf {
   public:
    Send(std::shared_ptr<Shared> s, EchoDatagramDispatcher* owner) : s_(std::move(s)), owner_(owner) {}
    asio::awaitable<IoResult<std::size_t>> send_to(Bytes data, const SocksAddr& target) override {
      if (target.port() == kUnreachablePort) co_return vorn::err(IoError::other("unreachable"));
      owner_->sent.emplace_back(std::vector<std::uint8_t>(data.begin(), data.end()), target);
      auto [ec, n] = co_await s_->socket.async_send(asio::buffer(data.data(), data.size()),
                                                    asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return vorn::err(IoError::from_code(ec));
      co_return n;
    }
    asio::awaitable<IoResult<void>> close() override {
      owner_->closed.fetch_add(1);
      owner_->closing.notify_one();
      co_return IoResult<void>();
    }

   private:
    std::shared_ptr<Shared> s_;
    EchoDatagramDispatcher* owner_;
  };
  class Association final : public OutboundDatagram {
   public:
    Association(asio::ip::udp::socket s, SocksAddr from, EchoDatagramDispatcher* owner)
        : s_(std::make_shared<Shared>(Shared{std::move(s)})), from_(std::move(from)), owner_(owner) {}
    DatagramHalves split() override {
      return DatagramHalves{std::make_unique<Recv>(s_, from_), std::make_unique<Send>(s_, owner_)};
    }

   private:
    std::shared_ptr<Shared> s_;
    SocksAddr from_;
    EchoDatagramDispatcher* owner_;
  };

  asio::any_io_executor ex_;
  asio::ip::udp::endpoint echo_;
};

}  // namespace brimlet::testing
