#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "brimlet/config/option.h"
#include "brimlet/proxy/tun.h"
#include "vorn/async/task.h"
#include "vorn/oslog/log.h"


namespace brimlet::tun {

namespace {

constexpr const char* kLog = "tun";
constexpr int kLoops = 4;

using namespace asio::experimental::awaitable_operators;

// Packets a loop takes from its channel at once. Each loop races the shutdown signal once
// for its whole life, not per wake-up: a race costs two tasks and a cancellation, which a
// stream of packets should not pay per packet, and the waits inside report their
// cancellation as a value rather than an exception.
constexpr std::size_t kBatch = 64;

// Feeds one entry of the packet channel into the stack, which takes its buffer; false ends
// the loop.
bool feed(netstack::NetStack& stack, IoResult<TunPacket>& entry) {
  if (!entry) {
    VLOG_ERROR(kLog, "[TUN][TUN->Stack] 接收失败: {}", entry.error());
    return false;
  }
  if (drop_before_stack(entry->bytes())) return true;
  auto fed = stack.input(std::move(*entry));
  if (!fed) {
    VLOG_ERROR(kLog, "[TUN][TUN->Stack] 发送失败: {}", fed.error());
    return false;
  }
  return true;
}

// Until the reader is gone, a feeding failure, or a stop.
asio::awaitable<void> feed_packets(PacketIoStream& io, netstack::NetStack& stack) {
  std::vector<IoResult<TunPacket>> batch;
  batch.reserve(kBatch);
  for (;;) {
    batch.clear();  // the buffers go back to the reader's pool
    if (!co_await io.packets().recv_batch(batch, kBatch)) co_return;
    const netstack::NetStack::InputBatch acknowledged_once(stack);
    for (IoResult<TunPacket>& entry : batch) {
      if (!feed(stack, entry)) co_return;
    }
  }
}

asio::awaitable<void> tun_to_stack(PacketIoStream& io, std::shared_ptr<netstack::NetStack> stack,
                                   ShutdownReceiver shutdown) {
  auto ended = co_await (feed_packets(io, *stack) || shutdown.recv_or_cancelled());
  if (ended.index() == 1) VLOG_INFO(kLog, "[TUN][TUN->Stack] 收到 shutdown 信号，退出");
  VLOG_INFO(kLog, "[TUN][TUN->Stack] future 已退出");
}

// Hands one packet of the stack to the write callback; false ends the loop.
bool emit(PacketIoStream& io, const netstack::IpPacket& packet) {
  auto written = io.write(packet.bytes());
  if (!written) {
    VLOG_ERROR(kLog, "[TUN][Stack->TUN] 发送失败: {}", written.error());
    return false;
  }
  return true;
}

// Until the stack is gone, a writing failure, or a stop.
asio::awaitable<void> emit_packets(PacketIoStream& io,
                                   vorn::async::Receiver<netstack::IpPacket>& output) {
  std::vector<netstack::IpPacket> batch;
  batch.reserve(kBatch);
  for (;;) {
    batch.clear();
    if (!co_await output.recv_batch(batch, kBatch)) co_return;
    for (const netstack::IpPacket& packet : batch) {
      if (!emit(io, packet)) co_return;
    }
    // The provider may now pass the batch on in one go (a TUN device merges a run of TCP
    // segments into one write).
    io.flush();
  }
}

asio::awaitable<void> stack_to_tun(PacketIoStream& io,
                                   vorn::async::Receiver<netstack::IpPacket> output,
                                   ShutdownReceiver shutdown) {
  auto ended = co_await (emit_packets(io, output) || shutdown.recv_or_cancelled());
  if (ended.index() == 1) VLOG_INFO(kLog, "[TUN][Stack->TUN] 收到 shutdown 信号，退出");
  VLOG_INFO(kLog, "[TUN][Stack->TUN] future 已退出");
}

asio::awaitable<void> accept_loop(vorn::async::Receiver<netstack::TcpStreamPtr> accepted,
                                  std::string tag, StreamDispatch dispatch,
                                  std::shared_ptr<FakeDns> fake_dns, ShutdownReceiver shutdown) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto next = co_await (accepted.recv() || shutdown.recv());
    if (next.index() == 1) {
      VLOG_INFO(kLog, "[TUN][TCP] 收到 shutdown 信号，退出");
      co_return;
    }
    auto conn = std::move(std::get<0>(next));
    if (!conn) co_return;  // the stack is gone
    vorn::async::spawn(ex, handle_inbound_stream(std::move(*conn), tag, dispatch, fake_dns),
                       "tun-stream");
  }
}

