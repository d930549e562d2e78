// The UDP session table: gives connectionless UDP a session life. The first datagram from an
// application's address opens a session, the dispatcher opens an outbound association for
// it, and two tasks move datagrams up to that association and replies back down. A sweep
// closes sessions that stayed idle for the session timeout and every finished session leaves
// one summary line.
//
//   auto nat = std::make_shared<NatManager>(dispatcher, ex);
//   auto table = co_await nat->lock();
//   if (!table.contains(key)) table.add_session(session, key, dns_name, reply_tx);
//   table.send(key, std::move(packet));
//
// Everything runs on the engine's single-threaded runtime; the table sits behind one async
// mutex, which its users hold for a lookup and what follows from it.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brimlet/datagram_dispatcher.h"
#include "brimlet/session.h"
#include "vorn/async/channel.h"
#include "vorn/async/mutex.h"
#include "vorn/async/task.h"

namespace brimlet {

// One datagram inside the engine. Upward: from the application (source) to where it was sent.
// Downward: from the remote (source) to the application (destination).
struct UdpPacket {
  std::vector<std::uint8_t> payload;
  SocksAddr source;
  SocksAddr destination;
};

// What a UDP session is keyed by: the application's source socket address.
using DatagramSource = SocketAddr;

// "HTTP" for "http-proxy", "SOCKS5" for "socks5", "TUN" for every other inbound tag.
std::string_view nat_label(std::string_view inbound_tag);

// Whether a session whose last activity was at `last` has been idle for `timeout`, counted in
// whole seconds as the sweep counts.
bool idle_expired(std::chrono::steady_clock::time_point now,
                  std::chrono::steady_clock::time_point last, std::chrono::seconds timeout);

class NatManager {
 public:
  using Clock = std::chrono::steady_clock;
  using Key = DatagramSource;

  struct Settings {
    std::chrono::seconds session_timeout;  // UDP_SESSION_TIMEOUT
    std::size_t uplink_channel_size;       // UDP_UPLINK_CHANNEL_SIZE
    std::size_t receive_buffer_size;       // DATAGRAM_BUFFER_SIZE KiB, in bytes
    Clock::duration sweep_slack = std::chrono::milliseconds(50);
    // The engine's tunables.
    static Settings from_options();
  };

  struct State;

  // The table, locked. Valid while it lives; holds the table's mutex.
  class Locked {
   public:
    bool contains(const Key& key) const;
    // Offers `packet` to the session's uplink without waiting: no session logs "no nat
    // association found", a full or closed uplink "send uplink packet failed {}"; the packet
    // is then dropped. A present session counts as active either way.
    void send(const Key& key, UdpPacket packet);
    // Opens the session of `key` (which must be absent): the dispatcher is asked for an
    // association in a task of its own; packets sent meanwhile wait in its uplink. Replies go
    // to `reply_tx`, addressed to `key`.
    void add_session(const Session& session, const Key& key, std::optional<std::string> dns_name,
                     vorn::async::Sender<UdpPacket> reply_tx);
    std::size_t size() const;

   private:
    friend class NatManager;
    Locked(NatManager* nat, vorn::async::MutexGuard guard) : nat_(nat), guard_(std::move(guard)) {}
    NatManager* nat_;
    vorn::async::MutexGuard guard_;
  };

  NatManager(std::shared_ptr<DatagramDispatcher> dispatcher, asio::any_io_executor ex,
             Settings settings = Settings::from_options());
  ~NatManager();
  NatManager(const NatManager&) = delete;
  NatManager& operator=(const NatManager&) = delete;

  asio::awaitable<Locked> lock();

 private:
  std::shared_ptr<State> state_;
};

}  // namespace brimlet
