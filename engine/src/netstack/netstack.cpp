#include "brimlet/netstack/netstack.h"

#include <lwip/init.h>
#include <lwip/ip.h>
#include <lwip/ip4_addr.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/prot/udp.h>
#include <lwip/tcp.h>
#include <lwip/timeouts.h>
#include <lwip/udp.h>

#include <asio/co_spawn.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>
#include <utility>

#include "netstack/stack_lock.h"
#include "netstack/tcp_conn.h"
#include "vorn/async/time.h"

namespace brimlet::netstack {

namespace {


// The largest UDP payload an IPv4 datagram can carry.
constexpr std::size_t kMaxUdpPayload = 65507;

// The interface needs an IPv4 address for lwIP to route through it; every destination is
// accepted regardless. 192.0.0.8 is the IPv4 dummy address (RFC 7600).
constexpr std::uint8_t kInterfaceAddress[4] = {192, 0, 0, 8};

// Only one stack may hold lwIP's globals at a time.
bool g_running = false;  // under the stack lock
std::once_flag g_lwip_init;

asio::ip::address to_asio(const ip_addr_t& a) {
  if (IP_IS_V6_VAL(a)) {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), ip_2_ip6(&a)->addr, b.size());
    return asio::ip::address_v6(b);
  }
  asio::ip::address_v4::bytes_type b;
  std::memcpy(b.data(), &ip_2_ip4(&a)->addr, b.size());
  return asio::ip::address_v4(b);
}

ip_addr_t to_lwip(const asio::ip::address& a) {
  ip_addr_t out;
  if (a.is_v6()) {
    auto b = a.to_v6().to_bytes();
    IP_SET_TYPE_VAL(out, IPADDR_TYPE_V6);
    std::memcpy(ip_2_ip6(&out)->addr, b.data(), b.size());
    ip6_addr_clear_zone(ip_2_ip6(&out));
  } else {
    auto b = a.to_v4().to_bytes();
    IP_SET_TYPE_VAL(out, IPADDR_TYPE_V4);
    std::memcpy(&ip_2_ip4(&out)->addr, b.data(), b.size());
  }
  return out;
}

// A TCP segment that only acknowledges: no data, no other flag, no option (so no selective
// acknowledgement blocks, which must all reach the sender).
struct PureAck {
  std::array<std::uint8_t, 36> connection{};  // addresses and ports as on the wire
  std::uint32_t number = 0;

  bool same_connection(const PureAck& o) const { return connection == o.connection; }
};

std::optional<PureAck> pure_ack(std::span<const std::uint8_t> b) {
  constexpr std::size_t kTcpHeader = 20;
  constexpr std::uint8_t kProtoTcp = 6;
  constexpr std::uint8_t kFlagAck = 0x10;
  if (b.empty()) return std::nullopt;
  PureAck a;
  std::size_t tcp = 0;
  if ((b[0] >> 4) == 4) {
    tcp = std::size_t{b[0] & 0x0Fu} * 4;
    if (b.size() < 20 || tcp < 20 || b[9] != kProtoTcp) return std::nullopt;
    if ((b[6] & 0x3F) != 0 || b[7] != 0) return std::nullopt;  // a fragment
    std::memcpy(a.connection.data(), b.data() + 12, 8);
  } else if ((b[0] >> 4) == 6) {
    tcp = 40;
    if (b.size() < tcp || b[6] != kProtoTcp) return std::nullopt;
    std::memcpy(a.connection.data(), b.data() + 8, 32);
  } else {
    return std::nullopt;
  }
  if (b.size() != tcp + kTcpHeader) return std::nullopt;  // data or options
  if ((b[tcp + 12] >> 4) * 4 != kTcpHeader || b[tcp + 13] != kFlagAck) return std::nullopt;
  std::memcpy(a.connection.data() + 32, b.data() + tcp, 4);
  std::uint32_t wire = 0;
  std::memcpy(&wire, b.data() + tcp + 8, sizeof wire);
  a.number = lwip_ntohl(wire);
  return a;
}

// Sequence order with wrap-around.
bool seq_after(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) > 0; }

