// The connections a round of member connects made, held until the pool takes them. The
// round can be given up at any of its waits (a reconnect aborts the cluster adjustment that
// runs it, the engine's stop aborts the connection loop): what it made and nobody took is
// then closed, never left to its keep-alive, which would hold the node's connection open
// until the engine stops.
//
//   MemberLinks links;
//   spawn(links.adopting(connect_and_authenticate(...)));   // one per member
//   links.add(conn, peer);                                  // each success, in member order
//   pool_.push_back(...); links.hand_over();                 // under the pool's lock
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cluster_peer.h"
#include "ferrule/connection.h"
#include "vorn/result.h"

namespace brimlet::hysteria {

class MemberLinks {
 public:
  using Connected = vorn::Result<ferrule::Connection, std::string>;

  MemberLinks();
  MemberLinks(MemberLinks&&) noexcept = default;
  MemberLinks& operator=(MemberLinks&&) = delete;
  MemberLinks(const MemberLinks&) = delete;
  // Closes every connection the round made that was not handed over.
  ~MemberLinks();

  // Runs one member's connect; a connection it makes is held here from the moment it exists,
  // so that it is closed even when nobody joins the task any more. When the round was given
  // up before, the connection is closed at once and the result is an error.
  asio::awaitable<Connected> adopting(asio::awaitable<Connected> connect) const;

  // A joined success, in member order.
  void add(ferrule::Connection conn, ClusterPeer peer);
  const std::vector<std::pair<ferrule::Connection, ClusterPeer>>& members() const { return members_; }
  std::size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }

  // The pool holds them now: nothing is closed for them any more.
  void hand_over();

 private:
  // Shared with the connect tasks, which may outlive the round.
  struct Held {
    std::mutex mutex;
    bool given_up = false;
    std::vector<ferrule::Connection> connections;
  };
  static asio::awaitable<Connected> adopt(std::shared_ptr<Held> held, asio::awaitable<Connected> connect);

  std::shared_ptr<Held> held_;
  std::vector<std::pair<ferrule::Connection, ClusterPeer>> members_;
};

}  // namespace brimlet::hysteria
