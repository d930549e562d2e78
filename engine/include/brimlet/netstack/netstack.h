// The userspace TCP/IP stack (lwIP) that terminates every flow the system routes into the
// tunnel. IP packets go in through `input`; what the stack emits comes out of the output
// channel; every TCP connection, whatever address and port it dialled, arrives on the accept
// channel, and every UDP datagram, with its true source and destination, on the datagram
// channel; `send_datagram` answers from any address and port.
//
//   auto stack = NetStack::create(ex, settings).value();
//   auto out = stack->take_output();                  // IP packets for the TUN device
//   stack->input(packet);                             // an IP packet from the TUN device
//   TcpStreamPtr conn = (co_await stack->take_accepted().recv()).value();
//
// lwIP keeps its state in globals, so there is one stack per process at a time. Every call
// into lwIP is made under its process-wide lock, and nothing here ever waits: a full output
// or datagram channel drops the packet and counts it (TCP sends the segment again); emitted
// packets come in buffers of the stack's pool, so emitting allocates nothing. A timer
// task on the given executor runs lwIP's timeouts while the stack lives. Destroying the stack
// aborts the connections it still has; their streams then report kAborted.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "brimlet/buffer_pool.h"
#include "brimlet/netstack/stack_error.h"
#include "brimlet/netstack/tcp_stream.h"
#include "vorn/async/channel.h"
#include "vorn/async/task.h"
#include "vorn/result.h"

namespace brimlet::netstack {

struct NetStackSettings {
  std::size_t output_channel_size = 512;  // packets from the stack to the device
  std::size_t udp_channel_size = 256;     // datagrams the stack received
  std::size_t accept_channel_size = 256;  // connections not yet taken by the accept loop
  std::uint16_t mtu = 1500;               // of the stack's interface
  std::chrono::milliseconds timer_interval{250};
};

// One IP packet the stack emitted, in a buffer of the stack's pool (of the interface's MTU).
using IpPacket = PooledPacket;

// A UDP datagram that entered the stack: from the application to wherever it was sent.
struct StackDatagram {
  std::vector<std::uint8_t> payload;
  asio::ip::udp::endpoint source;
  asio::ip::udp::endpoint destination;
};

// What the stack dropped instead of waiting.
struct NetStackDrops {
  std::uint64_t output = 0;    // packets for the device: output channel full
  std::uint64_t datagrams = 0; // UDP datagrams: datagram channel full
  std::uint64_t accepts = 0;   // connections: accept channel full (reset)
  std::uint64_t input = 0;     // packets too short to hold an IP header
};

class NetStack {
 public:
  // Initialises lwIP (once per process), brings up its interface and the catch-all TCP
  // listener and UDP socket, and starts the timer task on `ex`. Fails with kAlreadyRunning
  // while another stack lives, kSetup when the catch-alls cannot be made.
  static vorn::Result<std::shared_ptr<NetStack>, StackError> create(
      const asio::any_io_executor& ex, NetStackSettings settings = {});
  ~NetStack();
  NetStack(const NetStack&) = delete;
  NetStack& operator=(const NetStack&) = delete;

  // Feeds one IP packet. Never waits; what the stack cannot use it drops. kNoMemory when no
  // buffer could be had for it.
  vorn::Result<void, StackError> input(std::span<const std::uint8_t> packet);
  // The same without a copy: the stack keeps the packet's buffer for as long as it holds the
  // packet (or its data, until read), then it goes back to its pool. A packet that fills
  // less than a third of its buffer is copied instead.
  vorn::Result<void, StackError> input(PooledPacket packet);

  // While one lives, the pure acknowledgements that the stack answers input with are held
  // back, and of each connection's run only the latest leaves, when the batch ends (or before
  // any other packet the stack sends meanwhile). A receiver that coalesces a run of segments
  // acknowledges the run once in the same way; the sender's device then takes one
  // acknowledgement per batch instead of one per two segments. One at a time, on the thread
  // that feeds the stack.
  class InputBatch {
   public:
    explicit InputBatch(NetStack& stack);
    ~InputBatch();
    InputBatch(const InputBatch&) = delete;
    InputBatch& operator=(const InputBatch&) = delete;

   private:
    NetStack& stack_;
  };

  // The receiving ends of the three channels, each to be taken once.
  vorn::async::Receiver<IpPacket> take_output();
  vorn::async::Receiver<TcpStreamPtr> take_accepted();
  vorn::async::Receiver<StackDatagram> take_datagrams();

  // Sends one UDP datagram out of the stack, from `source` to `destination` (same address
  // family, source port not 0, at most 65,507 bytes of payload).
  vorn::Result<void, StackError> send_datagram(std::span<const std::uint8_t> payload,
                                               const asio::ip::udp::endpoint& source,
                                               const asio::ip::udp::endpoint& destination);

  NetStackDrops drops() const;

  struct Impl;

 private:
  explicit NetStack(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace brimlet::netstack