// lwIP reads a whole IP header before it looks at the length of what it was given.
std::size_t min_header(std::span<const std::uint8_t> packet) {
  if (!packet.empty() && (packet[0] >> 4) == 6) return 40;
  return 20;
}

}  // namespace

struct NetStack::Impl final : ConnRegistry {
  NetStackSettings settings;
  netif nif{};
  tcp_pcb* listener = nullptr;
  udp_pcb* udp = nullptr;

  std::shared_ptr<BufferPool> out_pool;
  vorn::async::Sender<IpPacket> out_tx;
  std::optional<vorn::async::Receiver<IpPacket>> out_rx;
  vorn::async::Sender<TcpStreamPtr> accept_tx;
  std::optional<vorn::async::Receiver<TcpStreamPtr>> accept_rx;
  vorn::async::Sender<StackDatagram> udp_tx;
  std::optional<vorn::async::Receiver<StackDatagram>> udp_rx;

  std::unordered_set<TcpConn*> conns;  // under the stack lock

  std::atomic<std::uint64_t> output_drops{0};
  std::atomic<std::uint64_t> udp_drops{0};
  std::atomic<std::uint64_t> accept_drops{0};
  std::atomic<std::uint64_t> input_drops{0};

  vorn::async::AbortOnDrop timer;

  void add(TcpConn* c) override { conns.insert(c); }
  void remove(TcpConn* c) override { conns.erase(c); }

  // Pure acknowledgements held back during an input batch: the latest of each connection.
  struct HeldAck {
    PureAck ack;
    IpPacket packet;
  };
  bool batching = false;       // under the stack lock
  std::vector<HeldAck> held;   // under the stack lock

  // Never waits: a full channel drops the packet. Reporting ERR_MEM keeps a TCP segment
  // queued in lwIP, which sends it again from its timer. lwIP fragments what is larger than
  // the interface's MTU, the pool's buffer size.
  err_t output(pbuf* p) {
    IoResult<PooledBuffer> buffer = out_pool->take();
    if (!buffer || p->tot_len > buffer->size()) {
      output_drops.fetch_add(1, std::memory_order_relaxed);
      return ERR_MEM;
    }
    pbuf_copy_partial(p, buffer->bytes().data(), p->tot_len, 0);
    IpPacket packet{std::move(*buffer), p->tot_len};
    if (batching && hold(packet)) return ERR_OK;
    if (!out_tx.try_send(std::move(packet))) {
      output_drops.fetch_add(1, std::memory_order_relaxed);
      return ERR_MEM;
    }
    return ERR_OK;
  }

  // Keeps a pure acknowledgement back, in place of the one held for its connection when it
  // acknowledges more. Anything else first lets every held one go, so that nothing leaves
  // out of its order; a repeated acknowledgement (a duplicate the sender counts) is kept
  // apart from the one before it in the same way.
  bool hold(IpPacket& packet) {
    const std::optional<PureAck> ack = pure_ack(packet.bytes());
    if (!ack) {
      release_held();
      return false;
    }
    for (HeldAck& h : held) {
      if (!h.ack.same_connection(*ack)) continue;
      if (seq_after(ack->number, h.ack.number)) {
        h.ack = *ack;
        h.packet = std::move(packet);
        return true;
      }
      release_held();
      break;
    }
    held.push_back(HeldAck{*ack, std::move(packet)});
    return true;
  }

  // An acknowledgement is only ever superseded, so one lost to a full channel costs nothing
  // that a later one does not carry.
  void release_held() {
    for (HeldAck& h : held) {
      if (!out_tx.try_send(std::move(h.packet))) output_drops.fetch_add(1, std::memory_order_relaxed);
    }
    held.clear();
  }

  static err_t output4(netif* n, pbuf* p, const ip4_addr_t*) {
    return static_cast<Impl*>(n->state)->output(p);
  }
  static err_t output6(netif* n, pbuf* p, const ip6_addr_t*) {
    return static_cast<Impl*>(n->state)->output(p);
  }

  static err_t init_netif(netif* n) {
    auto* self = static_cast<Impl*>(n->state);
    n->name[0] = 't';
    n->name[1] = 'n';
    n->mtu = self->settings.mtu;
    n->output = output4;
    n->output_ip6 = output6;
    // No broadcast flag: only 255.255.255.255 counts as broadcast, every other address is
    // somebody's host.
    n->flags = 0;
    return ERR_OK;
  }