// Runs the four loops together and completes when all have ended.
asio::awaitable<void> run_loops(asio::awaitable<void> a, asio::awaitable<void> b,
                                asio::awaitable<void> c, asio::awaitable<void> d) {
  co_await (std::move(a) && std::move(b) && std::move(c) && std::move(d));
}

}  // namespace

StreamDispatch stream_dispatch(std::shared_ptr<Dispatcher> dispatcher) {
  return [dispatcher = std::move(dispatcher)](ProxyStreamPtr stream, Session session) {
    return dispatcher->dispatch_stream(std::move(stream), std::move(session));
  };
}

TunSettings TunSettings::from_options() {
  TunSettings s;
  s.stack.output_channel_size = static_cast<std::size_t>(option::NETSTACK_OUTPUT_CHANNEL_SIZE());
  s.stack.udp_channel_size = static_cast<std::size_t>(option::NETSTACK_UDP_UPLINK_CHANNEL_SIZE());
  s.reply_channel_size = static_cast<std::size_t>(option::UDP_DOWNLINK_CHANNEL_SIZE());
  return s;
}

bool drop_before_stack(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return false;
  const int version = packet[0] >> 4;
  if (version == 6) return true;
  if (version != 4 || packet.size() < 20) return false;
  const std::uint8_t* dst = packet.data() + 16;
  const bool multicast = (dst[0] & 0xF0) == 0xE0;                                    // 224.0.0.0/4
  const bool tunnel_broadcast = dst[0] == 100 && dst[1] == 64 && dst[2] == 0 && dst[3] == 255;
  const bool broadcast = dst[0] == 255 && dst[1] == 255 && dst[2] == 255 && dst[3] == 255;
  return multicast || tunnel_broadcast || broadcast;
}

asio::awaitable<void> new_inbound(TunInboundConfig config, ShutdownReceiver shutdown,
                                  StreamDispatch dispatch, std::shared_ptr<NatManager> nat,
                                  vorn::async::OneshotSender<std::monostate> ready,
                                  TunSettings settings) {
  auto ex = co_await asio::this_coro::executor;
  PacketIoStream io(ex, config.callbacks, config.mtu, settings.packet_io);

  FakeDnsMode mode = FakeDnsMode::kExclude;
  const std::vector<std::string>* filters = &config.exclude_filters;
  if (!config.exclude_filters.empty() && !config.include_filters.empty()) {
    VLOG_ERROR(kLog, "FakeDns 配置错误: {}", "不能同时指定 DNS 排除和包含规则");
    co_return;
  }
  if (!config.include_filters.empty()) {
    mode = FakeDnsMode::kInclude;
    filters = &config.include_filters;
    VLOG_INFO(kLog, "使用 DNS 包含模式");
  } else {
    VLOG_INFO(kLog, "使用 DNS 排除模式");
  }

  auto stack = netstack::NetStack::create(ex, settings.stack);
  if (!stack) {
    VLOG_ERROR(kLog, "创建网络堆栈失败: {}", stack.error());
    co_return;
  }
  VLOG_INFO(kLog, "网络堆栈创建成功");

  auto fake_dns = std::make_shared<FakeDns>(mode);
  for (const std::string& f : *filters) {
    VLOG_DEBUG(kLog, "添加 DNS 过滤器: {}", f);
    fake_dns->add_filter(f);
  }

  std::shared_ptr<netstack::NetStack> s = std::move(*stack);
  auto to_stack = tun_to_stack(io, s, shutdown.resubscribe());
  auto to_tun = stack_to_tun(io, s->take_output(), shutdown.resubscribe());
  auto tcp = accept_loop(s->take_accepted(), config.tag, std::move(dispatch), fake_dns,
                         shutdown.resubscribe());
  auto udp = handle_inbound_datagram(s->take_datagrams(), s, config.tag, std::move(nat), fake_dns,
                                     shutdown.resubscribe(), settings.reply_channel_size);

  VLOG_INFO(kLog, "[TUN] 入站服务已启动，{} 个 futures", kLoops);
  (void)ready.send(std::monostate{});
  co_await run_loops(std::move(to_stack), std::move(to_tun), std::move(tcp), std::move(udp));
  VLOG_INFO(kLog, "[TUN] 所有 futures 已完成");
}

}  // namespace brimlet::tun
