/*
 * Relays UDP for client sockets through a table that maps each client address to a session entry.
 * add_session inserts an entry and spawns session_task, which dispatches the datagram to an
 * outbound and then spawns the downlink, abort-waiter and uplink tasks. Locked::send pushes client
 * packets into an entry's uplink channel, and downlink_task forwards replies into `reply_tx`. A
 * sweep task, started on the first add_session, removes entries idle longer than the session
 * timeout. The table is touched only under the state mutex; tasks hold the State through a
 * shared_ptr and recognise their own entry by its id.
 */
#include "brimlet/nat_manager.h"

#include <algorithm>
#include <asio/this_coro.hpp>
#include <functional>
#include <unordered_map>
#include <variant>

#include "brimlet/config/option.h"
#include "brimlet/relay.h"
#include "vorn/dns/dns_message.h"
#include "vorn/async/notify.h"
#include "vorn/async/oneshot.h"
#include "vorn/async/time.h"
#include "vorn/oslog/log.h"

namespace brimlet {

namespace {

constexpr const char* kLog = "nat";

using Counter = std::shared_ptr<std::atomic<std::uint64_t>>;

struct KeyHash {
  std::size_t operator()(const SocketAddr& a) const {
    // The port is mixed with the address: an IPv4 address is XORed in multiplied by 31, and IPv6
    // folds its 16 bytes as h*131+byte.
    std::size_t h = std::hash<std::uint16_t>()(a.port);
    if (a.ip.is_v4()) {
      h ^= std::hash<std::uint32_t>()(a.ip.to_v4().to_uint()) * 31;
    } else {
      auto b = a.ip.to_v6().to_bytes();
      for (std::uint8_t x : b) h = h * 131 + x;
    }
    return h;
  }
};

// The first question's name and the A and AAAA addresses of a DNS reply.
std::optional<std::pair<std::string, std::vector<asio::ip::address>>> dns_reply_summary(
    std::span<const std::uint8_t> wire) {
  std::optional<std::string> name = vorn::dns::first_question_name(wire);
  // A reply needs a question name to be summarised; a reply without answers gives an empty address
  // list.
  if (!name) return std::nullopt;
  std::vector<asio::ip::address> ips;
  if (auto answer = vorn::dns::read_answer(wire)) ips = answer->ips;
  return std::make_pair(std::move(*name), std::move(ips));
}

}  // namespace

std::string_view nat_label(std::string_view inbound_tag) {
  // Any inbound tag other than the two proxy tags is labelled TUN.
  if (inbound_tag == kHttpProxyInboundTag) return "HTTP";
  if (inbound_tag == kSocks5InboundTag) return "SOCKS5";
  return "TUN";
}

bool idle_expired(std::chrono::steady_clock::time_point now,
                  std::chrono::steady_clock::time_point last, std::chrono::seconds timeout) {
  // Truncated to whole seconds: with a 30 s timeout, 29.9 s of idleness counts as 29 and does not
  // expire, while 30.0 s does.
  return std::chrono::duration_cast<std::chrono::seconds>(now - last) >= timeout;
}

NatManager::Settings NatManager::Settings::from_options() {
  // DATAGRAM_BUFFER_SIZE is multiplied by 1024 into bytes, so 64 gives a 65536-byte receive
  // buffer.
  return Settings{std::chrono::seconds(option::UDP_SESSION_TIMEOUT()),
                  static_cast<std::size_t>(option::UDP_UPLINK_CHANNEL_SIZE()),
                  static_cast<std::size_t>(option::DATAGRAM_BUFFER_SIZE() * 1024)};
}

struct NatEntry {
  // A session opened later under the same key is another entry: tasks of a finished session
  // recognise their own by this number and leave a newer one alone.
  std::uint64_t id = 0;
  // Sending on it or dropping it ends the session's downlink through abort_waiter.
  std::optional<vorn::async::OneshotSender<bool>> abort;
  std::string destination;
  std::string outbound_tag;
  std::string outbound_detail;
  std::string inbound_tag;
  std::optional<std::string> dns_name;
  // Refreshed by Locked::send and by replies not from port 53; the sweep compares it against the
  // timeout.
  NatManager::Clock::time_point last_activity;
  vorn::async::Sender<UdpPacket> uplink;
  // The counters are shared with the session's tasks, so the end-of-flow log reads the final
  // totals.
  Counter bytes_up;
  Counter bytes_down;
};

struct NatManager::State {
  Settings settings;
  std::shared_ptr<DatagramDispatcher> dispatcher;
  asio::any_io_executor ex;
  vorn::async::Mutex mutex;
  std::unordered_map<Key, NatEntry, KeyHash> table;  // under `mutex`
  // Starts at 1 and only grows, so each session of this manager gets a distinct id.
  std::uint64_t next_id = 1;
  bool sweep_started = false;
  vorn::async::AbortOnDrop sweep;
  vorn::async::Notify wake;  // a session was added