  static err_t on_accept(void* arg, tcp_pcb* pcb, err_t err) {
    auto* self = static_cast<Impl*>(arg);
    if (err != ERR_OK || pcb == nullptr) return ERR_VAL;
    auto conn = std::make_unique<TcpConn>();
    conn->attach(pcb, self);
    asio::ip::tcp::endpoint local(to_asio(pcb->local_ip), pcb->local_port);
    asio::ip::tcp::endpoint remote(to_asio(pcb->remote_ip), pcb->remote_port);
    TcpConn* raw = conn.get();
    TcpStreamPtr stream(new TcpStream(std::move(conn), local, remote));
    if (!self->accept_tx.try_send(std::move(stream))) {
      // try_send left the stream with us; nobody takes it, so reset the connection now and
      // keep lwIP from calling back into it.
      self->accept_drops.fetch_add(1, std::memory_order_relaxed);
      raw->detach();
      tcp_abort(pcb);
      // `stream` still owns the state and frees it (its pcb is gone).
      return ERR_ABRT;
    }
    return ERR_OK;
  }

  static void on_udp(void* arg, udp_pcb*, pbuf* p, const ip_addr_t* addr, u16_t port) {
    auto* self = static_cast<Impl*>(arg);
    const auto* hdr = static_cast<const udp_hdr*>(ip_next_header_ptr());
    StackDatagram d;
    d.payload.resize(p->tot_len);
    pbuf_copy_partial(p, d.payload.data(), p->tot_len, 0);
    d.source = asio::ip::udp::endpoint(to_asio(*addr), port);
    d.destination = asio::ip::udp::endpoint(to_asio(*ip_current_dest_addr()), lwip_ntohs(hdr->dest));
    pbuf_free(p);
    if (!self->udp_tx.try_send(std::move(d))) {
      self->udp_drops.fetch_add(1, std::memory_order_relaxed);
    }
  }
};

namespace {

asio::awaitable<void> run_timers(std::chrono::milliseconds period) {
  vorn::async::Interval every(period);
  for (;;) {
    co_await every.tick();
    StackLock lock;
    sys_check_timeouts();
  }
}

}  // namespace

