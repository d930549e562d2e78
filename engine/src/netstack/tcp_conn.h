// The state one accepted lwIP connection shares between its stream and lwIP's callbacks.
// Everything here is read and written under the stack lock.
#pragma once

#include <lwip/pbuf.h>
#include <lwip/tcp.h>

#include <cstddef>
#include <deque>
#include <optional>

#include "brimlet/netstack/stack_error.h"
#include "vorn/async/notify.h"

namespace brimlet::netstack {

struct ConnRegistry;

struct TcpConn {
  // Null once lwIP freed the pcb (reset, abort, the end of a closed connection) or we handed
  // it back to lwIP; from then on only the buffered bytes remain.
  tcp_pcb* pcb = nullptr;
  // The stack that tracks live connections, so that its end can abort them; null once gone.
  ConnRegistry* registry = nullptr;

  // Received chains not yet read, and how far the reader is into the first one.
  std::deque<pbuf*> rx;
  std::size_t rx_offset = 0;
  bool rx_eof = false;   // the application's FIN arrived
  bool tx_shut = false;  // our FIN is queued
  bool output_posted = false;  // a send of what writes queued is on its way
  std::optional<StackError> error;  // how the connection broke

  vorn::async::Notify readable;
  vorn::async::Notify writable;

  TcpConn() = default;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;
  // Frees what was received and not read.
  ~TcpConn();
  // The same, for an owner that holds the stack lock while a posted send may still keep the
  // state alive past it.
  void free_received();

  // Takes the callbacks of `p` and registers with `reg`.
  void attach(tcp_pcb* p, ConnRegistry* reg);
  // Clears the callbacks and forgets the pcb; the caller hands it to lwIP or lwIP owns it.
  void detach();
  // Copies up to buf's size of received bytes, frees consumed chains and opens the window
  // by as much.
  std::size_t take(std::uint8_t* buf, std::size_t len);
  // Marks the connection broken and wakes both directions.
  void fail(StackError e);
};

// The live connections of a stack.
struct ConnRegistry {
  virtual void add(TcpConn* c) = 0;
  virtual void remove(TcpConn* c) = 0;

 protected:
  ~ConnRegistry() = default;
};

// lwIP's view of a failed connection in our words.
StackError tcp_error(err_t err);

}  // namespace brimlet::netstack
