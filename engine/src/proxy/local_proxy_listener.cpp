/*
 * Runs the accept loop shared by the local proxy listeners. It spawns a handler task per accepted
 * connection and stops on a shutdown signal. After a failed accept it pauses with a growing
 * backoff, logging each distinct error once as a warning.
 */
#include "brimlet/proxy/local_proxy_listener.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <set>
#include <string>

#include "vorn/async/task.h"
#include "vorn/async/time.h"
#include "vorn/failure_backoff.h"
#include "vorn/oslog/log.h"

namespace brimlet {

LocalProxyListener::LocalProxyListener(TcpListener listener,
                                       std::shared_ptr<Dispatcher> dispatcher,
                                       ShutdownReceiver shutdown, LocalProxySettings settings)
    : listener_(std::move(listener)),
      local_(listener_.local_addr()),
      dispatcher_(std::move(dispatcher)),
      shutdown_(std::move(shutdown)),
      settings_(std::move(settings)) {
  // A missing OwnListeners set is created, so add() and the handlers' reached_by() checks always
  // have one to use.
  if (!settings_.own_listeners) settings_.own_listeners = std::make_shared<OwnListeners>();
  // Registering the bound address lets handshakes refuse destinations that would loop back into
  // this listener.
  settings_.own_listeners->add(local_);
}

asio::awaitable<void> LocalProxyListener::accept_loop(const AcceptLoopTexts& texts,
                                                      ConnectionHandler handle) {
  using namespace asio::experimental::awaitable_operators;
  VLOG_INFO(texts.log_target, texts.listening, local_);
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  // The errors already reported: a listener out of descriptors fails every accept until
  // some close, and one line says so.
  std::set<std::string> reported;
  vorn::FailureBackoff backoff(settings_.accept_backoff_initial, settings_.accept_backoff_max);
  for (;;) {
    // Races accept against shutdown; index 1 means shutdown won, so a pending accept never delays
    // stopping.
    auto next = co_await (listener_.accept() || shutdown_.recv());
    if (next.index() == 1) break;
    IoResult<TcpListener::Accepted>& accepted = std::get<0>(next);
    if (accepted) {
      // A success resets the backoff, so the next failure waits the initial pause again.
      backoff.succeeded();
      // The handler task is not awaited, so a slow handshake never holds up the next accept.
      vorn::async::spawn(ex,
                         handle(std::move(accepted->stream), accepted->peer, dispatcher_, settings_),
                         texts.task_name);
      continue;
    }
    // The connection waits in the backlog meanwhile; accepting again at once would only
    // spin on the same error.
    if (reported.insert(accepted.error().message()).second) {
      VLOG_WARN(texts.log_target, texts.failed, accepted.error());
    } else {
      VLOG_DEBUG(texts.log_target, texts.failed, accepted.error());
    }
    // The pause also races shutdown, so stopping does not wait out a long backoff.
    auto paused = co_await (vorn::async::sleep(backoff.failed().wait) || shutdown_.recv());
    if (paused.index() == 1) break;
  }
  VLOG_INFO(texts.log_target, texts.stopping, local_);
  VLOG_INFO(texts.log_target, texts.exited, local_);
}

}  // namespace brimlet