NetStack::NetStack(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

vorn::Result<std::shared_ptr<NetStack>, StackError> NetStack::create(
    const asio::any_io_executor& ex, NetStackSettings settings) {
  auto impl = std::make_unique<Impl>();
  impl->settings = settings;
  // Room for every packet the output channel holds and a receiver's batch besides.
  impl->out_pool = BufferPool::create(settings.mtu, settings.output_channel_size + 64);
  {
    auto [tx, rx] = vorn::async::channel<IpPacket>(settings.output_channel_size);
    impl->out_tx = std::move(tx);
    impl->out_rx.emplace(std::move(rx));
  }
  {
    auto [tx, rx] = vorn::async::channel<TcpStreamPtr>(settings.accept_channel_size);
    impl->accept_tx = std::move(tx);
    impl->accept_rx.emplace(std::move(rx));
  }
  {
    auto [tx, rx] = vorn::async::channel<StackDatagram>(settings.udp_channel_size);
    impl->udp_tx = std::move(tx);
    impl->udp_rx.emplace(std::move(rx));
  }

  {
    StackLock lock;
    if (g_running) {
      return vorn::err(StackError{StackError::Kind::kAlreadyRunning,
                                  "a network stack is running already"});
    }
    std::call_once(g_lwip_init, [] { lwip_init(); });

    ip4_addr_t addr, mask, gw;
    IP4_ADDR(&addr, kInterfaceAddress[0], kInterfaceAddress[1], kInterfaceAddress[2],
             kInterfaceAddress[3]);
    IP4_ADDR(&mask, 255, 255, 255, 255);
    ip4_addr_set_zero(&gw);
    if (netif_add(&impl->nif, &addr, &mask, &gw, impl.get(), Impl::init_netif, ip_input) ==
        nullptr) {
      return vorn::err(StackError{StackError::Kind::kSetup, "network interface setup failed"});
    }
    netif_set_default(&impl->nif);
    netif_set_link_up(&impl->nif);
    netif_set_up(&impl->nif);

    auto undo = [&impl] {
      if (impl->listener != nullptr) tcp_close(impl->listener);
      if (impl->udp != nullptr) udp_remove(impl->udp);
      netif_remove(&impl->nif);
    };

    // A listener left unbound keeps port 0, which the catch-all reads as every port.
    tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_ANY);
    if (pcb == nullptr) {
      undo();
      return vorn::err(StackError{StackError::Kind::kSetup, "tcp_new failed"});
    }
    err_t e = ERR_OK;
    impl->listener = tcp_listen_with_backlog_and_err(pcb, TCP_DEFAULT_LISTEN_BACKLOG, &e);
    if (impl->listener == nullptr) {
      tcp_close(pcb);
      undo();
      return vorn::err(StackError{StackError::Kind::kSetup,
                                  "tcp_listen failed: " + tcp_error(e).text});
    }
    tcp_arg(impl->listener, impl.get());
    tcp_accept(impl->listener, Impl::on_accept);

    impl->udp = udp_new_ip_type(IPADDR_TYPE_ANY);
    if (impl->udp == nullptr) {
      undo();
      return vorn::err(StackError{StackError::Kind::kSetup, "udp_new failed"});
    }
    e = udp_bind_catchall(impl->udp, IP_ANY_TYPE);
    if (e != ERR_OK) {
      undo();
      return vorn::err(StackError{StackError::Kind::kSetup,
                                  "udp bind failed: " + tcp_error(e).text});
    }
    udp_recv(impl->udp, Impl::on_udp, impl.get());
    g_running = true;
  }

  impl->timer = vorn::async::AbortOnDrop(
      vorn::async::spawn(ex, run_timers(settings.timer_interval), "netstack-timers")
          .abort_handle());
  return std::shared_ptr<NetStack>(new NetStack(std::move(impl)));
}

NetStack::~NetStack() {
  impl_->timer = vorn::async::AbortOnDrop();
  StackLock lock;
  // Connections still open are reset; their streams see kAborted from now on.
  while (!impl_->conns.empty()) {
    TcpConn* c = *impl_->conns.begin();
    tcp_pcb* p = c->pcb;
    c->detach();
    if (p != nullptr) tcp_abort(p);
    c->fail(StackError{StackError::Kind::kAborted, "network stack closed"});
  }
  tcp_arg(impl_->listener, nullptr);
  tcp_accept(impl_->listener, nullptr);
  tcp_close(impl_->listener);
  udp_remove(impl_->udp);
  netif_remove(&impl_->nif);
  g_running = false;
}

vorn::Result<void, StackError> NetStack::input(std::span<const std::uint8_t> packet) {
  if (packet.size() < min_header(packet) || packet.size() > 0xFFFF) {
    impl_->input_drops.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  StackLock lock;
  pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM);
  if (p == nullptr) return vorn::err(StackError{StackError::Kind::kNoMemory, "out of memory"});
  pbuf_take(p, packet.data(), static_cast<u16_t>(packet.size()));
  // ip_input consumes the buffer whatever it decides.
  impl_->nif.input(p, &impl_->nif);
  return {};
}

namespace {

// An input packet lent to lwIP as a custom pbuf: its buffer goes back to its pool when lwIP
// frees the pbuf. Packets come and go at the device's rate, so the wrappers are kept for the
// next packets rather than allocated for each; lwIP frees pbufs only inside a stack scope,
// which guards the idle list.
struct LentPacket {
  pbuf_custom custom;  // first: lwIP hands the pbuf back as this
  PooledPacket packet;
  LentPacket* next_idle = nullptr;

  // Enough for every packet that a burst has in flight; the rest are freed.
  static constexpr std::size_t kMaxIdle = 256;
  static inline LentPacket* idle = nullptr;  // under the stack lock
  static inline std::size_t idle_count = 0;  // under the stack lock