  // The entry of `key` when it is still the session `id`.
  NatEntry* find(const Key& key, std::uint64_t id) {
    // Returns null both when the key is gone and when a newer session with another id now holds
    // the key.
    auto it = table.find(key);
    return it != table.end() && it->second.id == id ? &it->second : nullptr;
  }
};

namespace {

void log_udp_flow_end(const NatEntry& e) {
  VLOG_INFO(kLog, "[{} 完成]{} 来自 {}/UDP, 去往 {}{}, 流量: ↑{} ↓{}", e.destination,
            e.dns_name ? " DNS(" + *e.dns_name + ")" : std::string(), nat_label(e.inbound_tag),
            e.outbound_tag.empty() ? std::string("?") : e.outbound_tag,
            e.outbound_detail.empty() ? std::string() : " [" + e.outbound_detail + "]",
            format_bytes(e.bytes_up->load()), format_bytes(e.bytes_down->load()));
}

asio::awaitable<void> uplink_task(NatManager::Key key, vorn::async::Receiver<UdpPacket> rx,
                                  OutboundDatagramSendHalfPtr send, Counter bytes_up) {
  for (;;) {
    auto packet = co_await rx.recv();
    // An empty receive means the channel has closed, which happens when the entry and its sender
    // are dropped.
    if (!packet) break;  // the session was removed
    auto sent = co_await send->send_to(packet->payload, packet->destination);
    if (!sent) {
      // One datagram is lost, not the flow: ending the uplink here would leave a session
      // that swallows everything its application sends while the sends keep it alive.
      VLOG_INFO(kLog, "uplink send failed on session {} to {}: {:?}", key, packet->destination,
                sent.error());
      continue;
    }
    // Only datagrams that were actually sent are counted as uploaded bytes.
    bytes_up->fetch_add(packet->payload.size());
  }
  auto closed = co_await send->close();
  if (!closed) VLOG_INFO(kLog, "close outbound datagram {} failed: {}", key, closed.error());
}

asio::awaitable<void> downlink_task(std::shared_ptr<NatManager::State> st, NatManager::Key key,
                                    std::uint64_t id, bool is_dns, std::string outbound_tag,
                                    OutboundDatagramRecvHalfPtr recv, Counter bytes_down,
                                    vorn::async::Sender<UdpPacket> reply_tx) {
  std::vector<std::uint8_t> buf(st->settings.receive_buffer_size);
  bool first = true;
  for (;;) {
    auto got = co_await recv->recv_from(buf);
    if (!got) break;
    bytes_down->fetch_add(got->size);
    std::span<const std::uint8_t> data(buf.data(), got->size);
    // Only the first reply of a DNS session is summarised in the log.
    if (is_dns && first) {
      if (auto summary = dns_reply_summary(data)) {
        VLOG_INFO(kLog, "[DNS] {} -> {}, 服务器: {}, 出站: {}", summary->first,
                  address_list_text(summary->second), got->from, outbound_tag);
      }
    }
    first = false;
    // The port is read before `got->from` is moved into the reply below.
    const std::uint16_t from_port = got->from.port();
    // The reply's source is the remote endpoint and its destination is the client's own address,
    // the table key.
    UdpPacket reply{std::vector<std::uint8_t>(data.begin(), data.end()), std::move(got->from),
                    SocksAddr(key)};
    SocksAddr remote = reply.source;
    auto queued = co_await reply_tx.send(std::move(reply));
    if (!queued) {
      VLOG_INFO(kLog, "downlink send failed on session {} to {}: {}", key, remote,
                queued.error().message());
      break;
    }
    // The lock is taken after each reply to refresh the entry, and only if the entry is still this
    // session's.
    auto guard = co_await st->mutex.lock();
    // A DNS server's answers do not keep a session alive.
    if (NatEntry* e = st->find(key, id); e != nullptr && from_port != 53) {
      e->last_activity = NatManager::Clock::now();
    }
  }
  // The loop ended on a receive error or a closed reply channel: the entry is removed and logged
  // only if it is still ours.
  auto guard = co_await st->mutex.lock();
  if (NatEntry* e = st->find(key, id)) {
    NatEntry removed = std::move(*e);
    st->table.erase(key);
    log_udp_flow_end(removed);
  }
}

asio::awaitable<void> abort_waiter(vorn::async::OneshotReceiver<bool> rx, vorn::async::AbortHandle downlink) {
  (void)co_await rx.recv();  // a value, or the sender dropped with its entry
  downlink.abort();
}

asio::awaitable<void> session_task(std::shared_ptr<NatManager::State> st, Session session,
                                   NatManager::Key key, std::uint64_t id,
                                   vorn::async::Receiver<UdpPacket> uplink_rx,
                                   vorn::async::OneshotReceiver<bool> abort_rx, Counter bytes_up,
                                   Counter bytes_down, vorn::async::Sender<UdpPacket> reply_tx) {
  // A session counts as DNS by its destination port 53; its replies are summarised and its start
  // is not logged.
  const bool is_dns = session.destination.port() == 53;
  const std::string_view label = nat_label(session.inbound_tag);
  const std::string destination = session.destination.to_string();

  auto dispatched = co_await st->dispatcher->dispatch_datagram(session);
  if (!dispatched) {
    VLOG_WARN(kLog, "[{} 失败] 来自 {}/UDP, 错误: {}", destination, label, dispatched.error());
    auto guard = co_await st->mutex.lock();
    // The entry is removed only if it is still this session's, so a newer session under the same
    // key survives.
    if (st->find(key, id) != nullptr) st->table.erase(key);
    co_return;
  }
  if (!is_dns) {
    VLOG_INFO(kLog, "[{}] 来自 {}/UDP -> {}{}", destination, label, dispatched->outbound_tag,
              dispatched->detail.empty() ? std::string() : " [" + dispatched->detail + "]");
  }
  {
    auto guard = co_await st->mutex.lock();
    // The entry may have been swept or replaced during the dispatch, so the outbound tag is
    // recorded only if it is still ours.
    if (NatEntry* e = st->find(key, id)) {
      e->outbound_tag = dispatched->outbound_tag;
      e->outbound_detail = dispatched->detail;
    }
  }
  DatagramHalves halves = split(std::move(dispatched->datagram));
  // The downlink is spawned first because abort_waiter needs its abort handle.
  auto downlink = vorn::async::spawn(
      st->ex,
      downlink_task(st, key, id, is_dns, dispatched->outbound_tag, std::move(halves.recv),
                    bytes_down, std::move(reply_tx)),
      "nat-downlink");
  vorn::async::spawn(st->ex, abort_waiter(std::move(abort_rx), downlink.abort_handle()),
                     "nat-abort");
  vorn::async::spawn(st->ex,
                     uplink_task(key, std::move(uplink_rx), std::move(halves.send), bytes_up),
                     "nat-uplink");
}

asio::awaitable<void> sweep_task(std::shared_ptr<NatManager::State> st) {
  const auto timeout = st->settings.session_timeout;
  for (;;) {
    NatManager::Clock::time_point deadline;
    {
      // The notification is created before the emptiness check, so an add_session that notifies
      // after the check is still seen by the wait.
      auto notified = st->wake.notified();
      auto guard = co_await st->mutex.lock();
      if (st->table.empty()) {
        // The lock is released before waiting, so add_session can take it and notify.
        guard.release();
        co_await notified.wait();
        continue;
      }
      deadline = NatManager::Clock::time_point::max();
      // The earliest deadline is used: entries last active at 10 s and 25 s with a 30 s timeout
      // give 40 s.
      for (const auto& [key, e] : st->table) deadline = std::min(deadline, e.last_activity + timeout);
    }
    if (NatManager::Clock::now() < deadline) {
      // Sleeps past the earliest deadline by sweep_slack; entries not yet expired on waking stay
      // for the next round.
      co_await vorn::async::sleep_until(deadline + st->settings.sweep_slack);
    }
    auto guard = co_await st->mutex.lock();
    const auto now = NatManager::Clock::now();
    std::size_t removed = 0;
    for (auto it = st->table.begin(); it != st->table.end();) {
      if (!idle_expired(now, it->second.last_activity, timeout)) {
        ++it;
        continue;
      }
      NatEntry e = std::move(it->second);
      it = st->table.erase(it);
      log_udp_flow_end(e);
      // The abort ends the downlink; dropping `e` at the end of this iteration drops its uplink
      // sender and so ends the uplink task.
      if (e.abort) (void)e.abort->send(true);
      ++removed;
      // Dropping the entry closes its uplink, and the uplink task closes the send half.
    }
    if (removed > 0) {
      VLOG_INFO(kLog, "[NAT] 清理 {} 个超时 UDP 会话, 剩余 {} 个", removed, st->table.size());
    }
  }
}

}  // namespace

NatManager::NatManager(std::shared_ptr<DatagramDispatcher> dispatcher, asio::any_io_executor ex,
                       Settings settings)
    : state_(std::make_shared<State>()) {
  // The sweep is not started here; it starts with the first session.
  state_->settings = settings;
  state_->dispatcher = std::move(dispatcher);
  state_->ex = std::move(ex);
}

// Resetting the handle aborts the sweep task. The session tasks keep the State alive through their
// own shared_ptr copies.
NatManager::~NatManager() { state_->sweep = vorn::async::AbortOnDrop(); }

asio::awaitable<NatManager::Locked> NatManager::lock() {
  auto guard = co_await state_->mutex.lock();
  // Locked carries the guard, and every Locked method relies on the mutex being held through it.
  co_return Locked(this, std::move(guard));
}

bool NatManager::Locked::contains(const Key& key) const { return nat_->state_->table.contains(key); }

std::size_t NatManager::Locked::size() const { return nat_->state_->table.size(); }

void NatManager::Locked::send(const Key& key, UdpPacket packet) {
  auto& table = nat_->state_->table;
  auto it = table.find(key);
  if (it == table.end()) {
    VLOG_WARN(kLog, "no nat association found");
    return;
  }
  // Activity is refreshed before try_send, so it is refreshed even when the packet is then
  // dropped.
  it->second.last_activity = Clock::now();
  // try_send never waits; a full channel drops the packet with a warning.
  auto r = it->second.uplink.try_send(std::move(packet));
  if (!r) VLOG_WARN(kLog, "send uplink packet failed {}", r.error().message());
}

void NatManager::Locked::add_session(const Session& session, const Key& key,
                                     std::optional<std::string> dns_name,
                                     vorn::async::Sender<UdpPacket> reply_tx) {
  const std::shared_ptr<State>& st = nat_->state_;
  // The sweep starts lazily, on the first session added.
  if (!st->sweep_started) {
    st->sweep_started = true;
    st->sweep = vorn::async::AbortOnDrop(
        vorn::async::spawn(st->ex, sweep_task(st), "nat-sweep").abort_handle());
  }
  // Wakes the sweep in case it is waiting on an empty table.
  st->wake.notify_one();

  auto [uplink_tx, uplink_rx] = vorn::async::channel<UdpPacket>(st->settings.uplink_channel_size);
  auto [abort_tx, abort_rx] = vorn::async::oneshot<bool>();
  NatEntry e;
  e.id = st->next_id++;
  e.abort.emplace(std::move(abort_tx));
  e.destination = session.destination.to_string();
  e.inbound_tag = session.inbound_tag;
  e.dns_name = std::move(dns_name);
  e.last_activity = Clock::now();
  e.uplink = std::move(uplink_tx);
  e.bytes_up = std::make_shared<std::atomic<std::uint64_t>>(0);
  e.bytes_down = std::make_shared<std::atomic<std::uint64_t>>(0);
  const std::uint64_t id = e.id;
  Counter up = e.bytes_up;
  Counter down = e.bytes_down;
  // insert_or_assign replaces any older entry under this key. Dropping the old entry drops its
  // uplink and abort senders, which ends its tasks, and those tasks find a different id and leave
  // the new entry alone.
  st->table.insert_or_assign(key, std::move(e));
  vorn::async::spawn(st->ex,
                     session_task(st, session, key, id, std::move(uplink_rx), std::move(abort_rx),
                                  up, down, std::move(reply_tx)),
                     "nat-session");
}

}  // namespace brimlet
