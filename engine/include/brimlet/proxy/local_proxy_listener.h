// What the local SOCKS and HTTP proxies share: the listening socket, the dispatcher their
// connections go to, the shutdown subscription, the accept loop and its timings.
//
// Any program on the machine can open these listeners, so neither a failing accept nor a
// slow client may take them down: an accept error (out of descriptors or memory, say) is
// logged once per kind and the loop pauses before it accepts again (10 ms, doubling up to
// 1 s), ending only on shutdown; a client must finish its handshake or request head within
// `handshake_timeout`, or its connection is closed.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "brimlet/proxy/own_listeners.h"
#include "brimlet/proxy/tcp_listener.h"
#include "brimlet/proxy/tcp_stream.h"
#include "brimlet/session.h"
#include "brimlet/shutdown_signal.h"

namespace brimlet {

class Dispatcher;

struct LocalProxySettings {
  using Duration = std::chrono::steady_clock::duration;
  // From the accept to a finished SOCKS handshake or HTTP request head.
  Duration handshake_timeout = std::chrono::seconds(30);
  // The pause after a failed accept, doubled on each failure in a row up to the maximum.
  Duration accept_backoff_initial = std::chrono::milliseconds(10);
  Duration accept_backoff_max = std::chrono::seconds(1);
  // The engine's listening addresses, both proxies' (OwnListeners): a request for one of them
  // is refused. A listener adds its own address; without a shared set it refuses itself only.
  std::shared_ptr<OwnListeners> own_listeners;
};

class LocalProxyListener {
 public:
  LocalProxyListener(TcpListener listener, std::shared_ptr<Dispatcher> dispatcher,
                     ShutdownReceiver shutdown, LocalProxySettings settings = {});

  const SocketAddr& local_addr() const { return local_; }

 protected:
  // What one proxy's accept loop logs (each text takes the listening address) and names.
  struct AcceptLoopTexts {
    const char* log_target;
    const char* listening;
    const char* stopping;
    const char* exited;
    const char* failed;  // takes the accept error
    const char* task_name;
  };
  using ConnectionHandler = asio::awaitable<void> (*)(
      std::unique_ptr<TcpStream> stream, SocketAddr peer, std::shared_ptr<Dispatcher> dispatcher,
      LocalProxySettings settings);

  // One independent `handle` task per accepted connection, until the shutdown signal.
  asio::awaitable<void> accept_loop(const AcceptLoopTexts& texts, ConnectionHandler handle);

 private:
  TcpListener listener_;
  SocketAddr local_;
  std::shared_ptr<Dispatcher> dispatcher_;
  ShutdownReceiver shutdown_;
  LocalProxySettings settings_;
};

}  // namespace brimlet