  static LentPacket* take() {
    if (idle == nullptr) return new LentPacket;
    LentPacket* l = std::exchange(idle, idle->next_idle);
    --idle_count;
    return l;
  }
  static void give_back(LentPacket* l) {
    l->packet = {};
    if (idle_count >= kMaxIdle) {
      delete l;
      return;
    }
    l->next_idle = std::exchange(idle, l);
    ++idle_count;
  }
  static void release(pbuf* p) { give_back(reinterpret_cast<LentPacket*>(p)); }
};

}  // namespace

vorn::Result<void, StackError> NetStack::input(PooledPacket packet) {
  const std::span<const std::uint8_t> bytes = packet.bytes();
  if (bytes.size() < min_header(bytes) || bytes.size() > 0xFFFF) {
    impl_->input_drops.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  // lwIP may hold a packet's data until the reader takes it: a small packet is copied, so
  // that a stream of tiny segments cannot make it hold a whole buffer for each.
  if (bytes.size() * 3 < packet.buffer.size()) return input(bytes);
  const std::span<std::uint8_t> memory = packet.buffer.bytes();
  StackLock lock;
  LentPacket* lent = LentPacket::take();
  lent->custom.custom_free_function = &LentPacket::release;
  lent->packet = std::move(packet);
  pbuf* p = pbuf_alloced_custom(PBUF_RAW, static_cast<u16_t>(bytes.size()), PBUF_REF,
                                &lent->custom, memory.data(),
                                static_cast<u16_t>(std::min<std::size_t>(memory.size(), 0xFFFF)));
  if (p == nullptr) {
    LentPacket::give_back(lent);
    return vorn::err(StackError{StackError::Kind::kNoMemory, "out of memory"});
  }
  static_assert(offsetof(LentPacket, custom) == 0);
  // ip_input consumes the buffer whatever it decides; lwIP owns `lent` until release.
  impl_->nif.input(p, &impl_->nif);
  return {};
}

NetStack::InputBatch::InputBatch(NetStack& stack) : stack_(stack) {
  StackLock lock;
  stack_.impl_->batching = true;
}

NetStack::InputBatch::~InputBatch() {
  StackLock lock;
  stack_.impl_->batching = false;
  stack_.impl_->release_held();
}

vorn::async::Receiver<IpPacket> NetStack::take_output() {
  auto rx = std::move(*impl_->out_rx);
  impl_->out_rx.reset();
  return rx;
}

vorn::async::Receiver<TcpStreamPtr> NetStack::take_accepted() {
  auto rx = std::move(*impl_->accept_rx);
  impl_->accept_rx.reset();
  return rx;
}

vorn::async::Receiver<StackDatagram> NetStack::take_datagrams() {
  auto rx = std::move(*impl_->udp_rx);
  impl_->udp_rx.reset();
  return rx;
}

vorn::Result<void, StackError> NetStack::send_datagram(std::span<const std::uint8_t> payload,
                                                       const asio::ip::udp::endpoint& source,
                                                       const asio::ip::udp::endpoint& destination) {
  if (payload.size() > kMaxUdpPayload) {
    return vorn::err(StackError{StackError::Kind::kInvalidInput, "datagram too large"});
  }
  if (source.address().is_v6() != destination.address().is_v6()) {
    return vorn::err(StackError{StackError::Kind::kInvalidInput, "mixed address families"});
  }
  if (source.port() == 0) {
    return vorn::err(StackError{StackError::Kind::kInvalidInput, "source port 0"});
  }
  ip_addr_t src = to_lwip(source.address());
  ip_addr_t dst = to_lwip(destination.address());
  StackLock lock;
  pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(payload.size()), PBUF_RAM);
  if (p == nullptr) return vorn::err(StackError{StackError::Kind::kNoMemory, "out of memory"});
  pbuf_take(p, payload.data(), static_cast<u16_t>(payload.size()));
  err_t e = udp_sendto_if_src_port(impl_->udp, p, &dst, destination.port(), &impl_->nif, &src,
                                   source.port());
  pbuf_free(p);
  if (e != ERR_OK) return vorn::err(tcp_error(e));
  return {};
}

NetStackDrops NetStack::drops() const {
  return NetStackDrops{impl_->output_drops.load(), impl_->udp_drops.load(),
                       impl_->accept_drops.load(), impl_->input_drops.load()};
}

}  // namespace brimlet::netstack
